// Real HTTP peers for the client tests, started on loopback inside the test namespace:
// nginx for large files and keep-alive, and the raw-socket Python peer for odd servers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. Spawn passes it on, so peers inherit the test's
// environment.
extern char** environ;

namespace netvane::testing {

// args is taken by value because argv points into its strings, which must stay alive and writable
// until posix_spawn returns. The first entry must be a path, as posix_spawn doesn't search PATH.
// The caller has to wait for the returned pid.
inline pid_t Spawn(std::vector<std::string> args, int stdoutFd = -1) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Runs in the child only, so the test's own stdout stays as it is.
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  pid_t pid = 0;
  // The error comes back as the return value, not through errno.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // Released before the throw below, so a failed start doesn't leak it.
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

// Makes a real connection and closes it at once, so a peer sees one or more clients that send
// nothing before the first test request.
inline bool PortOpen(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return open;
}

// A loopback port nobody listens on (bound once and released).
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which lets the kernel choose one; getsockname then reads back its choice.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Owns one child process. A derived constructor sets port_ and pid_, then calls WaitOpen. If that
// throws, this base is already constructed, so its destructor still stops the child. Copying is
// off because two owners would signal and wait for the same pid.
class PeerProcess {
 public:
  PeerProcess() = default;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() { Stop(); }
  // Waits until the child has exited, so no zombie remains. Clearing pid_ makes a second call,
  // such as the destructor's, do nothing.
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }
  int Port() const { return port_; }

 protected:
  void WaitOpen() {
    // The steady clock keeps the 20-second limit independent of changes to the system time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!PortOpen(port_)) {
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("peer did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  pid_t pid_ = 0;
  int port_ = 0;
};

/// The raw-socket peer of http_peer.py.
class PythonPeer : public PeerProcess {
 public:
  // The script picks its own port and prints it as the first line of its stdout, which is read
  // here through a pipe.
  explicit PythonPeer(const std::string& script) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    // The parent's write end is closed right after this. While it stayed open, read would never
    // see end of file if the script died before printing.
    pid_ = Spawn({"/usr/bin/python3", script}, fds[1]);
    ::close(fds[1]);
    char line[32] = {};
    size_t used = 0;
    // Reading single bytes stops exactly at the newline. The last byte of the zeroed buffer is
    // never written, so atoi finds an end even on an overlong line.
    while (used < sizeof line - 1) {
      const ssize_t n = ::read(fds[0], line + used, 1);
      if (n <= 0 || line[used] == '\n') break;
      used += static_cast<size_t>(n);
    }
    ::close(fds[0]);
    port_ = std::atoi(line);
    WaitOpen();
  }
};

/// nginx serving `root` on a loopback port, with its configuration, logs and pid file
/// in a directory of its own.
class NginxPeer : public PeerProcess {
 public:
  NginxPeer(const std::filesystem::path& dir, const std::filesystem::path& root) {
    std::filesystem::create_directories(dir);
    port_ = FreePort();
    const std::string d = dir.string();
    std::ofstream conf(dir / "nginx.conf");
    // Without daemon and master mode the spawned process is the server itself, so pid_ is the
    // right target for Stop. The temporary paths lie in dir, so nginx needs no write access to
    // system folders.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
         << "events { worker_connections 512; }\n"
         << "http {\n  access_log " << d << "/access.log;\n"
         << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
         << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
         << "  scgi_temp_path " << d << "/scgi;\n"
         << "  sendfile on;\n  keepalive_timeout 60;\n  keepalive_requests 10000;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << root.string()
         << ";\n  }\n}\n";
    // Flushes the text to disk before nginx starts and reads it.
    conf.close();
    // The -e option covers messages logged before the configuration has been read.
    pid_ = Spawn({"/usr/sbin/nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"});
    WaitOpen();
  }
};

/// A scratch directory under the test environment's temporary folder.
inline std::filesystem::path ScratchDir(const std::string& name) {
  const char* base = std::getenv("NETVANE_TEST_TMP");
  // The process id keeps parallel test processes apart. Within one process the same name gives the
  // same directory, with whatever it already holds.
  std::filesystem::path dir =
      std::filesystem::path(base ? base : "/tmp") / (name + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace netvane::testing
