#include "net/socket_descriptor.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

namespace netvane {

void SocketDescriptor::Store(int fd) {
  Close();
  fd_.store(fd);
}

void SocketDescriptor::Close() {
  // The exchange lets just one of several concurrent callers get the number, so it is closed once.
  // Closing while a call still used it could let the kernel give the same number to a new socket,
  // and that call would then act on the wrong one.
  const int fd = fd_.exchange(-1);
  if (fd < 0) return;
  // Calls that took the number before the exchange finish first (they never block: the
  // socket is non-blocking); later ones find no socket.
  for (int users = users_.load(); users != 0; users = users_.load()) users_.wait(users);
  ::close(fd);
}

ssize_t SocketDescriptor::Receive(char* buffer, size_t length, int flags) const {
  const Use use(*this);
  if (use.fd() < 0) {
    errno = EBADF;
    return -1;
  }
  return ::recv(use.fd(), buffer, length, flags);
}

ssize_t SocketDescriptor::Send(const char* data, size_t length, int flags,
                               const sockaddr_in* to) const {
  const Use use(*this);
  if (use.fd() < 0) {
    errno = EBADF;
    return -1;
  }
  // Without MSG_NOSIGNAL, sending on a stream whose peer has gone would raise SIGPIPE, which ends
  // the process by default; with it the call fails with EPIPE.
  if (to == nullptr) return ::send(use.fd(), data, length, flags | MSG_NOSIGNAL);
  return ::sendto(use.fd(), data, length, flags | MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(to), sizeof *to);
}

ssize_t SocketDescriptor::SendFile(int file, off_t& offset, size_t length) const {
  const Use use(*this);
  if (use.fd() < 0) {
    errno = EBADF;
    return -1;
  }
  // sendfile has no MSG_NOSIGNAL: the signal a reset peer raises is blocked on this thread
  // for the call and taken back before the thread's mask is restored.
  sigset_t pipe{};
  sigset_t before{};
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &before);
  const ssize_t sent = ::sendfile(use.fd(), file, &offset, length);
  const int error = errno;
  if (sent < 0 && error == EPIPE && sigismember(&before, SIGPIPE) == 0) {
    const timespec now{};
    while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = error;
  return sent;
}

ssize_t SocketDescriptor::ReceiveFrom(char* buffer, size_t length, int flags,
                                      sockaddr_in& from) const {
  const Use use(*this);
  if (use.fd() < 0) {
    errno = EBADF;
    return -1;
  }
  socklen_t fromLength = sizeof from;
  return ::recvfrom(use.fd(), buffer, length, flags, reinterpret_cast<sockaddr*>(&from),
                    &fromLength);
}

int SocketDescriptor::Connect(const sockaddr_in& address) const {
  const Use use(*this);
  if (use.fd() < 0) return EBADF;
  // On a non-blocking socket EINPROGRESS comes back here as a nonzero result, though the connect
  // is still under way.
  if (::connect(use.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return errno;
  return 0;
}

int SocketDescriptor::Listen(int backlog) const {
  const Use use(*this);
  if (use.fd() < 0) return EBADF;
  return ::listen(use.fd(), backlog) != 0 ? errno : 0;
}

int SocketDescriptor::Accept(sockaddr_in& from, socklen_t& length) const {
  const Use use(*this);
  if (use.fd() < 0) {
    errno = EBADF;
    return -1;
  }
  length = sizeof from;
  // Linux does not pass the listener's non-blocking mode on to accepted sockets, so both flags are
  // set in the accept itself.
  return ::accept4(use.fd(), reinterpret_cast<sockaddr*>(&from), &length,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
}

bool SocketDescriptor::ShutDown(int how) const {
  const Use use(*this);
  return use.fd() < 0 || ::shutdown(use.fd(), how) == 0;
}

bool SocketDescriptor::SetOption(int level, int option, const void* value, socklen_t length) const {
  const Use use(*this);
  if (use.fd() < 0) {
    errno = EBADF;
    return false;
  }
  return ::setsockopt(use.fd(), level, option, value, length) == 0;
}

bool SocketDescriptor::PeerName(sockaddr_in& peer) const {
  const Use use(*this);
  socklen_t length = sizeof peer;
  return use.fd() >= 0 &&
         ::getpeername(use.fd(), reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
         peer.sin_family == AF_INET;
}

int SocketDescriptor::PendingError() const {
  const Use use(*this);
  int error = 0;
  socklen_t length = sizeof error;
  if (use.fd() < 0) return EBADF;
  // Reading SO_ERROR also clears it, so a second call returns 0 unless a new error has come.
  if (::getsockopt(use.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

uint32_t ResolveIPv4(const char* host) {
  if (host == nullptr || *host == '\0') return INADDR_NONE;
  in_addr numeric{};
  if (::inet_pton(AF_INET, host, &numeric) == 1) return numeric.s_addr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // One socket type keeps the resolver from listing each address once per type; only the first
  // result is used.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return INADDR_NONE;
  const uint32_t address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(found);
  return address;
}

sockaddr_in IPv4Address(uint32_t address, int port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  // The port is swapped to network order here, 8080 (0x1F90) being stored as bytes 1F 90; address
  // must already be in that order.
  result.sin_port = htons(static_cast<uint16_t>(port));
  result.sin_addr.s_addr = address;
  return result;
}

std::string DottedIPv4(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

}  // namespace netvane
