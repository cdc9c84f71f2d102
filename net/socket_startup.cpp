#include "net/socket_startup.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <utility>

namespace netvane {
namespace {
std::atomic<bool> g_started{false};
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
  g_started.store(true);
  return true;
}

void StopSockets() {
  g_started.store(false);
}

bool SocketsStarted() {
  return g_started.load();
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
