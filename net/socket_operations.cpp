// CSelectSocket's socket operations: create, bind, listen, connect, accept, attach, send
// and receive (stream and datagram), writability waits, options, names and multicast.
// Any thread unless the header says otherwise.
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

std::string Dotted(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

sockaddr_in MakeAddress(uint32_t address, int port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(static_cast<uint16_t>(port));
  result.sin_addr.s_addr = address;
  return result;
}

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
    const sockaddr_in address = MakeAddress(htonl(INADDR_ANY), port);
    {
      std::lock_guard lock(fieldsLock_);
      streamAddress_ = address;
    }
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
  socket_.store(fd);
  return StartSelectThread(eventMask, priority);
}
bool CSelectSocket::CloseSocket() {
  if (socket_.load() != kInvalidSocket) {
    ShutDown(2);
    CloseDescriptor();
  }
  closePending_.store(false);
  return true;
}

void CSelectSocket::CloseDescriptor() {
  const int fd = socket_.exchange(kInvalidSocket);
  if (fd < 0) {
    return;
  }
  // Operations that took the number before the exchange finish first (they never block:
  // the socket is non-blocking); later ones find no socket. Only then may the number be
  // given to another descriptor.
  for (int users = users_.load(); users != 0; users = users_.load()) {
    users_.wait(users);
  }
  ::close(fd);
}
// ---- Connecting ----

bool CSelectSocket::Connect(const char* host, int port) {
  const sockaddr_in address = MakeAddress(Resolve(host), port);
  {
    std::lock_guard lock(fieldsLock_);
    streamAddress_ = address;
  }
  if (address.sin_addr.s_addr == INADDR_NONE) {
    return false;
  }
  int error = 0;
  {
    const SocketUse use(*this);
    const int fd = use.fd();
    if (fd < 0) {
      error = EBADF;
    } else if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      error = errno;
    }
    // Only now may the select thread take writability as the connect's outcome.
    if (error == 0 || error == EINPROGRESS || error == EINTR) {
      sockState_.store(kConnecting);
    }
  }
  if (error == 0 || error == EINPROGRESS || error == EINTR) {
    Wake();
    return true;
  }
  Close();
  errno = error;
  return false;
}
// ---- Listening, accepting, attaching ----

