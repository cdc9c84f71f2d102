#include "hostutil/host_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace netvane {

namespace {

constexpr const char* kCantInitSocket = "Cant init socket";
constexpr const char* kCantResolveHostName = "Cant resolve host name";
constexpr const char* kOpener = "xdg-open";

// Runs fn on the effective user's passwd entry; false when there is none.
template <typename Fn>
bool WithOwnPasswdEntry(Fn fn) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  while ((rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0 || found == nullptr) return false;
  fn(entry);
  return true;
}

bool IsDirectory(const char* path) {
  struct stat info {};
  return path != nullptr && path[0] == '/' && stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// The opener starts in the user's home so that it holds no engine folder busy.
std::string OpenerWorkingDirectory() {
  if (const char* home = std::getenv("HOME"); IsDirectory(home)) return home;
  std::string fromPasswd;
  WithOwnPasswdEntry([&](const passwd& entry) {
    if (IsDirectory(entry.pw_dir)) fromPasswd = entry.pw_dir;
  });
  return fromPasswd.empty() ? "/" : fromPasswd;
}

// xdg-open exits 0 on success, 1 on a usage error, 2 when a file does not
// exist, 3 when no tool can open the target and 4 when the opening failed.
int MapOpenerStatus(int status) {
  if (!WIFEXITED(status)) return kShellOtherFailure;
  switch (WEXITSTATUS(status)) {
    case 0:
      return kShellOpened;
    case 2:
      return kShellFileNotFound;
    case 3:
      return kShellNoAssociation;
    default:
      return kShellOtherFailure;
  }
}

/// The opener's exit, shared between the engine thread that waits a bounded time and
/// the reaper thread, which may outlive that wait when the opener keeps running.
struct OpenerExit {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  bool reaped = false;
  int status = 0;
};

int WaitForOpener(pid_t pid, std::chrono::milliseconds wait) {
  auto outcome = std::make_shared<OpenerExit>();
  try {
    std::thread([outcome, pid] {
      int status = 0;
      pid_t result;
      do {
        result = waitpid(pid, &status, 0);
      } while (result < 0 && errno == EINTR);
      std::lock_guard<std::mutex> hold(outcome->lock);
      outcome->done = true;
      outcome->reaped = result == pid;
      outcome->status = status;
      outcome->changed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to reap it later: poll within the bound; an opener still
    // running afterwards stays a zombie until the engine ends.
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      int status = 0;
      pid_t result = waitpid(pid, &status, WNOHANG);
      if (result == pid) return MapOpenerStatus(status);
      if (result < 0 && errno != EINTR) return kShellOtherFailure;
      if (std::chrono::steady_clock::now() >= deadline) return kShellOpened;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::unique_lock<std::mutex> hold(outcome->lock);
  if (!outcome->changed.wait_for(hold, wait, [&] { return outcome->done; })) return kShellOpened;
  // Not reaped means someone else collected the status; the outcome is unknown.
  return outcome->reaped ? MapOpenerStatus(outcome->status) : kShellOtherFailure;
}

int DefaultPort(std::string_view scheme) {
  struct Known {
    std::string_view scheme;
    int port;
  };
  static constexpr Known kKnown[] = {{"http", 80},   {"https", 443}, {"ftp", 21}, {"gopher", 70},
                                     {"telnet", 23}, {"ws", 80},     {"wss", 443}};
  for (const Known& known : kKnown) {
    if (known.scheme.size() != scheme.size()) continue;
    bool same = std::equal(scheme.begin(), scheme.end(), known.scheme.begin(), [](char a, char b) {
      return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
    });
    if (same) return known.port;
  }
  return 0;
}

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// An explicit port: decimal digits only, 16 bits. Empty means the default.
bool ParsePort(std::string_view text, int& port) {
  if (text.empty()) return true;
  int value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return false;
    value = value * 10 + (c - '0');
    if (value > 65535) return false;
  }
  port = value;
  return true;
}

struct UrlParts {
  std::string_view scheme, host, path, extra, user, password;
  int port = 0;
};

bool SplitUrl(std::string_view url, UrlParts& parts) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(url[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = url[i];
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  parts.scheme = url.substr(0, colon);
  parts.port = DefaultPort(parts.scheme);
  std::string_view rest = url.substr(colon + 1);

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);

    // The last "@" ends the user part, so an unescaped "@" in a password survives.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userInfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      size_t split = userInfo.find(':');
      parts.user = userInfo.substr(0, split);
      if (split != std::string_view::npos) parts.password = userInfo.substr(split + 1);
    }

    std::string_view portText;
    if (authority.starts_with('[')) {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return false;
      parts.host = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return false;
        portText = after.substr(1);
      }
    } else {
      size_t split = authority.find(':');
      parts.host = authority.substr(0, split);
      if (split != std::string_view::npos) portText = authority.substr(split + 1);
    }
    if (!ParsePort(portText, parts.port)) return false;
  }

  size_t extra = rest.find_first_of("?#");
  parts.path = rest.substr(0, extra);
  if (extra != std::string_view::npos) parts.extra = rest.substr(extra);
  return true;
}

}  // namespace

