// CSelectSocket: construction, destruction, the idle clock and field access. The
// select loop is in select_loop.cpp, the threads' life in select_thread.cpp and the socket
// calls in socket_operations.cpp.
#include "net/select_socket.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

#include "net/select_socket_internal.h"

namespace netvane {
namespace {

using select_internal::NowNs;

}  // namespace

CSelectSocket::CSelectSocket() {
  for (auto& latch : latches_) {
    latch.store(false);
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Reset();
}

CSelectSocket::~CSelectSocket() {
  // First: a clock moved from now on no longer writes the wake descriptor closed below.
  clock_.load()->RemoveWaiter(clockWake_);
  // Dispose has joined both threads. Anything still joinable here means the object was
  // deleted another way; joining is still better than std::terminate.
  if (selectThread_.Joinable()) {
    if (selectThread_.Id() == std::this_thread::get_id()) {
      selectThread_.Detach();
    } else {
      RequestStop();
      selectThread_.Join();
    }
  }
  JoinConnectThreads(false);
  CloseDescriptor();
  if (wakeFd_ >= 0) {
    ::close(wakeFd_);
  }
}

// ---- The idle clock ----

void CSelectSocket::Touch() {
  lastActivity_.store(IdleNowNs());
}

int64_t CSelectSocket::IdleNowNs() const {
  const Clock* clock = clock_.load();
  if (clock == &SystemClock::Instance()) {
    return NowNs();  // the same monotonic time, read coarsely: it is read on every Send
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock->Now().time_since_epoch())
      .count();
}

bool CSelectSocket::SetClock(const Clock& clock) {
  if (threadRunning_.load()) {
    return false;
  }
  const Clock* previous = clock_.exchange(&clock);
  if (previous != &clock) {
    previous->RemoveWaiter(clockWake_);
    clock.AddWaiter(clockWake_);
  }
  Touch();  // the last activity, read on the old clock, means nothing on the new one
  return true;
}

// ---- Field access ----

std::string CSelectSocket::DestinationHost() const {
  std::lock_guard lock(fieldsLock_);
  return destinationHost_;
}
int CSelectSocket::DestinationPort() const {
  std::lock_guard lock(fieldsLock_);
  return destinationPort_;
}
std::string CSelectSocket::SenderAddress() const {
  std::lock_guard lock(fieldsLock_);
  return senderAddress_;
}
int CSelectSocket::SenderPort() const {
  std::lock_guard lock(fieldsLock_);
  return senderPort_;
}
std::string CSelectSocket::ConnectHost() const {
  std::lock_guard lock(fieldsLock_);
  return connectHost_;
}
int CSelectSocket::ConnectPort() const {
  std::lock_guard lock(fieldsLock_);
  return connectPort_;
}
sockaddr_in CSelectSocket::StreamAddress() const {
  std::lock_guard lock(fieldsLock_);
  return streamAddress_;
}
sockaddr_in CSelectSocket::DatagramPeer() const {
  std::lock_guard lock(fieldsLock_);
  return datagramPeer_;
}

}  // namespace netvane
