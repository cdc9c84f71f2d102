// Test support: running programs, the netvane program's registration, ended processes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace netvane::testing {

/// Runs `args` (the program's path first, no shell) with this process's environment and
/// waits for it; its exit status, or -1 when it could not start or did not exit.
int RunProgram(std::vector<std::string> args);

/// Registers the netvane program at `program` for this user (`netvane -RegServer`), so
/// that the session bus of the test environment activates it for Linkvane and ComSMTP
/// objects; true when the registration succeeded.
bool RegisterNetvane(const std::string& program);

/// Whether process `pid` has ended: gone, or a zombie its parent (the bus daemon, for an
/// activated netvane) has not reaped yet.
bool ProcessGone(pid_t pid);

}  // namespace netvane::testing
