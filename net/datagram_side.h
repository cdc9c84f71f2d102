// DatagramSide: where a socket's datagrams go and who sent the last one it read.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <mutex>
#include <string>

namespace netvane {

/// The datagram mode of a CSelectSocket: once active (OpenMulticastSender or
/// JoinMulticastGroup), Send goes to the destination (a group and port) and Receive notes
/// each datagram's sender. Any thread.
class DatagramSide {
 public:
  bool Active() const { return active_.load(); }
  void SetActive(bool active) { active_.store(active); }

  void SetDestination(const std::string& host, int port);
  /// The destination's host and port, read together.
  std::string DestinationHost(int& port) const;

  void SetSender(const sockaddr_in& from);
  std::string SenderAddress() const;
  int SenderPort() const;

 private:
  std::atomic<bool> active_{false};
  mutable std::mutex lock_;  // guards the fields below
  std::string destinationHost_;
  int destinationPort_ = 0;
  std::string senderAddress_;
  int senderPort_ = 0;
};

}  // namespace netvane
