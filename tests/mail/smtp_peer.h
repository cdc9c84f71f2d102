// The Python SMTP peers of the mail tests (tests/mail/smtp_peer.py), started on loopback
// inside the test namespace: aiosmtpd, and a raw server that follows a script and logs
// every line it receives.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace netvane::testing {

/// One peer process; it ends when the object goes (its stdin closes).
class SmtpPeer {
 public:
  /// mode "aiosmtpd" (arg: the folder for messages) or "script" (args: log, script name).
  SmtpPeer(const std::string& mode, int port, std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv{"/usr/bin/python3", NETVANE_SMTP_PEER, mode,
                                  std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int rc = posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (rc != 0) throw std::runtime_error("cannot start the SMTP peer");
    FILE* readyLine = ::fdopen(out[0], "r");
    if (std::fscanf(readyLine, "ready %d", &port_) != 1) throw std::runtime_error("peer not ready");
    std::fclose(readyLine);
  }
  ~SmtpPeer() {
    ::close(stdin_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  int Port() const { return port_; }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  int port_ = 0;
};

/// The lines a scripted peer logged, as "<connection> <line>".
inline std::vector<std::string> ReadLog(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

/// Runs the peer's message check (Python's email package); its output, "OK" last on success.
inline std::string CheckMessage(const std::filesystem::path& eml, const std::filesystem::path& body,
                                const std::vector<std::string>& files, int* status = nullptr) {
  std::string command = "/usr/bin/python3 '" + std::string(NETVANE_SMTP_PEER) + "' check '" +
                        eml.string() + "' '" + body.string() + "'";
  for (const std::string& f : files) command += " '" + f + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int rc = ::pclose(pipe);
  if (status != nullptr) *status = rc;
  return output;
}

}  // namespace netvane::testing
