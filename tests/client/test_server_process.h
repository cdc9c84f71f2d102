// Test support: runs the stand-in engine process under a bus name of its own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

extern char** environ;

namespace netvane::testing {

/// The stand-in engine process (linkvane_test_server) owning a fresh bus name; it ends
/// when this object closes its standard input.
class TestServerProcess {
 public:
  TestServerProcess() {
    static std::atomic<int> n{0};
    busName_ = "org.netvane.test.Linkvane.p" + std::to_string(getpid()) + "_" + std::to_string(n++);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string program = NETVANE_TEST_SERVER;
    char* argv[] = {program.data(), busName_.data(), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    char line[16] = {};
    ready_ = pid_ > 0 && read(out[0], line, sizeof line - 1) > 0 && std::string(line) == "ready\n";
    close(out[0]);
  }
  ~TestServerProcess() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  bool Ready() const { return ready_; }
  const std::string& BusName() const { return busName_; }
  /// Ends the stand-in engine now, as a crash would end an engine process.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string busName_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool ready_ = false;
};

}  // namespace netvane::testing
