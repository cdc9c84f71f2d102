// CSelectSocket's stream operations: create, bind, listen, connect, accept, attach, send
// and receive (through the byte stream; datagrams go to datagram_side.cpp), writability
// waits, options and names. Any thread unless the header says otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "net/select_socket.h"
#include "net/select_socket_internal.h"

namespace netvane {
namespace {

thread_local int t_sendAllDepth = 0;

// WaitWritable and SendAll bound real waits, which may be short: the precise clock.
int64_t PreciseNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

using select_internal::IsWouldBlock;
using select_internal::MillisecondsUntil;

}  // namespace

// ---- Creating and closing ----

bool CSelectSocket::Create(int port, int type, int eventMask, int priority) {
  if (type != kSockStream && type != kSockDatagram) {
    errno = EINVAL;
    return false;
  }
  const int fd = ::socket(
      AF_INET, (type == kSockDatagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK,
      0);
  if (fd < 0) {
    return false;
  }
  if (type == kSockDatagram || port != 0) {
    const sockaddr_in address = IPv4Address(htonl(INADDR_ANY), port);
    // Several engines on one machine join the same group port; a restarted listener
    // must not wait for its old connections' TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (type == kSockDatagram) {
      // Receive only the groups this socket joined, not every group joined on the host.
      const int off = 0;
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return false;
    }
  }
  socketType_.store(type);
  sockState_.store(type == kSockDatagram ? kOpen : kIdle);
  descriptor_.Store(fd);
  return StartSelectThread(eventMask, priority);
}

void CSelectSocket::CloseSocket() {
  if (descriptor_.IsOpen()) {
    ShutDown(2);  // virtual: a transport may say goodbye to its peer first
    descriptor_.Close();
  }
  closePending_.store(false);
}
// ---- Connecting ----

bool CSelectSocket::Connect(const char* host, int port) {
  const sockaddr_in address = IPv4Address(Resolve(host), port);
  if (address.sin_addr.s_addr == INADDR_NONE) {
    return false;
  }
  const int error = descriptor_.Connect(address);
  if (error == 0 || error == EINPROGRESS || error == EINTR) {
    // Only now may the select thread take writability as the connect's outcome.
    sockState_.store(kConnecting);
    Wake();
    return true;
  }
  Close();
  errno = error;
  return false;
}
// ---- Listening, accepting, attaching ----

bool CSelectSocket::Listen(int backlog) {
  const int error = descriptor_.Listen(backlog);
  if (error != 0) {
    descriptor_.Close();
    errno = error;
    return false;
  }
  listening_.store(true);
  sockState_.store(kOpen);
  Wake();
  return true;
}

bool CSelectSocket::AcceptHandle(SocketHandle& out, sockaddr_in* peer, socklen_t* peerLength) {
  sockaddr_in from{};
  socklen_t length = sizeof from;
  const int fd = descriptor_.Accept(from, length);
  if (fd < 0) {
    // Out of descriptors or memory, the waiting connection stays queued: that is no
    // progress, so the select thread asks again only after its re-check pause instead of
    // at once, pass after pass, until descriptors free up. Any other failure (the peer
    // gave up before it was accepted) took the connection out of the queue.
    const int error = errno;
    if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) {
      progress_.fetch_add(1);
    }
    errno = error;
    return false;
  }
  progress_.fetch_add(1);
  if (peer) {
    const socklen_t room = peerLength ? *peerLength : sizeof *peer;
    std::memcpy(peer, &from, std::min<socklen_t>(room, length));
  }
  if (peerLength) {
    *peerLength = length;
  }
  out = fd;
  return true;
}

bool CSelectSocket::Accept(CSelectSocket& into, sockaddr_in* peer, socklen_t* peerLength) {
  SocketHandle handle = kInvalidSocket;
  if (!AcceptHandle(handle, peer, peerLength)) {
    return false;
  }
  return into.Attach(handle);
}

