#include "app/desktop/qt_desktop.h"

#include <QApplication>
#include <QSessionManager>

#include "app/desktop/dialog_support.h"
#include "app/desktop/main_dialog.h"

namespace netvane {
namespace {

class WidgetsDesktop final : public Desktop {
 public:
  std::unique_ptr<QCoreApplication> MakeApplication(int& argc, char** argv) override {
    auto application = std::make_unique<QApplication>(argc, argv);
    // The process ends when it decides to (its last object, or the main dialog closing),
    // not when a message box closes.
    application->setQuitOnLastWindowClosed(false);
    application->setWindowIcon(NetvaneIcon());
    return application;
  }

  void AnswerSessionEndRequests(QCoreApplication& application, DecideSessionEnd decide) override {
    auto* gui = qobject_cast<QGuiApplication*>(&application);
    if (gui == nullptr) return;
    QObject::connect(
        gui, &QGuiApplication::commitDataRequest, gui,
        [decide = std::move(decide)](QSessionManager& manager) {
          // Leave to interact is asked for once, when the first busy object needs it. Only
          // a process that is interacting may cancel the logout: one the session manager
          // does not let interact can ask nobody, and the session ends as without it.
          bool asked = false;
          bool interacting = false;
          const AskYesNo ask = [&](std::string_view prompt) {
            if (!asked) {
              asked = true;
              interacting = manager.allowsInteraction();
            }
            return !interacting || AskYesNoWithStopIcon(nullptr, prompt);
          };
          if (decide(ask) == SessionEndAnswer::Cancel) manager.cancel();
          if (interacting) manager.release();
        },
        Qt::DirectConnection);
    QObject::connect(
        gui, &QGuiApplication::saveStateRequest, gui,
        [](QSessionManager& manager) { manager.setRestartHint(QSessionManager::RestartNever); },
        Qt::DirectConnection);
  }

  void RunMainDialog(bool activated, Register registerServer) override {
    MainDialog dialog(activated, std::move(registerServer));
    dialog.exec();
  }
};

}  // namespace

Desktop& QtDesktop() {
  static WidgetsDesktop desktop;
  return desktop;
}

}  // namespace netvane
