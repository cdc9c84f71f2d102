#include "app/netvane_app.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "app/app_main_loop.h"
#include "app/class_factory.h"
#include "app/com_smtp_object.h"
#include "app/desktop.h"
#include "app/linkvane_object.h"
#include "app/loop_driver.h"
#include "app/registration.h"
#include "app/session_end.h"
#include "engine/engine_components.h"
#include "interfaces/interfaces.h"
#include "netvane/version.h"

namespace netvane {
namespace {

constexpr char kUsage[] =
    "Netvane " NETVANE_VERSION
    ", a networking engine for desktop programs.\n"
    "\n"
    "Programs create Netvane's Linkvane objects over the session D-Bus (bus name\n"
    "org.netvane.Linkvane) and get an HTTP client, a small web server with servlets,\n"
    "multicast, a shared cookie store and host utilities as method calls and events,\n"
    "and ComSMTP objects (bus name org.netvane.ComSMTP) that deliver mail in the\n"
    "background.\n"
    "The bus starts a netvane process for every object; started by hand, netvane shows\n"
    "its main dialog.\n"
    "\n"
    "Register it once for this user, so that the bus can start it:\n"
    "  netvane -RegServer\n"
    "and remove the registration again with:\n"
    "  netvane -UnregServer\n"
    "\n"
    "  --prefix DIR   (before the switch) register under the data folder DIR instead of\n"
    "                 $XDG_DATA_HOME, for example an installation's share folder\n"
    "  -h, --help     this text\n";

std::filesystem::path DataDir(const CommandLine& line) {
  return line.prefix ? std::filesystem::path(*line.prefix) : UserDataDir();
}

}  // namespace

int CNetvaneApp::Run(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const CommandLine line = ParseCommandLine(args);
  switch (line.mode) {
    case StartMode::Register:
      return Register(line);
    case StartMode::Unregister:
      return Unregister(line);
    case StartMode::Serve:
      return Serve(argc, argv, line.served);
    case StartMode::Dialog:
      return ShowMainDialog(argc, argv, line);
    case StartMode::Usage:
      break;
  }
  return Usage(line);
}

bool RegisterProgram(const CommandLine& line, RegistrationError& error,
                     std::vector<std::filesystem::path>* kept) {
  const std::filesystem::path program = ProgramPath();
  if (program.empty()) {
    error = {"the program's own path is unknown", ENOENT};
    return false;
  }
  return RegisterServer(DataDir(line), program, error, kept);
}

std::unique_ptr<ClassFactory> MakeClassFactory(ServedClass served,
                                               std::shared_ptr<BusConnection> bus,
                                               LoopDriver& driver, AppMainLoop& mainLoop) {
  if (served == ServedClass::ComSMTP) {
    return std::make_unique<ClassFactory>(
        std::move(bus), driver, mainLoop, interfaces::kComSmtpBusName,
        interfaces::kComSmtpFactoryPath, "mail object",
        [](ObjectSetup setup) { return ComSmtpObject::Create(std::move(setup)); });
  }
  return std::make_unique<ClassFactory>(
      std::move(bus), driver, mainLoop, interfaces::kLinkvaneBusName,
      interfaces::kLinkvaneFactoryPath, "engine object", [](ObjectSetup setup) {
        LinkvaneObject::Setup engine;
        static_cast<ObjectSetup&>(engine) = std::move(setup);
        engine.components = &EngineComponents();
        return LinkvaneObject::Create(engine);
      });
}

namespace {

void SayKept(const std::vector<std::filesystem::path>& kept) {
  for (const std::filesystem::path& file : kept)
    std::fprintf(stderr, "netvane: kept %s, which netvane did not write\n", file.c_str());
}

}  // namespace

int CNetvaneApp::Register(const CommandLine& line) {
  RegistrationError error;
  std::vector<std::filesystem::path> kept;
  const bool registered = RegisterProgram(line, error, &kept);
  SayKept(kept);
  if (!registered) {
    std::fprintf(stderr, "netvane: registration failed: %s\n", error.message.c_str());
    return 1;
  }
  return 0;
}

int CNetvaneApp::Unregister(const CommandLine& line) {
  RegistrationError error;
  std::vector<std::filesystem::path> kept;
  const bool unregistered = UnregisterServer(DataDir(line), error, &kept);
  SayKept(kept);
  if (!unregistered) {
    std::fprintf(stderr, "netvane: unregistration failed: %s\n", error.message.c_str());
    return 1;
  }
  return 0;
}

namespace {

// One class object on the bus: it is in place before the class's name routes the first
// creation here, and the process ends with its last object.
int ServeClass(QCoreApplication& application, ClassFactory& factory, BusConnection& bus,
               LoopDriver& driver, const char* busName) {
  if (!bus.RequestName(busName)) {
    std::fprintf(stderr, "netvane: the bus name %s belongs to another process\n", busName);
    return 1;
  }
  factory.SetAllEndedHandler([] { QCoreApplication::exit(0); });
  driver.SetDisconnectedHandler([] { QCoreApplication::exit(1); });
  QTimer::singleShot(kUnusedProcessLifetime, &application, [&factory] {
    if (!factory.MadeAny()) QCoreApplication::exit(0);
  });
  return application.exec();
}

const char* BusName(ServedClass served) {
  return served == ServedClass::ComSMTP ? interfaces::kComSmtpBusName
                                        : interfaces::kLinkvaneBusName;
}

// The application object of a process started for a client. Where a session manager can
// reach the process it comes from the desktop module, so that the busy-at-shutdown
// question can be asked; elsewhere, or when the module cannot be loaded, it is the plain
// core application. A display that cannot be opened leaves Qt on its off-screen platform
// rather than ending the process: the objects still serve, only the question cannot be
// shown.
std::unique_ptr<QCoreApplication> ApplicationForClients(int& argc, char** argv, Desktop*& desktop) {
  desktop = nullptr;
  if (SessionManagerReachable()) {
    std::string error;
    desktop = LoadDesktop(error);
    if (desktop == nullptr)
      std::fprintf(stderr, "netvane: %s; the end of the session asks nothing\n", error.c_str());
  }
  if (desktop == nullptr) return std::make_unique<QCoreApplication>(argc, argv);
  const bool platformChosen = !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
  if (!platformChosen) qputenv("QT_QPA_PLATFORM", "xcb;offscreen");
  std::unique_ptr<QCoreApplication> application = desktop->MakeApplication(argc, argv);
  if (!platformChosen) qunsetenv("QT_QPA_PLATFORM");  // programs started here choose their own
  return application;
}

// SIGTERM and SIGINT end a process that shows the main dialog as closing the dialog does,
// so its objects end in order. The handler only writes to a pipe that the loop watches.
int terminationPipe[2] = {-1, -1};

void OnTerminationSignal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(terminationPipe[1], &byte, 1);
  errno = saved;
}

std::unique_ptr<QSocketNotifier> CloseOnTerminationSignals() {
  if (::pipe2(terminationPipe, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  auto notifier = std::make_unique<QSocketNotifier>(terminationPipe[0], QSocketNotifier::Read);
  // Leaving every loop of the main thread closes the dialog and any box open over it.
  QObject::connect(notifier.get(), &QSocketNotifier::activated, [] { QCoreApplication::exit(0); });
  return notifier;
}

}  // namespace

int CNetvaneApp::Serve(int argc, char** argv, ServedClass served) {
  // No window in this mode but the question at the session's end, so no display is needed.
  Desktop* desktop = nullptr;
  const std::unique_ptr<QCoreApplication> application = ApplicationForClients(argc, argv, desktop);
  std::shared_ptr<BusConnection> bus;
  try {
    bus = BusConnection::OpenSession();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "netvane: %s\n", e.what());
    return 1;
  }
  AppMainLoop mainLoop;
  LoopDriver driver(bus, mainLoop);
  const std::unique_ptr<ClassFactory> factory = MakeClassFactory(served, bus, driver, mainLoop);
  if (desktop != nullptr) {
    desktop->AnswerSessionEndRequests(*application, [served = factory.get()](const AskYesNo& ask) {
      return AnswerSessionEnd({served}, ask);
    });
  }
  return ServeClass(*application, *factory, *bus, driver, BusName(served));
}

int CNetvaneApp::ShowMainDialog(int argc, char** argv, const CommandLine& line) {
  if (!DisplayAvailable()) {
    std::fputs(
        "netvane: no display to show the main dialog on (DISPLAY, WAYLAND_DISPLAY and "
        "QT_QPA_PLATFORM are unset)\n",
        stderr);
    return Usage(line);
  }
  std::string error;
  Desktop* desktop = LoadDesktop(error);
  if (desktop == nullptr) {
    std::fprintf(stderr, "netvane: %s\n", error.c_str());
    return 1;
  }
  const std::unique_ptr<QCoreApplication> application = desktop->MakeApplication(argc, argv);

  // Started by a user, the process serves both classes as well, where their bus names
  // are free; a name another process holds is simply not served here. Closing the dialog
  // ends the process, and with it every object it made.
  std::shared_ptr<BusConnection> bus;
  try {
    bus = BusConnection::OpenSession();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "netvane: %s; serving nothing\n", e.what());
  }
  std::optional<AppMainLoop> mainLoop;
  std::optional<LoopDriver> driver;
  std::unique_ptr<ClassFactory> factories[2];
  if (bus) {
    mainLoop.emplace();
    driver.emplace(bus, *mainLoop);
    driver->SetDisconnectedHandler([] {});  // the dialog stays; nothing is served any more
    const ServedClass classes[] = {ServedClass::Linkvane, ServedClass::ComSMTP};
    for (int i = 0; i < 2; ++i) {
      factories[i] = MakeClassFactory(classes[i], bus, *driver, *mainLoop);
      if (!bus->RequestName(BusName(classes[i]))) {
        std::fprintf(stderr, "netvane: %s belongs to another process and is not served here\n",
                     BusName(classes[i]));
        factories[i].reset();
      }
    }
  }
  desktop->AnswerSessionEndRequests(*application, [&factories](const AskYesNo& ask) {
    return AnswerSessionEnd({factories[0].get(), factories[1].get()}, ask);
  });
  const std::unique_ptr<QSocketNotifier> termination = CloseOnTerminationSignals();

  // Activated as the process started for a client is: on the bus, with the class objects
  // exported.
  desktop->RunMainDialog(bus != nullptr, [&line](RegistrationError& registrationError) {
    return RegisterProgram(line, registrationError);
  });
  return 0;
}

int CNetvaneApp::Usage(const CommandLine& line) {
  if (!line.error.empty()) {
    std::fprintf(stderr, "netvane: %s\n\n%s", line.error.c_str(), kUsage);
    return 2;
  }
  std::fputs(kUsage, stdout);
  return 0;
}

}  // namespace netvane