std::string AddressListForHost(const char* hostName) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
  addrinfo* found = nullptr;
  if (hostName == nullptr || getaddrinfo(hostName, nullptr, &hints, &found) != 0) {
    return kCantResolveHostName;
  }
  std::array<std::string, 3> slots{"No Adr1", "No Adr2", "No Adr3"};
  size_t used = 0;
  for (addrinfo* entry = found; entry != nullptr && used < slots.size(); entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
    if (std::find(slots.begin(), slots.begin() + used, text) != slots.begin() + used) continue;
    slots[used++] = text;
  }
  freeaddrinfo(found);
  return slots[0] + " <-> " + slots[1] + " <-> " + slots[2];
}

std::string LocalAddressList() {
  int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return kCantInitSocket;
  close(probe);
  std::string name = LocalHostName();
  if (name.empty()) return kCantResolveHostName;
  return AddressListForHost(name.c_str());
}

std::string LocalHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string LocalUserName() {
  std::string name;
  WithOwnPasswdEntry([&](const passwd& entry) {
    if (entry.pw_name != nullptr) name = entry.pw_name;
  });
  return name;
}

int OpenWithShell(const std::string& target, std::chrono::milliseconds wait) {
  // A NUL inside would cut the argument short and open something else.
  if (target.empty() || target.find('\0') != std::string::npos) return kShellOtherFailure;
  std::string workingDirectory = OpenerWorkingDirectory();

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return kShellOtherFailure;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return kShellOtherFailure;
  }
  // The opener gets no terminal input or output of the engine and none of its
  // other descriptors (bus connection, sockets, shared memory); the signal
  // mask and ignored signals of the engine are not passed on either.
  sigset_t noSignals, allSignals;
  sigemptyset(&noSignals);
  sigfillset(&allSignals);
  bool ready =
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
      posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
      posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str()) == 0 &&
      posix_spawnattr_setsigmask(&attributes, &noSignals) == 0 &&
      posix_spawnattr_setsigdefault(&attributes, &allSignals) == 0 &&
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  pid_t pid = -1;
  int spawned = -1;
  if (ready) {
    // The target is one argument of the opener; no shell ever parses it.
    char* argv[] = {const_cast<char*>(kOpener), const_cast<char*>(target.c_str()), nullptr};
    spawned = posix_spawnp(&pid, kOpener, &actions, &attributes, argv, environ);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return kShellOtherFailure;
  return WaitForOpener(pid, wait);
}

bool CrackUrlParts(std::string_view url, std::string& scheme, std::string& host, std::string& path,
                   std::string& extra, std::string& user, std::string& password, int& port) {
  UrlParts parts;
  bool split = SplitUrl(url, parts);
  if (!split) parts = UrlParts();
  scheme = parts.scheme;
  host = parts.host;
  path = parts.path;
  extra = parts.extra;
  user = parts.user;
  password = parts.password;
  port = parts.port;
  return split;
}

}  // namespace netvane
