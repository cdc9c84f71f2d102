// The netvane process: start-up, command line, registration, serving clients.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/command_line.h"
#include "app/registration.h"

namespace netvane {

class AppMainLoop;
class BusConnection;
class ClassFactory;
class LoopDriver;

/// How long a process started for a client waits for its first CreateInstance before it
/// ends by itself.
inline constexpr std::chrono::milliseconds kUnusedProcessLifetime{10'000};

/// What -RegServer does, and Auto Register with it: registers this program under the
/// data folder of `line` ($XDG_DATA_HOME, or --prefix). False with the error when it
/// failed. Files of the same names that netvane did not write are kept, and listed in
/// `kept`.
bool RegisterProgram(const CommandLine& line, RegistrationError& error,
                     std::vector<std::filesystem::path>* kept = nullptr);

/// The class object of `served`, exported on `bus` (at the class's factory path; the
/// caller takes the bus name), making Linkvane or ComSMTP objects in this process.
std::unique_ptr<ClassFactory> MakeClassFactory(ServedClass served,
                                               std::shared_ptr<BusConnection> bus,
                                               LoopDriver& driver, AppMainLoop& mainLoop);

/// The netvane process: reads the command line, then registers, unregisters, serves
/// Linkvane or ComSMTP objects on the session bus until the last one has ended (a process
/// serves the one class it was activated for), shows the main dialog to the user who
/// started it (serving both classes meanwhile), or says how to use it. One per process,
/// on the main thread.
class CNetvaneApp {
 public:
  /// Runs the process; the exit status.
  int Run(int argc, char** argv);

 private:
  int Register(const CommandLine& line);
  int Unregister(const CommandLine& line);
  int Serve(int argc, char** argv, ServedClass served);
  int ShowMainDialog(int argc, char** argv, const CommandLine& line);
  int Usage(const CommandLine& line);
};

}  // namespace netvane
