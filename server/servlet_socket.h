// CServletSocket: one accepted web-server connection and its request protocol.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/dispatch.h"
#include "http/byte_queue.h"
#include "net/select_socket.h"
#include "server/servlet_driver.h"
#include "tls/tls_context.h"

namespace netvane {

class CWebServer;

/// Request states of a connection. ReqEnded: no further request is read on it (it was
/// refused, or shut down after its response); what the peer still sends is dropped.
enum RequestState : int { ReqWaitHeader = 1, ReqWaitBody = 2, ReqComplete = 4, ReqEnded = 8 };

/// The fixed reply to a request no servlet could answer (128 bytes).
inline constexpr std::string_view kServlet500Reply =
    "HTTP/1.0 500 Internal Server Error\r\n"
    "Connection: close \r\n"
    "Content-Type: text/plain \r\n"
    "Content-Length: 22 \r\n\r\n"
    "FATAL error in Servlet";

/// The answer to a request whose Content-Length is no length (negative, not a number,
/// repeated with differing values); the connection then closes.
inline constexpr std::string_view kBadRequestReply =
    "HTTP/1.1 400 Bad Request\r\n"
    "Connection: close\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 12\r\n\r\n"
    "Bad Request\n";

/// The answer to a request with Transfer-Encoding, which the server does not decode: its
/// body cannot be told from the next request, so the connection then closes.
inline constexpr std::string_view kNotImplementedReply =
    "HTTP/1.1 501 Not Implemented\r\n"
    "Connection: close\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 16\r\n\r\n"
    "Not Implemented\n";

/// Bit of ServerInit's flags by which a servlet answers on the head alone (see
/// netvane/servlet.h).
inline constexpr int32_t kAnswerAtOnceFlag = 2;

/// The answer to a request that waited for a serving place until its time passed.
inline constexpr std::string_view kUnavailableReply =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Connection: close\r\n"
    "Content-Type: text/plain\r\n"
    "Retry-After: 5\r\n"
    "Content-Length: 20\r\n\r\n"
    "Service Unavailable\n";

/// One connection of the web server, owned by the server's table. Its select thread
/// makes the servlet when the first request head is whole, runs the request protocol and
/// every servlet call (OnReceive) and releases the servlet (OnThreadEnd). Servlet work and
/// sending run only while the connection holds one of the server's serving places. The main thread
/// reaches the queues through the server (Read, Write, WriteFile, RequestHead) under the queue
/// locks.
class CServletSocket final : public CSelectSocket {
 public:
  /// Bytes taken per receive, and the send window's size for ServerJIT: the servlet is
  /// asked for more while fewer response bytes than this wait to be sent.
  static constexpr int kSliceBytes = 8760;
  /// Most response bytes handed to one send: what the servlet has queued goes out in
  /// sends this wide, while ServerJIT is still asked whenever the 8760-byte send window
  /// has room (no servlet call depends on the width of a send).
  static constexpr int kSendBytes = 256 * 1024;
  /// A request head that has not ended after this many bytes closes the connection.
  static constexpr int kMaxHeadBytes = 64 * 1024;
  /// Above this many unread request bytes the connection stops reading its socket.
  static constexpr int kMaxQueuedInput = 1024 * 1024;
  /// Idle ticks after which a connection without keep-alive is closed.
  static constexpr int kIdleLimitTicks = 30;
  /// Time limits on the connection's clock, so that slow peers cannot hold the server. A
  /// request's head must end within kHeadTime of its first byte (a request that waits that
  /// long for a serving place is answered 503), and its body must keep arriving: by
  /// kHeadTime after the first byte plus one millisecond per kBytesPerMs body bytes that
  /// have arrived (a minimum average rate of 8 kB/s beyond the first 30 s).
  static constexpr std::chrono::seconds kHeadTime{30};
  static constexpr int64_t kBytesPerMs = 8;
  /// A response ends the connection when its reader has taken nothing for kReaderTime, or
  /// when the time it kept the sender waiting exceeds kReaderTime plus one millisecond per
  /// kBytesPerMs bytes it took (the same minimum average rate).
  static constexpr std::chrono::seconds kReaderTime{60};
  /// After a refused request, how long the peer is given to read the answer and close.
  static constexpr std::chrono::seconds kLingerTime{5};

  CServletSocket(CWebServer& server, int index, std::string progId,
                 std::shared_ptr<netvane::Dispatch> engine);
  ~CServletSocket() override;

  /// Before the select thread starts: the peer's address as the accept gave it.
  void KnowPeer(const sockaddr_in& peer);
  /// Before Attach, after SetClock: the connection speaks TLS with `context`; its handshake
  /// must end within kHeadTime of now (its accept), as a request's head must.
  void UseTls(std::shared_ptr<const TlsServerContext> context);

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
  /// Queues length bytes of the open file `file` from offset as response-body bytes (one
  /// chunk when chunked), sent later straight from the file; the connection takes the
  /// descriptor over and returns length. -1, the descriptor left to the caller, where the
  /// connection's bytes cannot go straight from a file (TLS changes them on their way).
  int WriteFile(int file, int64_t offset, int length);
  /// Takes up to max unread body bytes of the current request; returns their number.
  /// Bytes beyond its Content-Length belong to the next request and are never given.
  int Read(Bytes& out, int max);

  /// A duplicate (the caller closes it) of the file this request's response is sent from,
  /// and its size: the file `path` named at the request's first ServerSendFile of it,
  /// kept until the request ends, so that every slice comes from that file, never from
  /// another one renamed into its place or reached through a link swapped in meanwhile.
  /// -1 when `path` names no regular file. Any thread.
  int ResponseFile(const std::string& path, int64_t& size);

