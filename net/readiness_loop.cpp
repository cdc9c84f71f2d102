// The readiness loop of a select thread: what each pass watches, how long it waits, and
// which handler readiness, a close or idle time turns into.
#include "net/readiness_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net/select_socket.h"
#include "net/select_socket_internal.h"

namespace netvane {
namespace {

// A handler that left readable data (or a pending connection) untouched is asked again
// after this long rather than at once, so level-triggered readiness cannot spin.
constexpr int64_t kRetryNs = 100'000'000;
// The idle times, on the object's clock: IdleTick after a second without a Send or
// Receive, IdleStalled after twenty seconds in which nothing was ready.
constexpr int64_t kIdleTickNs = 1'000'000'000;
constexpr int64_t kIdleStallNs = 20'000'000'000;

using select_internal::IsWouldBlock;
using select_internal::MillisecondsUntil;
using select_internal::NowNs;

}  // namespace

void ReadinessLoop::Run() {
  CSelectSocket& s = socket_;
  lastReady_ = s.IdleNowNs();
  s.Touch();
  while (!s.stopRequested_.load()) {
    TakeSignalsAndTick();
    const int64_t now = s.IdleNowNs();
    const Watch watch = WhatToWatch();
    int timeoutMs = TimeoutFor(watch, now);
    // Bytes the byte stream holds decoded are readable whatever the descriptor says: the
    // peer may have sent nothing more after them.
    const bool buffered = watch.include && (watch.events & POLLIN) && s.stream_->Buffered();
    if (buffered) timeoutMs = 0;
    pollfd fds[2] = {{s.wakeFd_, POLLIN, 0}, {watch.include ? watch.fd : -1, watch.events, 0}};
    if (::poll(fds, 2, timeoutMs) < 0) {
      if (errno == EINTR) continue;
      break;  // poll failing ends the thread like a stop request, without an event
    }
    if (fds[0].revents & POLLIN) {
      uint64_t drained = 0;
      (void)::read(s.wakeFd_, &drained, sizeof drained);
    }
    if (s.stopRequested_.load()) break;
    short ready = watch.include ? fds[1].revents : 0;
    if (buffered) ready |= POLLIN;
    if (ready == 0) {
      const int64_t later = s.IdleNowNs();
      if (!watch.assumeWritable && later - lastReady_ >= kIdleStallNs) {
        lastReady_ = later;
        s.Dispatch(SockEventTimer, IdleStalled);
      }
      continue;
    }
    lastReady_ = now;  // the time before the poll is close enough for the stall clock
    if (!Handle(watch, ready)) break;
  }
}

void ReadinessLoop::TakeSignalsAndTick() {
  CSelectSocket& s = socket_;
  if (s.connectSignalNew_.load() && s.connectSignalNew_.exchange(false)) s.OnConnectSignal();
  const int64_t now = s.IdleNowNs();
  if (now - s.lastActivity_.load() >= kIdleTickNs) {
    s.lastActivity_.store(now);
    s.Dispatch(SockEventTimer, IdleTick);
  }
  int64_t deadline = s.deadlineNs_.load();
  if (deadline != 0 && now >= deadline && s.deadlineNs_.compare_exchange_strong(deadline, 0)) {
    s.Dispatch(SockEventTimer, IdleDeadline);
  }
}

ReadinessLoop::Watch ReadinessLoop::WhatToWatch() {
  // Reading only while a read (or, when listening, accept) event could be dispatched, or
  // a close reported; writing only while a connect is pending or a send would block.
  // Readiness that no handler takes would otherwise make the level-triggered poll return
  // at once, pass after pass.
  CSelectSocket& s = socket_;
  const EventLatches& latches = s.latches_;
  Watch w;
  w.mask = latches.Mask();
  w.fd = s.descriptor_.Number();
  w.listening = s.listening_.load();
  w.datagram = s.socketType_.load() == kSockDatagram;
  const int state = s.sockState_.load();
  w.connecting = connectPending_ && state == CSelectSocket::kConnecting;
  if (readRetryAt_ != 0 && NowNs() >= readRetryAt_) readRetryAt_ = 0;
  if (w.fd >= 0 && watching_ && (w.listening || state != CSelectSocket::kIdle)) {
    if (w.listening) {
      if (readRetryAt_ == 0 && latches.CanTake(SockEventAccept)) w.events = POLLIN;
      w.include = w.events != 0;
    } else {
      const bool readable =
          latches.CanTake(SockEventRead) || (!w.datagram && latches.CanTake(SockEventClose));
      if (!w.connecting && readable && readRetryAt_ == 0)
        w.events |= w.datagram ? POLLIN : (POLLIN | POLLRDHUP);
      w.sendWaits = connectPending_ || s.wantWrite_.load();
      w.readWaitsForRoom = s.receiveWaitsForRoom_.load();
      if (!hangup_ && (w.sendWaits || w.readWaitsForRoom)) w.events |= POLLOUT;
      w.include = !hangup_ || (w.events & POLLIN) != 0;
    }
  }
  // Until the stall deadline the socket counts as ready while it is writable as far as
  // anyone knows: connected, and no send waiting for room.
  w.assumeWritable = w.fd >= 0 && watching_ && state != CSelectSocket::kIdle && !w.listening &&
                     !connectPending_ && !s.wantWrite_.load();
  return w;
}

int ReadinessLoop::TimeoutFor(const Watch& watch, int64_t now) {
  // The idle deadline's distance on the object's clock bounds the wait. The system clock
  // passes at that pace, so the bound is exact. A clock moved by hand (a test's
  // ManualClock) writes the wake descriptor whenever it moves, so a jump is noticed at
  // once; while it stands still the bound only costs a pass that finds nothing due.
  int64_t deadline = socket_.lastActivity_.load() + kIdleTickNs;
  const int64_t owned = socket_.deadlineNs_.load();
  if (owned != 0) deadline = std::min(deadline, owned);
  if (watch.assumeWritable) {
    lastReady_ = now;
  } else {
    deadline = std::min(deadline, lastReady_ + kIdleStallNs);
  }
  int timeoutMs = MillisecondsUntil(deadline, now);
  if (readRetryAt_ != 0) timeoutMs = std::min(timeoutMs, MillisecondsUntil(readRetryAt_, NowNs()));
  return timeoutMs;
}

bool ReadinessLoop::Handle(const Watch& watch, short ready) {
  if (ready & POLLNVAL) return false;  // the socket was closed under the thread
  if (watch.listening) {
    OnListenerReady(ready);
    return true;
  }
  if (watch.connecting) {
    OnConnectReady(ready);
    return true;
  }
  if (ready & POLLIN) OnReadable(watch, ready);
  if (!watching_) return true;
  if ((ready & (POLLERR | POLLHUP)) && !(ready & POLLIN)) {
    OnErrorOrHangup(watch, ready);
    if (!watching_ || watch.datagram || !hangup_) return true;
  }
  if (ready & POLLOUT) OnWritable(watch);
  return true;
}

void ReadinessLoop::OnListenerReady(short ready) {
  if (ready & (POLLERR | POLLHUP)) {
    watching_ = false;  // a listener that hung up accepts nothing more
  } else if (ready & POLLIN) {
    DispatchExpectingProgress(SockEventAccept);
  }
}

void ReadinessLoop::OnConnectReady(short ready) {
  if (!(ready & (POLLOUT | POLLERR | POLLHUP))) return;
  CSelectSocket& s = socket_;
  int error = s.descriptor_.PendingError();
  if (error == 0 && (ready & (POLLERR | POLLHUP))) error = ENOTCONN;
  connectPending_ = false;
  s.wantWrite_.store(false);
  if (error == 0) {
    s.Dispatch(SockEventConnect, 0);
    s.Dispatch(SockEventWrite, 0);
  } else {
    watching_ = false;
    s.Dispatch(SockEventConnect, error);
  }
}

void ReadinessLoop::OnReadable(const Watch& watch, short ready) {
  CSelectSocket& s = socket_;
  // POLLIN without a hang-up or error means bytes are queued, which is what the one-byte
  // peek would find; a datagram, even an empty one, is always data.
  // Bytes the byte stream holds come before the peer's end, which the descriptor shows.
  if (!watch.datagram && (ready & (POLLRDHUP | POLLHUP | POLLERR)) && !s.stream_->Buffered()) {
    char peekByte = 0;
    const int peeked = s.Peek(&peekByte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0) {
      watching_ = false;
      s.Dispatch(SockEventClose, 0);
      return;
    }
    if (peeked < 0) {
      if (IsWouldBlock(errno) || errno == EINTR) {
        readRetryAt_ = NowNs() + kRetryNs;
      } else {
        watching_ = false;
        s.Dispatch(SockEventClose, -1);
      }
      return;
    }
  }
  DispatchExpectingProgress(SockEventRead);
}

void ReadinessLoop::OnErrorOrHangup(const Watch& watch, short ready) {
  CSelectSocket& s = socket_;
  if (watch.datagram) {
    (void)s.descriptor_.PendingError();      // clears it
    if (ready & POLLHUP) watching_ = false;  // shut down locally: nothing more arrives
    return;
  }
  if ((ready & POLLERR) || connectPending_ || (watch.events & POLLIN) ||
      (watch.mask & (SockEventRead | SockEventClose)) == 0) {
    const int error = s.descriptor_.PendingError();
    watching_ = false;
    if (connectPending_) {
      connectPending_ = false;
      s.Dispatch(SockEventConnect, error);
    } else {
      s.Dispatch(SockEventClose, error);
    }
    return;
  }
  hangup_ = true;  // reported through reading once a handler re-arms it
}

void ReadinessLoop::OnWritable(const Watch& watch) {
  CSelectSocket& s = socket_;
  if (watch.readWaitsForRoom) {
    // The byte stream can send what it must before it reads on (a TLS answer its peer
    // asked for): the data it left is looked at again now, not after the re-check pause.
    s.receiveWaitsForRoom_.store(false);
    readRetryAt_ = 0;
  }
  if (!watch.sendWaits) return;
  s.wantWrite_.store(false);  // before the handlers, which may find a send blocking again
  if (connectPending_) {
    connectPending_ = false;
    s.Dispatch(SockEventConnect, 0);
  }
  s.Dispatch(SockEventWrite, 0);
}

void ReadinessLoop::DispatchExpectingProgress(int event) {
  const uint32_t before = socket_.progress_.load();
  if (!socket_.Dispatch(event, 0) || socket_.progress_.load() == before) {
    readRetryAt_ = NowNs() + kRetryNs;
  }
}

}  // namespace netvane
