// The netvane process: start-up, command line, registration, serving clients.
#pragma once

#include <chrono>

#include "app/command_line.h"

namespace netvane {

/// How long a process started for a client waits for its first CreateInstance before it
/// ends by itself.
inline constexpr std::chrono::milliseconds kUnusedProcessLifetime{10'000};

/// The netvane process: reads the command line, then registers, unregisters, serves
/// Linkvane or ComSMTP objects on the session bus until the last one has ended (a process
/// serves the one class it was activated for), or says how to use it. One per process, on the main
/// thread.
class CNetvaneApp {
 public:
  /// Runs the process; the exit status.
  int Run(int argc, char** argv);

 private:
  int Register(const CommandLine& line);
  int Unregister(const CommandLine& line);
  int Serve(int argc, char** argv, ServedClass served);
  int Usage(const CommandLine& line);
};

}  // namespace netvane