bool CSelectSocket::Attach(SocketHandle handle, bool prepared) {
  if (handle < 0) {
    return false;
  }
  if (!prepared) {
    const int flags = ::fcntl(handle, F_GETFL);
    if (flags >= 0) {
      ::fcntl(handle, F_SETFL, flags | O_NONBLOCK);
    }
    ::fcntl(handle, F_SETFD, FD_CLOEXEC);
  }
  socketType_.store(kSockStream);
  sockState_.store(kOpen);
  descriptor_.Store(handle);
  Wake();
  return true;
}

// ---- Sending and receiving ----

int CSelectSocket::Receive(char* buffer, int length, int flags) {
  Touch();
  if (datagram_.Active()) {
    return ReceiveFrom(buffer, length, flags);
  }
  if (length < 0) {
    progress_.fetch_add(1);
    errno = EINVAL;
    return -1;
  }
  const int got = stream_->Receive(buffer, length, flags);
  const int error = errno;
  if (got < 0 && IsWouldBlock(error) && stream_->ReceiveWaitsForRoom()) {
    // Nothing was read and the readable bytes stay where they are: no progress, so the
    // select thread does not dispatch the same readiness again at once, and it watches
    // writability, after which the stream reads on.
    receiveWaitsForRoom_.store(true);
    if (!OnSelectThread()) Wake();
  } else {
    progress_.fetch_add(1);
    if (receiveWaitsForRoom_.load()) receiveWaitsForRoom_.store(false);
  }
  errno = error;
  return got;
}

int CSelectSocket::Send(const char* data, int length, int flags) {
  Touch();
  if (datagram_.Active()) {
    int port = 0;
    const std::string host = datagram_.DestinationHost(port);
    return SendTo(data, length, host.c_str(), port, flags);
  }
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  const int sent = stream_->Send(data, length, flags);
  return AfterSend(sent, errno);
}

bool CSelectSocket::SendsFiles() const {
  return !datagram_.Active() && stream_->AsTheyAre();
}

int CSelectSocket::SendFile(int file, int64_t& offset, int length) {
  Touch();
  if (!SendsFiles()) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (length < 0 || offset < 0) {
    errno = EINVAL;
    return -1;
  }
  off_t at = static_cast<off_t>(offset);
  const ssize_t sent = descriptor_.SendFile(file, at, static_cast<size_t>(length));
  const int error = errno;
  if (sent > 0) offset = at;
  return AfterSend(sent, error);
}

int CSelectSocket::AfterSend(ssize_t sent, int error) {
  if (sent < 0) {
    if (IsWouldBlock(error) && t_sendAllDepth == 0) {
      WantWrite();
    }
    errno = error;
  }
  return static_cast<int>(sent);
}

int CSelectSocket::Peek(char* buffer, int length, int flags) {
  if (datagram_.Active()) {
    return 1;
  }
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(descriptor_.Receive(buffer, static_cast<size_t>(length), flags));
}

void CSelectSocket::SetByteStream(std::unique_ptr<ByteStream> stream) {
  if (stream != nullptr && !threadRunning_.load()) stream_ = std::move(stream);
}

CSelectSocket::Handshake CSelectSocket::RunHandshake(Clock::TimePoint deadline) {
  for (;;) {
    const ByteStream::Step step = stream_->Handshake();
    Touch();  // a handshake under way is activity: no idle tick counts it as silence
    if (step == ByteStream::Step::Done) return Handshake::Done;
    if (step == ByteStream::Step::Failed) return Handshake::Failed;
    if (stopRequested_.load()) return Handshake::Stopped;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - ClockNow()).count();
    if (left <= 0) return Handshake::TimedOut;
    // Ends early when the object is woken (a stop, a clock moved by hand): the step is
    // simply tried again and the deadline looked at anew.
    WaitFor(step == ByteStream::Step::WantRead ? POLLIN : POLLOUT,
            static_cast<int>(std::min<int64_t>(left, 1000)));
  }
}

void CSelectSocket::WantWrite() {
  wantWrite_.store(true);
  if (!OnSelectThread()) {
    Wake();
  }
}

bool CSelectSocket::WaitWritable(int timeoutMs) {
  return WaitFor(POLLOUT, timeoutMs);
}

bool CSelectSocket::WaitHangUp(int timeoutMs) {
  return WaitFor(0, timeoutMs);
}

void CSelectSocket::WakeSelectThread() {
  Wake();
}

