// The desktop part of netvane: what needs Qt's widgets, kept in a module of its own.
#pragma once

#include <QCoreApplication>
#include <functional>
#include <memory>
#include <string>

#include "app/registration.h"
#include "app/session_end.h"

namespace netvane {

/// The part of netvane that needs Qt's widgets: an application object that can show
/// windows, the main dialog and the question asked when the desktop session ends. It
/// lives in the module libnetvane_desktop.so, which netvane loads only where it shows
/// something (started by a user, or where a session manager can reach it): widgets double
/// the time a process takes to load, and the processes started for clients elsewhere
/// never load them. Main thread only.
class Desktop {
 public:
  /// Decides whether the session may end, asking through the given AskYesNo.
  using DecideSessionEnd = std::function<SessionEndAnswer(const AskYesNo& ask)>;
  /// Runs the registration of -RegServer; false with the error when it failed.
  using Register = std::function<bool(RegistrationError& error)>;

  /// A QApplication that does not quit when its last window closes, with Netvane's icon.
  virtual std::unique_ptr<QCoreApplication> MakeApplication(int& argc, char** argv) = 0;
  /// Answers every commit-data request of the session manager to `application` (made by
  /// MakeApplication) with `decide`, whose questions are Yes/No boxes with the stop icon
  /// once the session manager lets the process interact, and tells the session manager
  /// never to restart the process in a later session (the bus or a user starts netvane).
  virtual void AnswerSessionEndRequests(QCoreApplication& application, DecideSessionEnd decide) = 0;
  /// Shows the main dialog until it is closed. `activated`: the process is on the session
  /// bus with its class objects in place (otherwise Auto Register registers nothing).
  virtual void RunMainDialog(bool activated, Register registerServer) = 0;

 protected:
  virtual ~Desktop() = default;
};

/// The module's entry point, extern "C", returning the module's one Desktop.
inline constexpr char kDesktopEntry[] = "NetvaneDesktop";
using DesktopEntry = Desktop* (*)();

/// The desktop module, loaded on the first call (from beside the program in the build
/// tree, or from lib/netvane/ of an installation) and kept to the end of the process;
/// null with the reason in `error` when it cannot be loaded.
Desktop* LoadDesktop(std::string& error);

}  // namespace netvane
