// CSelectSocket: construction, destruction, the idle clock and the base handlers. The
// readiness loop is in readiness_loop.cpp, the threads' life in select_thread.cpp, the
// stream calls in socket_operations.cpp and the datagram calls in datagram_side.cpp.
#include "net/select_socket.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "net/select_socket_internal.h"

namespace netvane {
namespace {

using select_internal::NowNs;

}  // namespace

CSelectSocket::CSelectSocket() : stream_(std::make_unique<PlainByteStream>(descriptor_)) {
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
  connector_.Join(false);
  descriptor_.Close();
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

void CSelectSocket::SetDeadline(Clock::TimePoint when) {
  // 0 means none: a deadline at the clock's very start is due at once all the same.
  const int64_t ns = std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count());
  deadlineNs_.store(ns);
  if (!OnSelectThread()) Wake();  // its poll may be bounded by a later deadline
}

// ---- The base handlers: each re-arms its event kind ----

void CSelectSocket::OnReceive(int) {
  ReArm(SockEventRead);
}
void CSelectSocket::OnSend(int) {
  ReArm(SockEventWrite);
}
void CSelectSocket::OnClose(int) {
  ReArm(SockEventClose);
}
void CSelectSocket::OnConnect(int) {
  ReArm(SockEventConnect);
}
void CSelectSocket::OnAccept(int) {
  ReArm(SockEventAccept);
}
void CSelectSocket::OnTimer(int) {
  ReArm(SockEventTimer);
}

void CSelectSocket::ReArm(int event) {
  latches_.Clear(event);
  // Re-armed from another thread: the select thread may be waiting without this event's
  // readiness in its poll set.
  if (!OnSelectThread()) {
    Wake();
  }
}

bool CSelectSocket::Dispatch(int event, int argument) {
  if (!latches_.Take(event)) {
    return false;
  }
  switch (event) {
    case SockEventRead:
      OnReceive(argument);
      break;
    case SockEventWrite:
      OnSend(argument);
      break;
    case SockEventAccept:
      OnAccept(argument);
      break;
    case SockEventConnect:
      OnConnect(argument);
      break;
    case SockEventClose:
      OnClose(argument);
      break;
    case SockEventTimer:
      OnTimer(argument);
      break;
  }
  return true;
}

// ---- Waking the select thread ----

void CSelectSocket::Wake() {
  // A select thread works out afresh what to wait for before each poll, so it needs no
  // wake-up from itself, and one that has not started yet none at all.
  if (wakeFd_ < 0 || !threadRunning_.load() || OnSelectThread()) {
    return;
  }
  wakeWritten_.store(true);
  const int saved = errno;  // callers report their own errno
  const uint64_t one = 1;
  (void)::write(wakeFd_, &one, sizeof one);
  errno = saved;
}

void CSelectSocket::SignalConnectEvent(int event) {
  if (event != SockEventConnect) {
    return;
  }
  connectSignal_.store(true);
  connectSignalNew_.store(true);
  Wake();
}

}  // namespace netvane
