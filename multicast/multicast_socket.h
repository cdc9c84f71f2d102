// CMultiCastSocket: the engine's multicast channel, one group and port.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "component/engine_link.h"
#include "http/byte_queue.h"
#include "multicast/multicast_part.h"
#include "net/select_socket.h"

namespace netvane {

/// One multicast group joined on the default interface, bound to the group's port on
/// every local address, multicast loopback on (a member hears itself) and time-to-live
/// 64. The wire carries bare message bytes: a message of n bytes goes out as
/// ceil(n / 5840) datagrams in order, 200 ms apart; a receiver appends every datagram
/// to its receive queue and the engine is told once per datagram (code 105, index -1).
///
/// Owned by the engine (main thread: Open, SendMessage, TakeReceived, Leave, Dispose);
/// receives on its select thread; sends on a sender thread of its own, so the main
/// thread never waits for the pacing. The pacing is real time, as the wire sees it.
class CMultiCastSocket final : public CSelectSocket, public MulticastPart {
 public:
  /// Largest message slice per datagram, and the pause after each datagram.
  static constexpr int kDatagramBytes = 5840;
  static constexpr std::chrono::milliseconds kPause{200};
  /// A longer datagram is read truncated to this many bytes; the channel goes on.
  static constexpr int kReceiveBufferBytes = 11680;

  explicit CMultiCastSocket(EngineLink link);
  ~CMultiCastSocket() override;

  // ---- MulticastPart (main thread)
  bool Open(const std::string& group, int port) override;
  void SendMessage(const Variant& data) override;
  Bytes TakeReceived(int max) override;
  int ReceivedCount() override;
  std::string SenderHeader() override;
  void Leave() override;
  /// Leaves, then ends the object (CSelectSocket::Dispose).
  void Dispose() override;

  bool Joined() const { return joined_; }

  // ---- CSelectSocket (select thread): one datagram per call.
  void OnReceive(int error) override;

 private:
  void SendLoop();
  void StopSender();

  EngineLink link_;
  bool joined_ = false;  // main thread

  // The sender thread and what it shares with the main thread, under sendLock_.
  std::mutex sendLock_;
  std::condition_variable sendWake_;
  CByteQueue sendQueue_;
  std::atomic<bool> stopSending_{false};  // written under sendLock_
  std::thread sender_;                    // main thread

  // Guards the receive queue and is held across each receive, so that SenderHeader
  // never mixes the address of one datagram with the port of another.
  std::mutex receiveLock_;
  CByteQueue receiveQueue_;
};

}  // namespace netvane