bool CSelectSocket::WaitFor(short events, int timeoutMs) {
  const int64_t deadline = PreciseNowNs() + int64_t{std::max(timeoutMs, 0)} * 1'000'000;
  // Only the select thread watches the wake descriptor: it drains what wakes it, and its
  // loop works out afresh what to wait for once the handler returns, so nothing is lost.
  // Another thread draining it would take a wake-up the select thread is waiting for.
  const bool selectThread = OnSelectThread();
  for (;;) {
    if (stopRequested_.load()) {
      return false;
    }
    // The descriptor is read without the lock: a poll on a closed or reused number only
    // gives a wrong readiness, and the Send that follows finds the socket gone.
    pollfd entries[2] = {{descriptor_.Number(), events, 0},
                         {selectThread ? wakeFd_ : -1, POLLIN, 0}};
    if (entries[0].fd < 0) {
      return false;
    }
    const int result = ::poll(entries, 2, MillisecondsUntil(deadline, PreciseNowNs()));
    if (result < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (entries[0].revents != 0) {
      return true;  // ready, or an error or hang-up the next call reports
    }
    if (entries[1].revents & POLLIN) {
      uint64_t drained = 0;
      (void)::read(wakeFd_, &drained, sizeof drained);
    }
    return false;  // the bound passed, or the object was woken: the caller decides
  }
}

bool CSelectSocket::WaitDescriptor(int fd, short events, int timeoutMs) {
  for (;;) {
    if (stopRequested_.load() || fd < 0) return false;
    pollfd entries[2] = {{fd, events, 0}, {OnSelectThread() ? wakeFd_ : -1, POLLIN, 0}};
    if (::poll(entries, 2, std::max(timeoutMs, 0)) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (entries[0].revents != 0) return true;
    if (entries[1].revents & POLLIN) {
      uint64_t drained = 0;
      (void)::read(wakeFd_, &drained, sizeof drained);
    }
    return false;
  }
}

int CSelectSocket::SendAll(const char* data, int length, int timeoutMs) {
  const int64_t deadline = PreciseNowNs() + int64_t{std::max(timeoutMs, 0)} * 1'000'000;
  int total = 0;
  int error = 0;
  ++t_sendAllDepth;  // this loop waits for writability itself
  while (total < length) {
    const int sent = Send(data + total, length - total, 0);
    if (sent > 0) {
      total += sent;
      continue;
    }
    error = sent < 0 ? errno : EAGAIN;
    if (!IsWouldBlock(error)) {
      break;
    }
    const int64_t now = PreciseNowNs();
    if (now >= deadline) {
      error = ETIMEDOUT;
      break;
    }
    if (stopRequested_.load()) {
      error = ECANCELED;  // the object is ending: WaitWritable no longer waits
      break;
    }
    WaitWritable(MillisecondsUntil(deadline, now));
  }
  --t_sendAllDepth;
  if (total < length) {
    // Bytes remain: let the select thread report writability as usual.
    if (error == ETIMEDOUT) {
      WantWrite();
    }
    errno = error;
  }
  return total;
}

// ---- Options and names ----

bool CSelectSocket::ShutDown(int how) {
  if (how != SHUT_RD) stream_->Goodbye();
  return descriptor_.ShutDown(how);
}

bool CSelectSocket::GetPeerName(std::string& address, int& port) {
  sockaddr_in peer{};
  if (!descriptor_.PeerName(peer)) {
    address.clear();
    port = 0;
    return false;
  }
  address = DottedIPv4(peer.sin_addr);
  port = ntohs(peer.sin_port);
  return true;
}

bool CSelectSocket::SetSockOpt(int option, const void* value, int length, int level) {
  return descriptor_.SetOption(level, option, value, static_cast<socklen_t>(length));
}

int CSelectSocket::GetLastSocketError() {
  return errno;
}

uint32_t CSelectSocket::Resolve(const char* host) {
  return ResolveIPv4(host);
}

std::string CSelectSocket::GetLocalHostName() {
  char name[256] = {};
  if (::gethostname(name, 255) != 0) {
    return {};
  }
  return name;
}

}  // namespace netvane