  /// Any thread: the order in which this connection began to wait for a request head
  /// (held open without a request, a head arriving, a kept-alive pause, an answer's
  /// linger), compared with the other connections' values; 0 while a request is served.
  int64_t WaitingForHeadSince() const { return waitingForHead_.load(); }

  int Index() const { return index_; }
  /// The connection whose select thread is the calling thread, null on any other thread.
  static CServletSocket* OnThisThread();
  bool ServedBy(const CWebServer& server) const { return &server_ == &server; }
  int IdleTicks() const { return idleTicks_.load(); }
  int KeepAliveTicks() const { return keepAliveTicks_.load(); }

 private:
  /// How one response's reader keeps pace (select thread).
  struct ReaderPace {
    int64_t taken = 0;                             // bytes the peer's socket accepted
    std::chrono::steady_clock::duration waited{};  // earlier waits for room, in all
    std::optional<Clock::TimePoint> since;         // start of the wait under way
    bool placed = false;  // a servlet's response: its place is left while it waits
  };

  int Id() const { return index_ + 1; }
  /// Runs the request protocol over the queued bytes: the step for the bytes just
  /// received, then every further request already complete in the queue (pipelined).
  void ServeInput();
  /// Takes the head from the queue, checks its framing and calls ServerInit. False when
  /// no head has ended yet or the request was refused.
  bool TakeHead();
  void Refuse(std::string_view reply);
  /// Waits for one of the server's serving places (at once when one is free). False when
  /// the connection closed, its peer went, the server is ending, or the request's time
  /// passed (answered 503 when answerWhenLate).
  bool TakePlace(bool answerWhenLate);
  void LeavePlace();
  /// The request is answered without its body: the answer goes out, then the connection
  /// closes as after a refusal.
  void AnswerAtOnce();
  /// Calls ServerSwitch and sends the response; thenClose: the connection then closes as
  /// after a refusal, whatever the servlet chose.
  void Complete(bool thenClose);
  /// False when the response could not be sent whole (error, reader too slow, stop).
  bool RunSender();
  int Refill(int consumed);
  /// Response bytes queued and not yet in the send window, file stretches included.
  int64_t QueuedOutput();
  /// True when the queue's next bytes are a file's stretch (the send window is empty).
  bool FileAtFront();
  /// One send from the file stretch at the queue's front: bytes sent, -1 (errno), or 0 when
  /// the file ended before the stretch did.
  int SendFileAtFront();
  void SendServlet500();
  /// Sends all of data, waiting (bounded by the reader rule) while a send would block.
  bool SendWhole(std::string_view data, ReaderPace& pace);
  /// Waits for room to send; false once the reader rule ends the response or on a stop.
  bool WaitForReader(ReaderPace& pace);
  /// Drops the current request's body bytes the servlet did not take.
  void SkipUnreadBody();
  void StartRequestClock();
  /// The body's limit: the request's start plus kHeadTime plus the arrived bytes' share.
  void MoveBodyDeadline();
  void WaitForHead();
  bool PastDeadline() const;
  Variant PeerBytes();
  Variant HeadBytes();

  std::unique_ptr<CServletDriver> driver_;  // select thread only
  Bytes peer_;                              // select thread only: "address:port"
  std::shared_ptr<netvane::Dispatch> engine_;
  const std::string progId_;
  const int index_;
  CWebServer& server_;

  // Select thread only.
  int requestState_ = ReqWaitHeader;
  std::vector<char> sendWindow_;
  int64_t contentLength_ = 0;
  int64_t bodyToArrive_ = 0;  // body bytes of the current request not received yet
  bool chunked_ = false;
  bool servletMade_ = false;
  bool tls_ = false;                          // set before the thread starts
  Clock::TimePoint handshakeDeadline_{};      // set with tls_
  Clock::TimePoint requestStart_{};           // when the current request's first byte was queued
  std::optional<Clock::TimePoint> deadline_;  // the current request's (or linger's) limit

  // The file of this request's response (ResponseFile), closed when the next request's
  // head arrives and with the connection.
  std::mutex fileLock_;  // guards the three below
  std::string responsePath_;
  int responseFd_ = -1;
  int64_t responseSize_ = 0;
  void EndResponseFile();

  std::mutex inputLock_;  // guards input_, head_, bodyUnread_ and readPaused_
  CByteQueue input_;
  std::string head_;
  int64_t bodyUnread_ = 0;  // body bytes of the current request the servlet has not taken
  bool readPaused_ = false;

  // One stretch of the response as the servlet queued it: bytes, or length bytes of an
  // open file from offset, which a plain connection sends straight from the file.
  struct OutputPiece {
    CByteQueue bytes;  // when file < 0
    int file = -1;     // owned: closed once sent, or with the connection
    int64_t offset = 0;
    int64_t length = 0;
  };
  std::mutex outputLock_;  // guards output_, outputBytes_ and the chunked flag as Write reads it
  std::deque<OutputPiece> output_;
  int64_t outputBytes_ = 0;  // every byte queued in output_, file stretches included
  bool chunkedOutput_ = false;
  /// Under outputLock_: bytes at the queue's end, after any file stretch queued before.
  void AppendOutputLocked(const void* data, int count);

  std::atomic<int> idleTicks_{0};
  std::atomic<int> keepAliveTicks_{0};
  std::atomic<bool> closeNoticed_{false};
  std::atomic<int64_t> waitingForHead_{0};
};

}  // namespace netvane
