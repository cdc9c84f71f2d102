// SocketDescriptor: one IPv4 socket descriptor and the system calls made on it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace netvane {

/// One socket descriptor, owned (closed by Close and by the destructor). Any thread: each
/// call holds the number only while it counts itself as a user, and Close, which clears
/// the number first, waits for those users before it closes, so that a number the system
/// reuses after the close is never sent to or read by this descriptor's callers. The
/// calls return what the system call returns; a failure leaves errno (EBADF once closed).
class SocketDescriptor {
 public:
  SocketDescriptor() = default;
  ~SocketDescriptor() { Close(); }
  SocketDescriptor(const SocketDescriptor&) = delete;
  SocketDescriptor& operator=(const SocketDescriptor&) = delete;

  /// The number, or -1; only for poll, which a closed or reused number cannot harm.
  int Number() const { return fd_.load(); }
  bool IsOpen() const { return fd_.load() >= 0; }
  /// Takes over fd (a descriptor already open is closed first).
  void Store(int fd);
  /// Clears the number, waits for the calls using it, then closes it.
  void Close();

  ssize_t Receive(char* buffer, size_t length, int flags) const;
  /// To the connected peer, or to `to` (a datagram). MSG_NOSIGNAL always: a peer's reset
  /// ends in an error, never in SIGPIPE.
  ssize_t Send(const char* data, size_t length, int flags, const sockaddr_in* to = nullptr) const;
  /// Up to length bytes of the file `file` from offset (advanced by what went), straight
  /// from the file to the connected peer (sendfile). SIGPIPE is held back as MSG_NOSIGNAL
  /// holds it for Send: a peer's reset ends in EPIPE, never in the signal.
  ssize_t SendFile(int file, off_t& offset, size_t length) const;
  ssize_t ReceiveFrom(char* buffer, size_t length, int flags, sockaddr_in& from) const;
  /// 0, or the connect's errno (EINPROGRESS for a non-blocking connect under way).
  int Connect(const sockaddr_in& address) const;
  /// 0, or listen's errno.
  int Listen(int backlog) const;
  /// A new non-blocking, close-on-exec descriptor, or -1.
  int Accept(sockaddr_in& from, socklen_t& length) const;
  /// True when no descriptor is open or shutdown worked.
  bool ShutDown(int how) const;
  bool SetOption(int level, int option, const void* value, socklen_t length) const;
  bool PeerName(sockaddr_in& peer) const;
  /// The pending error (SO_ERROR), cleared by reading it.
  int PendingError() const;

 private:
  // One call's hold on the number.
  class Use {
   public:
    explicit Use(const SocketDescriptor& owner) : owner_(owner) {
      owner_.users_.fetch_add(1);
      fd_ = owner_.fd_.load();
    }
    ~Use() {
      if (owner_.users_.fetch_sub(1) == 1) owner_.users_.notify_all();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    int fd() const { return fd_; }

   private:
    const SocketDescriptor& owner_;
    int fd_;
  };

  std::atomic<int> fd_{-1};
  mutable std::atomic<int> users_{0};
};

/// Dotted IPv4 text or a host name, resolved; network order; INADDR_NONE when unknown.
uint32_t ResolveIPv4(const char* host);
/// An IPv4 socket address (address in network order).
sockaddr_in IPv4Address(uint32_t address, int port);
/// The dotted text of an address.
std::string DottedIPv4(in_addr address);

}  // namespace netvane