bool CSelectSocket::Listen(int backlog) {
  int error = 0;
  {
    const SocketUse use(*this);
    const int fd = use.fd();
    if (fd < 0) {
      error = EBADF;
    } else if (::listen(fd, backlog) != 0) {
      error = errno;
    }
  }
  if (error != 0) {
    CloseDescriptor();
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
  int fd = -1;
  {
    const SocketUse use(*this);
    const int listener = use.fd();
    if (listener < 0) {
      errno = EBADF;
      return false;
    }
    fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &length,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
  }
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

bool CSelectSocket::Attach(SocketHandle handle) {
  if (handle < 0) {
    return false;
  }
  const int flags = ::fcntl(handle, F_GETFL);
  if (flags >= 0) {
    ::fcntl(handle, F_SETFL, flags | O_NONBLOCK);
  }
  ::fcntl(handle, F_SETFD, FD_CLOEXEC);
  socketType_.store(kSockStream);
  sockState_.store(kOpen);
  socket_.store(handle);
  Wake();
  return true;
}

// ---- Sending and receiving ----

int CSelectSocket::Receive(char* buffer, int length, int flags) {
  Touch();
  if (datagramMode_.load()) {
    std::string address;
    int port = 0;
    const int received = ReceiveFrom(buffer, length, address, port, flags);
    if (received >= 0) {
      std::lock_guard lock(fieldsLock_);
      senderAddress_ = std::move(address);
      senderPort_ = port;
    }
    return received;
  }
  progress_.fetch_add(1);
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  const SocketUse use(*this);
  const int fd = use.fd();
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  return static_cast<int>(::recv(fd, buffer, static_cast<size_t>(length), flags));
}

int CSelectSocket::Send(const char* data, int length, int flags) {
  Touch();
  if (datagramMode_.load()) {
    std::string host;
    int port = 0;
    {
      std::lock_guard lock(fieldsLock_);
      host = destinationHost_;
      port = destinationPort_;
    }
    return SendTo(data, length, host.c_str(), port, flags);
  }
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  ssize_t sent = -1;
  int error = 0;
  {
    const SocketUse use(*this);
    const int fd = use.fd();
    if (fd < 0) {
      error = EBADF;
    } else {
      // MSG_NOSIGNAL: a peer's reset must end in an error, not in SIGPIPE.
      sent = ::send(fd, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
      if (sent < 0) {
        error = errno;
      }
    }
  }
  if (sent < 0) {
    if (IsWouldBlock(error) && t_sendAllDepth == 0) {
      WantWrite();
    }
    errno = error;
  }
  return static_cast<int>(sent);
}

int CSelectSocket::ReceiveFrom(char* buffer, int length, std::string& senderAddress,
                               int& senderPort, int flags) {
  progress_.fetch_add(1);
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  ssize_t received = -1;
  {
    const SocketUse use(*this);
    const int fd = use.fd();
    if (fd < 0) {
      errno = EBADF;
      return -1;
    }
    received = ::recvfrom(fd, buffer, static_cast<size_t>(length), flags,
                          reinterpret_cast<sockaddr*>(&from), &fromLength);
  }
  if (received >= 0) {
    {
      const int saved = errno;
      std::lock_guard lock(fieldsLock_);
      datagramPeer_ = from;
      errno = saved;
    }
    senderAddress = Dotted(from.sin_addr);
    senderPort = ntohs(from.sin_port);
  }
  return static_cast<int>(received);
}

int CSelectSocket::SendTo(const char* data, int length, const char* host, int port, int flags) {
  const sockaddr_in address = MakeAddress(Resolve(host), port);
  {
    std::lock_guard lock(fieldsLock_);
    datagramPeer_ = address;
  }
  if (address.sin_addr.s_addr == INADDR_NONE || length < 0) {
    errno = EINVAL;
    return -1;
  }
  ssize_t sent = -1;
  int error = 0;
  {
    const SocketUse use(*this);
    const int fd = use.fd();
    if (fd < 0) {
      error = EBADF;
    } else {
      sent = ::sendto(fd, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&address), sizeof address);
      if (sent < 0) {
        error = errno;
      }
    }
  }
  if (sent < 0) {
    if (IsWouldBlock(error) && t_sendAllDepth == 0) {
      WantWrite();
    }
    errno = error;
  }
  return static_cast<int>(sent);
}

int CSelectSocket::Peek(char* buffer, int length, int flags) {
  if (datagramMode_.load()) {
    return 1;
  }
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  const SocketUse use(*this);
  const int fd = use.fd();
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  return static_cast<int>(::recv(fd, buffer, static_cast<size_t>(length), flags));
}

void CSelectSocket::WantWrite() {
  wantWrite_.store(true);
  if (!OnSelectThread()) {
    Wake();
  }
}

bool CSelectSocket::WaitWritable(int timeoutMs) {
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
    pollfd entries[2] = {{socket_.load(), POLLOUT, 0}, {selectThread ? wakeFd_ : -1, POLLIN, 0}};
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
      return true;  // writable, or an error the next Send reports
    }
    if (entries[1].revents & POLLIN) {
      uint64_t drained = 0;
      (void)::read(wakeFd_, &drained, sizeof drained);
    }
    return false;  // the bound passed, or the object was woken: the caller decides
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

// ---- Options, names, multicast ----

bool CSelectSocket::ShutDown(int how) {
  const SocketUse use(*this);
  const int fd = use.fd();
  if (fd < 0) {
    return true;
  }
  return ::shutdown(fd, how) == 0;
}

bool CSelectSocket::GetPeerName(std::string& address, int& port) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  bool ok = false;
  {
    const SocketUse use(*this);
    const int fd = use.fd();
    ok = fd >= 0 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
         peer.sin_family == AF_INET;
  }
  if (!ok) {
    address.clear();
    port = 0;
    return false;
  }
  address = Dotted(peer.sin_addr);
  port = ntohs(peer.sin_port);
  return true;
}

bool CSelectSocket::SetSockOpt(int option, const void* value, int length, int level) {
  const SocketUse use(*this);
  const int fd = use.fd();
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  return ::setsockopt(fd, level, option, value, static_cast<socklen_t>(length)) == 0;
}

int CSelectSocket::GetLastSocketError() {
  return errno;
}

uint32_t CSelectSocket::Resolve(const char* host) {
  if (host == nullptr || *host == '\0') {
    return INADDR_NONE;
  }
  in_addr numeric{};
  if (::inet_pton(AF_INET, host, &numeric) == 1) {
    return numeric.s_addr;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
    return INADDR_NONE;
  }
  const uint32_t address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(found);
  return address;
}

bool CSelectSocket::OpenMulticastSender(const char* group, int port) {
  {
    std::lock_guard lock(fieldsLock_);
    destinationHost_ = group ? group : "";
    destinationPort_ = port;
  }
  if (!datagramMode_.load() && !Create(port, kSockDatagram, SockEventAll)) {
    return false;
  }
  const int ttl = 64;
  if (!SetSockOpt(IP_MULTICAST_TTL, &ttl, sizeof ttl, IPPROTO_IP)) {
    return false;
  }
  const int loop = 1;  // engines on this machine hear each other
  SetSockOpt(IP_MULTICAST_LOOP, &loop, sizeof loop, IPPROTO_IP);
  datagramMode_.store(true);
  return true;
}

bool CSelectSocket::JoinMulticastGroup(const char* group, int port) {
  if (!datagramMode_.load() && !Create(port, kSockDatagram, SockEventAll)) {
    return false;
  }
  const uint32_t address = Resolve(group);
  if (address == INADDR_NONE) {
    return false;
  }
  ip_mreq request{};
  request.imr_multiaddr.s_addr = address;
  request.imr_interface.s_addr = htonl(INADDR_ANY);
  if (!SetSockOpt(IP_ADD_MEMBERSHIP, &request, sizeof request, IPPROTO_IP)) {
    return false;
  }
  const int loop = 1;
  SetSockOpt(IP_MULTICAST_LOOP, &loop, sizeof loop, IPPROTO_IP);
  datagramMode_.store(true);
  return true;
}
std::string CSelectSocket::GetLocalHostName() {
  char name[256] = {};
  if (::gethostname(name, 255) != 0) {
    return {};
  }
  return name;
}

}  // namespace netvane
