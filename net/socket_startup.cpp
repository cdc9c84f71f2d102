#include "net/socket_startup.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <utility>

namespace netvane {
namespace {
// Successful StartSockets calls not yet matched by StopSockets: the objects of one
// process start and stop independently, so one of them stopping must not pull the
// sockets from under another.
std::atomic<int> g_starts{0};
std::atomic<bool> g_simulateFailure{false};
std::mutex g_warningLock;
SocketWarningHandler g_warning;
}  // namespace

bool StartSockets() {
  if (g_simulateFailure.load()) {
    return false;
  }
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    return false;
  }
  ::close(probe);
  g_starts.fetch_add(1);
  return true;
}

void StopSockets() {
  int n = g_starts.load();
  while (n > 0 && !g_starts.compare_exchange_weak(n, n - 1)) {
  }
}

bool SocketsStarted() {
  return g_starts.load() > 0;
}

void SetSocketWarningHandler(SocketWarningHandler handler) {
  std::lock_guard lock(g_warningLock);
  g_warning = std::move(handler);
}

void ShowSocketWarning(const char* text) {
  SocketWarningHandler handler;
  {
    std::lock_guard lock(g_warningLock);
    handler = g_warning;
  }
  if (handler) {
    handler(text);
  }
}

void SimulateSocketStartFailure(bool fail) {
  g_simulateFailure.store(fail);
}

}  // namespace netvane
