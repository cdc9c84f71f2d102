// CMultiCastSocket: the engine's multicast channel, one group and port.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
/// ceil(n / 5840) datagrams in order, 200 ms apart, and a datagram never carries bytes
/// of two messages; a receiver appends every datagram to its receive queue and the
/// engine is told once per datagram (code 105, index -1).
///
/// Owned by the engine (main thread: Open, SendMessage, TakeReceived, Leave, Dispose);
/// receives on its select thread; sends on a sender thread of its own, so the main
/// thread never waits for the pacing. The pacing is real time, as the wire sees it.
/// Leaving stops the receiving at once, but what was queued still goes out, paced, for
/// up to kFinishLimit after the leave (50 datagrams, 292,000 bytes); Dispose then hands
/// the object to its sender thread, which frees it once the last datagram is out, so
/// neither the engine nor a new channel on the same group and port waits for it.
/// FinishLeftChannels() waits for those at the process's end.
class CMultiCastSocket final : public CSelectSocket, public MulticastPart {
 public:
  /// Largest message slice per datagram, and the pause after each datagram.
  static constexpr int kDatagramBytes = 5840;
  static constexpr std::chrono::milliseconds kPause{200};
  /// A longer datagram is read truncated to this many bytes; the channel goes on.
  static constexpr int kReceiveBufferBytes = 11680;
  /// How long a channel that was left goes on sending what was queued before it.
  static constexpr std::chrono::seconds kFinishLimit{10};

  explicit CMultiCastSocket(EngineLink link);
  ~CMultiCastSocket() override;

  // ---- MulticastPart (main thread)
  bool Open(const std::string& group, int port) override;
  void SendMessage(const Variant& data) override;
  Bytes TakeReceived(int max) override;
  int ReceivedCount() override;
  std::string SenderHeader() override;
  void Leave() override;
  /// Leaves, then ends the object (CSelectSocket::Dispose): at once when nothing is left
  /// to send, else on the sender thread once the queue is out or kFinishLimit has passed.
  void Dispose() override;

  /// Waits until every channel still finishing its sends has ended (the process's end).
  static void FinishLeftChannels();

  bool Joined() const { return joined_; }

  // ---- CSelectSocket (select thread): one datagram per call.
  void OnReceive(int error) override;

 private:
  void SendLoop();
  /// Takes the next datagram's bytes from the front message, waiting for the pacing.
  /// Empty when the sender is to end. Called with sendLock_ held.
  Bytes NextDatagram(std::unique_lock<std::mutex>& lock);
  /// Tells the sender to end once the queue is out (at most kFinishLimit from now).
  void FinishSending();
  void StopSender();

  EngineLink link_;
  bool joined_ = false;  // main thread

  // The sender thread and what it shares with the main thread, under sendLock_.
  std::mutex sendLock_;
  std::condition_variable sendWake_;
  std::deque<Bytes> messages_;            // queued messages, the front one partly sent
  size_t frontSent_ = 0;                  // bytes of the front message already sent
  std::atomic<bool> stopSending_{false};  // written under sendLock_
  bool finishing_ = false;                // the channel was left: end once the queue is out
  std::chrono::steady_clock::time_point finishBy_;
  std::chrono::steady_clock::time_point nextSend_{};  // the pause after the last datagram
  bool disposeWhenSent_ = false;                      // the sender thread ends the object
  std::thread sender_;                                // main thread
  std::atomic<bool> receiving_{false};  // cleared by Leave: later datagrams are dropped

  // Guards the receive queue and is held across each receive, so that SenderHeader
  // never mixes the address of one datagram with the port of another.
  std::mutex receiveLock_;
  CByteQueue receiveQueue_;
};

}  // namespace netvane
