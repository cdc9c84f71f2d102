#include "app/netvane_app.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/app_main_loop.h"
#include "app/class_factory.h"
#include "app/com_smtp_object.h"
#include "app/linkvane_object.h"
#include "app/loop_driver.h"
#include "app/registration.h"
#include "engine/engine_components.h"
#include "interfaces/interfaces.h"

namespace netvane {
namespace {

constexpr char kUsage[] =
    "Netvane 1.0.0, a networking engine for desktop programs.\n"
    "\n"
    "Programs create Netvane's Linkvane objects over the session D-Bus (bus name\n"
    "org.netvane.Linkvane) and get an HTTP client, a small web server with servlets,\n"
    "multicast, a shared cookie store and host utilities as method calls and events,\n"
    "and ComSMTP objects (bus name org.netvane.ComSMTP) that deliver mail in the\n"
    "background.\n"
    "The bus starts a netvane process for every object; netvane is not started by hand.\n"
    "\n"
    "Register it once for this user, so that the bus can start it:\n"
    "  netvane -RegServer\n"
    "and remove the registration again with:\n"
    "  netvane -UnregServer\n"
    "\n"
    "  --prefix DIR   (before the switch) register under the data folder DIR instead of\n"
    "                 $XDG_DATA_HOME, for example an installation's share folder\n";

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
    case StartMode::Usage:
      break;
  }
  return Usage(line);
}

int CNetvaneApp::Register(const CommandLine& line) {
  const std::filesystem::path program = ProgramPath();
  std::string error;
  if (program.empty() || !RegisterServer(DataDir(line), program, error)) {
    std::fprintf(stderr, "netvane: registration failed: %s\n",
                 program.empty() ? "the program's own path is unknown" : error.c_str());
    return 1;
  }
  return 0;
}

int CNetvaneApp::Unregister(const CommandLine& line) {
  std::string error;
  if (!UnregisterServer(DataDir(line), error)) {
    std::fprintf(stderr, "netvane: unregistration failed: %s\n", error.c_str());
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

}  // namespace

int CNetvaneApp::Serve(int argc, char** argv, ServedClass served) {
  // No window in this mode, so no display is needed either.
  QCoreApplication application(argc, argv);
  std::shared_ptr<BusConnection> bus;
  try {
    bus = BusConnection::OpenSession();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "netvane: %s\n", e.what());
    return 1;
  }
  AppMainLoop mainLoop;
  LoopDriver driver(bus, mainLoop);
  if (served == ServedClass::ComSMTP) {
    ClassFactory factory(bus, driver, mainLoop, interfaces::kComSmtpBusName,
                         interfaces::kComSmtpFactoryPath, "mail object",
                         [](ObjectSetup setup) { return ComSmtpObject::Create(std::move(setup)); });
    return ServeClass(application, factory, *bus, driver, interfaces::kComSmtpBusName);
  }
  ClassFactory factory(bus, driver, mainLoop, interfaces::kLinkvaneBusName,
                       interfaces::kLinkvaneFactoryPath, "engine object", [](ObjectSetup setup) {
                         LinkvaneObject::Setup engine;
                         static_cast<ObjectSetup&>(engine) = std::move(setup);
                         engine.components = &EngineComponents();
                         return LinkvaneObject::Create(std::move(engine));
                       });
  return ServeClass(application, factory, *bus, driver, interfaces::kLinkvaneBusName);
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
