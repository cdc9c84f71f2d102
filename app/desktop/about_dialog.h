// The About dialog of netvane.
#pragma once

#include <QDialog>
#include <QString>

#include "netvane/version.h"

class QPlainTextEdit;
class QPushButton;

namespace netvane {

/// The versions of the two interfaces netvane serves, as the About dialog names them.
inline constexpr char kLinkvaneInterfaceVersion[] = NETVANE_VERSION;
inline constexpr char kComSmtpInterfaceVersion[] = NETVANE_VERSION;

/// "About Netvane": the icon, the product's version and a read-only text with the
/// versions of the interfaces. Modal; OK closes it. Main thread.
class AboutDialog : public QDialog {
  Q_OBJECT

 public:
  explicit AboutDialog(QWidget* parent = nullptr);

  /// The four lines of the version text as the system joins them, with "\n\r".
  static QString VersionLines();

 private:
  QPushButton* okButton_;
  QPlainTextEdit* versionText_;
};

}  // namespace netvane
