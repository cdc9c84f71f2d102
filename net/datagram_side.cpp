// The datagram side: the destination and sender fields, and CSelectSocket's datagram
// operations (multicast sender and member, SendTo, the receive that notes the sender).
#include "net/datagram_side.h"

#include <arpa/inet.h>

#include <cerrno>

#include "net/select_socket.h"

namespace netvane {

void DatagramSide::SetDestination(const std::string& host, int port) {
  std::lock_guard lock(lock_);
  destinationHost_ = host;
  destinationPort_ = port;
}

// Host and port are read under one lock, so the pair always comes from the same SetDestination
// call.
std::string DatagramSide::DestinationHost(int& port) const {
  std::lock_guard lock(lock_);
  port = destinationPort_;
  return destinationHost_;
}

void DatagramSide::SetSender(const sockaddr_in& from) {
  // The text is built before the lock is taken, so readers wait only for the two assignments.
  std::string address = DottedIPv4(from.sin_addr);
  std::lock_guard lock(lock_);
  senderAddress_ = std::move(address);
  senderPort_ = ntohs(from.sin_port);
}

// Address and port are read under separate locks. A caller that needs both from one datagram must
// keep receives out meanwhile, as CMultiCastSocket::SenderHeader does with receiveLock_.
std::string DatagramSide::SenderAddress() const {
  std::lock_guard lock(lock_);
  return senderAddress_;
}

int DatagramSide::SenderPort() const {
  std::lock_guard lock(lock_);
  return senderPort_;
}

// ---- CSelectSocket's datagram operations ----

int CSelectSocket::ReceiveFrom(char* buffer, int length, int flags) {
  progress_.fetch_add(1);
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_in from{};
  const ssize_t received =
      descriptor_.ReceiveFrom(buffer, static_cast<size_t>(length), flags, from);
  // An empty datagram (0 bytes) still updates the sender; a failed receive keeps the previous one.
  if (received >= 0) {
    // Noting the sender must not disturb the errno the caller sees after the receive.
    const int saved = errno;
    datagram_.SetSender(from);
    errno = saved;
  }
  return static_cast<int>(received);
}

int CSelectSocket::SendTo(const char* data, int length, const char* host, int port, int flags) {
  const sockaddr_in address = IPv4Address(Resolve(host), port);
  if (address.sin_addr.s_addr == INADDR_NONE || length < 0) {
    errno = EINVAL;
    return -1;
  }
  const ssize_t sent = descriptor_.Send(data, static_cast<size_t>(length), flags, &address);
  return AfterSend(sent, errno);
}

bool CSelectSocket::OpenMulticastSender(const char* group, int port) {
  datagram_.SetDestination(group ? group : "", port);
  // Whichever of this and JoinMulticastGroup succeeds first creates the socket and marks it
  // active; the other then adds its options to the same descriptor.
  if (!datagram_.Active() && !Create(port, kSockDatagram, SockEventAll)) return false;
  const int ttl = 64;
  if (!SetSockOpt(IP_MULTICAST_TTL, &ttl, sizeof ttl, IPPROTO_IP)) return false;
  const int loop = 1;  // engines on this machine hear each other
  // Unlike the time-to-live, a refused loopback option does not fail the call.
  SetSockOpt(IP_MULTICAST_LOOP, &loop, sizeof loop, IPPROTO_IP);
  datagram_.SetActive(true);
  return true;
}

bool CSelectSocket::JoinMulticastGroup(const char* group, int port) {
  if (!datagram_.Active() && !Create(port, kSockDatagram, SockEventAll)) return false;
  const uint32_t address = Resolve(group);
  // An unresolved group returns false with the socket still open; CMultiCastSocket::Open closes
  // it.
  if (address == INADDR_NONE) return false;
  ip_mreq request{};
  request.imr_multiaddr.s_addr = address;
  // INADDR_ANY leaves the choice of interface to the system.
  request.imr_interface.s_addr = htonl(INADDR_ANY);
  if (!SetSockOpt(IP_ADD_MEMBERSHIP, &request, sizeof request, IPPROTO_IP)) return false;
  const int loop = 1;
  SetSockOpt(IP_MULTICAST_LOOP, &loop, sizeof loop, IPPROTO_IP);
  datagram_.SetActive(true);
  return true;
}

}  // namespace netvane
