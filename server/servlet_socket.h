// CServletSocket: one accepted web-server connection and its request protocol.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "automation/dispatch.h"
#include "http/byte_queue.h"
#include "net/select_socket.h"
#include "server/servlet_driver.h"

namespace netvane {

class CWebServer;

/// Request states of a connection.
enum RequestState : int { ReqWaitHeader = 1, ReqWaitBody = 2, ReqComplete = 4 };

/// The fixed reply to a request no servlet could answer (128 bytes).
inline constexpr std::string_view kServlet500Reply =
    "HTTP/1.0 500 Internal Server Error\r\n"
    "Connection: close \r\n"
    "Content-Type: text/plain \r\n"
    "Content-Length: 22 \r\n\r\n"
    "FATAL error in Servlet";

/// One connection of the web server, owned by the server's table. Its select thread
/// makes the servlet (OnThreadStart), runs the request protocol and every servlet call
/// (OnReceive) and releases the servlet (OnThreadEnd). The main thread reaches the
/// queues through the server (Read, Write, RequestHead) under the queue locks.
class CServletSocket final : public CSelectSocket {
 public:
  /// Bytes taken per receive and the most the send window holds.
  static constexpr int kSliceBytes = 8760;
  /// A request head that has not ended after this many bytes closes the connection.
  static constexpr int kMaxHeadBytes = 64 * 1024;
  /// Above this many unread request bytes the connection stops reading its socket.
  static constexpr int kMaxQueuedInput = 1024 * 1024;
  /// Idle ticks after which a connection without keep-alive is closed.
  static constexpr int kIdleLimitTicks = 30;
  /// The longest a send waits for the peer to take bytes before the response is dropped.
  static constexpr int kSendWaitMs = 20000;

  CServletSocket(CWebServer& server, int index, std::string progId,
                 std::shared_ptr<netvane::Dispatch> engine);
  ~CServletSocket() override;

  bool OnThreadStart() override;
  void OnThreadEnd() override;
  void Close() override;
  bool ShutDown(int how) override;
  int Receive(char* buffer, int length, int flags = 0) override;
  int Send(const char* data, int length, int flags = 0) override;
  void OnReceive(int error) override;
  void OnSend(int error) override;
  void OnClose(int error) override;
  void OnTimer(int kind) override;

  // Any thread (the main thread for the engine's methods), under the queue locks.
  std::string RequestHead();
  /// Queues response-body bytes (one chunk when chunked); returns count, or 0.
  int Write(const uint8_t* data, int count);
  /// Takes up to max unread request bytes; returns their number.
  int Read(Bytes& out, int max);

  int Index() const { return index_; }
  int IdleTicks() const { return idleTicks_.load(); }
  int KeepAliveTicks() const { return keepAliveTicks_.load(); }

 private:
  int Id() const { return index_ + 1; }
  void RequestStep();
  void Complete();
  void RunSender();
  int Refill(int consumed);
  void SendServlet500();
  /// Sends all of data, waiting (bounded) for writability while a send would block.
  bool SendWhole(const char* data, int length);
  Variant PeerBytes();
  Variant HeadBytes();

  std::unique_ptr<CServletDriver> driver_;  // select thread only
  std::shared_ptr<netvane::Dispatch> engine_;
  const std::string progId_;
  const int index_;
  CWebServer& server_;

  // Select thread only.
  int requestState_ = ReqWaitHeader;
  std::vector<char> sendWindow_;
  int64_t receivedCount_ = 0;
  int64_t contentLength_ = 0;
  int64_t headLength_ = 0;
  bool chunked_ = false;

  std::mutex inputLock_;  // guards input_, head_ and readPaused_
  CByteQueue input_;
  std::string head_;
  bool readPaused_ = false;

  std::mutex outputLock_;  // guards output_ and the chunked flag as Write reads it
  CByteQueue output_;
  bool chunkedOutput_ = false;

  std::atomic<int> idleTicks_{0};
  std::atomic<int> keepAliveTicks_{0};
  std::atomic<bool> closeNoticed_{false};
};

}  // namespace netvane
