// The main dialog of netvane, shown when a user starts it.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>

#include "app/registration.h"

class QLabel;
class QPushButton;

namespace netvane {

/// The texts of Auto Register's message boxes, as they stand.
inline constexpr char kNotActivatedText[] = "Netvane not activated";
inline constexpr char kRegisteredText[] = "Netvane is now visible to COM clients.";

/// "Netvane": OK (the default; closes the dialog, which ends the process), About (the
/// About dialog, modal), Auto Register (the registration -RegServer does, with a message
/// box saying how it went) and Netvane's picture. Main thread.
class MainDialog : public QDialog {
  Q_OBJECT

 public:
  /// Runs the registration of -RegServer; false with the error when it failed.
  using Register = std::function<bool(RegistrationError& error)>;

  /// `activated`: the process is on the session bus with its class objects in place
  /// (otherwise Auto Register registers nothing and says so).
  MainDialog(bool activated, Register registerServer, QWidget* parent = nullptr);

  /// The About button: the About dialog, until it is closed.
  void ShowAbout();
  /// The Auto Register button: registers and tells how it went in a message box.
  void AutoRegister();

  /// The text of the plain box that tells of a failed registration with its code.
  static QString RegistrationFailedText(int code);

 private:
  bool activated_;
  Register register_;
  QPushButton* aboutButton_;
  QPushButton* autoRegisterButton_;
  QPushButton* okButton_;
  QLabel* picture_;
};

}  // namespace netvane
