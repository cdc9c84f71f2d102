// CSelectSocket's poll-and-dispatch loop: what each pass watches, how long it waits, and
// which handler readiness, a close or idle time turns into. Runs on the select thread.
#include <poll.h>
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

int LatchIndex(int event) {
  switch (event) {
    case SockEventRead:
      return 0;
    case SockEventWrite:
      return 1;
    case SockEventAccept:
      return 2;
    case SockEventConnect:
      return 3;
    case SockEventClose:
      return 4;
    case SockEventTimer:
      return 5;
    default:
      return -1;
  }
}

int PendingError(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    return errno;
  }
  return error;
}

}  // namespace

// ---- Handlers ----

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
  latches_[LatchIndex(event)].store(false);
  // Re-armed from another thread: the select thread may be waiting without this event's
  // readiness in its poll set.
  if (!OnSelectThread()) {
    Wake();
  }
}

bool CSelectSocket::Dispatch(int event, int argument) {
  const int index = LatchIndex(event);
  if (index < 0) {
    return false;
  }
  if ((eventMask_.load() & event) == 0) {
    return false;
  }
  // exchange: the select and connect threads may race for the same latch.
  if (latches_[index].exchange(true)) {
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

bool CSelectSocket::IsLatched(int event) const {
  const int index = LatchIndex(event);
  return index >= 0 && latches_[index].load();
}

bool CSelectSocket::CanDispatch(int mask, int event) const {
  return (mask & event) != 0 && !latches_[LatchIndex(event)].load();
}

// ---- The loop ----

void CSelectSocket::RunSelectLoop() {
  char peekByte = 0;
  bool connectPending = true;  // the first writability or error decides OnConnect
  bool watching = true;        // false once a close or error was seen
  bool hangup = false;         // hang-up seen while reading could not be dispatched
  // Two clocks: the idle times are counted on the object's clock (IdleNowNs), which a test
  // may move by hand; the re-check of data a handler left is real time (NowNs), since it
  // only keeps level-triggered readiness from spinning. On the system clock the two are
  // the same monotonic time.
  int64_t lastReady = IdleNowNs();
  int64_t readRetryAt = 0;  // NowNs; while set, readable data waits for a handler that left it
  Touch();

  while (!stopRequested_.load()) {
    int64_t now = IdleNowNs();
    if (connectSignalNew_.load() && connectSignalNew_.exchange(false)) {
      OnConnectSignal();
    }
    if (now - lastActivity_.load() >= kIdleTickNs) {
      lastActivity_.store(now);
      Dispatch(SockEventTimer, IdleTick);
      now = IdleNowNs();
    }

    // What this pass watches. Reading only while a read (or, when listening, accept)
    // event could be dispatched, or a close reported; writing only while a connect is
    // pending or a send would block. Readiness that no handler takes would otherwise
    // make the level-triggered poll return at once, pass after pass.
    const int mask = eventMask_.load();
    const int fd = socket_.load();
    const bool listening = listening_.load();
    const int state = sockState_.load();
    const bool datagram = socketType_.load() == kSockDatagram;
    const bool connecting = connectPending && state == kConnecting;
    if (readRetryAt != 0 && NowNs() >= readRetryAt) {
      readRetryAt = 0;
    }
    short events = 0;
    bool include = false;
    if (fd >= 0 && watching && (listening || state != kIdle)) {
      if (listening) {
        if (readRetryAt == 0 && CanDispatch(mask, SockEventAccept)) {
          events = POLLIN;
        }
        include = events != 0;
      } else {
        const bool readable =
            CanDispatch(mask, SockEventRead) || (!datagram && CanDispatch(mask, SockEventClose));
        if (!connecting && readable && readRetryAt == 0) {
          events |= datagram ? POLLIN : (POLLIN | POLLRDHUP);
        }
        if (!hangup && (connectPending || wantWrite_.load())) {
          events |= POLLOUT;
        }
        include = !hangup || (events & POLLIN) != 0;
      }
    }
    // Until the stall deadline the socket counts as ready while it is writable as far as
    // anyone knows: connected, and no send waiting for room.
    const bool assumeWritable = fd >= 0 && watching && state != kIdle && !listening &&
                                !connectPending && !wantWrite_.load();
    int64_t deadline = lastActivity_.load() + kIdleTickNs;
    if (assumeWritable) {
      lastReady = now;
    } else {
      deadline = std::min(deadline, lastReady + kIdleStallNs);
    }
    // The idle deadline's distance on the object's clock bounds the wait. The system clock
    // passes at that pace, so the bound is exact. A clock moved by hand (a test's
    // ManualClock) writes the wake descriptor through clockWake_ whenever it moves, so a
    // jump is noticed at once; while it stands still the bound only costs a pass that finds
    // nothing due.
    int timeoutMs = MillisecondsUntil(deadline, now);
    if (readRetryAt != 0) {
      timeoutMs = std::min(timeoutMs, MillisecondsUntil(readRetryAt, NowNs()));
    }

    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {include ? fd : -1, events, 0}};
    const int result = ::poll(fds, 2, timeoutMs);
    if (result < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;  // poll failing ends the thread like a stop request, without an event
    }
    if (fds[0].revents & POLLIN) {
      uint64_t drained = 0;
      (void)::read(wakeFd_, &drained, sizeof drained);
    }
    if (stopRequested_.load()) {
      break;
    }
    const short ready = include ? fds[1].revents : 0;
    if (ready == 0) {
      now = IdleNowNs();
      if (!assumeWritable && now - lastReady >= kIdleStallNs) {
        lastReady = now;
        Dispatch(SockEventTimer, IdleStalled);
      }
      continue;
    }
    lastReady = now;  // the time before the poll is close enough for the stall clock
    if (ready & POLLNVAL) {
      break;  // the socket was closed under the thread
    }

    if (listening) {
      if (ready & (POLLERR | POLLHUP)) {
        watching = false;  // a listener that hung up accepts nothing more
      } else if (ready & POLLIN) {
        const uint32_t before = progress_.load();
        if (!Dispatch(SockEventAccept, 0) || progress_.load() == before) {
          readRetryAt = NowNs() + kRetryNs;
        }
      }
      continue;
    }

    if (connecting) {
      if (ready & (POLLOUT | POLLERR | POLLHUP)) {
        int error = PendingError(fd);
        if (error == 0 && (ready & (POLLERR | POLLHUP))) {
          error = ENOTCONN;
        }
        connectPending = false;
        wantWrite_.store(false);
        if (error == 0) {
          Dispatch(SockEventConnect, 0);
          Dispatch(SockEventWrite, 0);
        } else {
          watching = false;
          Dispatch(SockEventConnect, error);
        }
      }
      continue;
    }

    if (ready & POLLIN) {
      bool data = true;
      // POLLIN without a hang-up or error means bytes are queued, which is what the
      // one-byte peek would find; a datagram, even an empty one, is always data.
      if (!datagram && (ready & (POLLRDHUP | POLLHUP | POLLERR))) {
        const int peeked = Peek(&peekByte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked == 0) {
          data = false;
          watching = false;
          Dispatch(SockEventClose, 0);
        } else if (peeked < 0) {
          data = false;
          if (IsWouldBlock(errno) || errno == EINTR) {
            readRetryAt = NowNs() + kRetryNs;
          } else {
            watching = false;
            Dispatch(SockEventClose, -1);
          }
        }
      }
      if (data) {
        const uint32_t before = progress_.load();
        if (!Dispatch(SockEventRead, 0) || progress_.load() == before) {
          readRetryAt = NowNs() + kRetryNs;
        }
      }
    }
    if (!watching) {
      continue;
    }

    if ((ready & (POLLERR | POLLHUP)) && !(ready & POLLIN)) {
      if (datagram) {
        (void)PendingError(fd);  // clears it
        if (ready & POLLHUP) {
          watching = false;  // shut down locally: nothing more arrives
        }
        continue;
      }
      if ((ready & POLLERR) || connectPending || (events & POLLIN) ||
          (mask & (SockEventRead | SockEventClose)) == 0) {
        const int error = PendingError(fd);
        watching = false;
        if (connectPending) {
          connectPending = false;
          Dispatch(SockEventConnect, error);
        } else {
          Dispatch(SockEventClose, error);
        }
        continue;
      }
      hangup = true;  // reported through reading once a handler re-arms it
    }

    if (ready & POLLOUT) {
      wantWrite_.store(false);  // before the handlers, which may find a send blocking again
      if (connectPending) {
        connectPending = false;
        Dispatch(SockEventConnect, 0);
      }
      Dispatch(SockEventWrite, 0);
    }
  }
}
// ---- Waking the loop ----

void CSelectSocket::Wake() {
  if (wakeFd_ < 0) {
    return;
  }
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
