// CHttpClientSocket: one HTTP client instance's connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "automation/variant.h"
#include "http/byte_queue.h"
#include "http/http_response_reader.h"
#include "loop/main_thread.h"
#include "net/select_socket.h"
#include "tls/tls_byte_stream.h"

namespace netvane {

class CHttpClientTable;

/// One client instance's connection: sends the request bytes its table queued, asks
/// the client for more body bytes whenever the send window runs short, reads the
/// response and queues its body for ReadData. Made, started and disposed of by
/// CHttpClientTable on the main thread; all protocol work runs on its select thread,
/// which reports each step as a notification to the engine. The main thread uses the
/// queue and getter operations; each queue has a lock of its own.
///
/// Every request the table hands it (an exchange, from Submit to its final event) ends
/// with exactly one final notification: 105 (ClientResponse) with status 200 for a
/// complete response or 201 for one that failed or was cancelled, or 5 (InstStatus 203)
/// for a request that never reached the site. Whoever ends the exchange first claims it
/// (exchangeOpen_); every later ending finds it claimed and posts nothing. Why it failed
/// is kept as a sentence (LastError) that any layer may set.
class CHttpClientSocket final : public CSelectSocket {
 public:
  /// Default deadlines: a connect (name resolution included) that has not completed
  /// after this long fails, as does an exchange that moves no byte for kIdleLimitTicks
  /// seconds (the keep-alive ticks instead, when the request gave any).
  static constexpr int kConnectLimitMs = 20000;
  /// Most unsent request bytes held in the send window.
  static constexpr int kSendWindowBytes = 8760;
  /// Longest wait for the engine to deliver ClientJIT (upload refill, body complete).
  static constexpr int kEngineWaitMs = 10000;
  /// Idle ticks after which a connection without keep-alive closes.
  static constexpr int kIdleLimitTicks = 30;
  /// A send that would block waits this long for the peer to take bytes before the
  /// rest of the request is dropped.
  static constexpr int kSendStallMs = 60000;
  /// Received body bytes held for a client that reads slower than the server sends;
  /// beyond this the connection leaves further bytes in the socket until ReadData
  /// has taken some, so the server is paced by TCP rather than by the engine's memory.
  static constexpr int kBodyQueueLimit = 16 << 20;
  /// Bytes moved at once between the socket and a descriptor that takes the body: no
  /// event depends on this size.
  static constexpr int kStreamBytes = 256 << 10;
  /// How long a TLS handshake may take, on the connection's clock, once connected.
  static constexpr std::chrono::seconds kHandshakeTime{30};

  /// What became of a descriptor handed to AttachBodySink or AttachBodySource.
  enum class Attach {
    Done,      ///< the connection owns it now
    Finished,  ///< too late: the response (or the request body) has ended already
    Taken,     ///< the exchange has a descriptor for it already
  };

  CHttpClientSocket() = default;
  ~CHttpClientSocket() override;

  // ---- Main thread, for the table ----

  /// Before the connection starts (before Create): the connection speaks TLS to `host`,
  /// verified with `context`, and counts as connected only once the handshake is done; a
  /// handshake that fails ends the request as a connect that failed, with the reason.
  void UseTls(std::shared_ptr<const TlsClientContext> context, const std::string& host);

  /// Before the connection starts, and again before each reuse. `host` and `port` name
  /// the site in the failure sentences.
  void Setup(NotifyHandle notify, int index, CHttpClientTable* table, int keepAliveTicks,
             const std::string& host, int port);
  /// Before each request, first: a request is now the connection's to end with one final
  /// notification. False when the connection has closed (a kept-alive one the server
  /// ended): it cannot carry the request.
  bool OpenExchange();
  /// The request's deadlines in milliseconds, 0 for the default: connect (name resolution
  /// included), no byte moved while an exchange is open, and the whole request from Submit
  /// (none by default). Any thread; the exchange in progress goes by them from now on.
  void SetLimits(int connectMs, int idleMs, int totalMs);
  /// Main thread, before Create: the connect starts now (its deadline counts from here).
  void NoteStart();
  /// Main thread, for a connection whose select thread never ran (or whose connect could
  /// not start): ends the exchange as a request that never reached the site, with
  /// `reason`. False when it had ended already. Takes no table lock.
  bool FailStart(const std::string& reason);
  /// Main thread: ends the exchange now, whatever its state, with the final notification
  /// of a failed response (LastError "cancelled"); the connection is closed and its
  /// descriptors with it. False, and nothing changed, when no exchange is open.
  bool Cancel();
  /// Any thread, any layer (the connect, the byte stream, the response reader): why the
  /// open exchange is failing, as a sentence a person can act on. The first one stays.
  void SetLastError(std::string sentence);
  /// Why the last exchange failed; "" after a complete one, and while one is open.
  std::string LastError() const;
  /// Main thread: the total deadline of a request still waiting for its start; why it has
  /// passed, or "".
  std::string TotalDeadlinePassed() const { return DueDeadline(false); }
  /// Before each request: empties the upload, receive and body queues (body bytes of an
  /// earlier response that the client did not read are dropped), lets go of the earlier
  /// exchange's descriptors and tells the response reader the request's method, on which
  /// it depends whether the response has a body. `bodyLength` is the request's
  /// Content-Length, -1 when it has none.
  void ResetBuffers(std::string_view method, int64_t bodyLength = -1);
  /// Has the select thread send the queued request over the open connection.
  void SendQueuedRequest() { SignalConnectEvent(SockEventConnect); }
  /// The table lets go: no more calls into it, and waits for the engine end at once.
  void Detach();

  /// Queues request bytes: the head (`body` false), then body bytes.
  int WriteUpload(const char* bytes, int length, bool body = true);
  /// From now on the response body goes to `fd`, bytes already queued first, written on
  /// the connection's thread; no ClientJIT read event is asked for. On Done the connection
  /// owns fd and closes it when the response ends, before it reports the response.
  /// `socket`: fd is a socket, used without blocking per call; any other descriptor is a
  /// regular file or one that does not block (see OpenBodyDescriptor).
  Attach AttachBodySink(int fd, bool socket);
  /// From now on the request body is read from `fd` until Content-Length is met or fd
  /// ends, after the bytes already queued; no ClientJIT write event is asked for. On Done
  /// the connection owns fd and closes it when the request has been sent.
  Attach AttachBodySource(int fd, bool socket);
  bool HasBodySink();
  bool HasBodySource();
  int ReadBody(char* buffer, int maximum);
  std::string HeaderText() const { return reader_.HeaderText(); }
  /// The head as a byte-array value; the int32 0 when the array cannot be made.
  Variant HeaderBytes() const;
  /// The response's size for ClientResponse: its Content-Length (or decoded chunked size);
  /// for a failed one the body bytes that arrived.
  int64_t BodySize() const {
    return failed_.load() ? reader_.BodyReceived() : reader_.ContentLength();
  }
  int ResponseStatus() const { return status_.load(); }
  void ReleaseUploadWait() { Release(uploadReleased_); }
  void ReleaseCompleteWait() { Release(completeReleased_); }

  // ---- Overrides (select thread, Close from any thread) ----

  void Close() override;
  int Receive(char* buffer, int length, int flags = 0) override;
  int Send(const char* data, int length, int flags = 0) override;
  void OnReceive(int error) override;
  void OnClose(int error) override;
  void OnConnect(int error) override;
  void OnTimer(int kind) override;
  /// Resolves the host once, noting a name that is not found or a connect that fails at
  /// once as the reason of the OnConnect(-1) that follows.
  bool Connect(const char* host, int port) override;

 protected:
  void OnConnectSignal() override;
  bool OnThreadStart() override;
  void OnThreadEnd() override;

 private:
  void Post(int code);
  /// Select thread, once connected: the TLS handshake; false (LastError set) when it failed.
  bool SecureConnection();
  /// Ends the open exchange as failed (first reason stays): its descriptors closed, the
  /// connection closed (never reused), then its final notification. Select or connect
  /// thread. With no exchange open it only closes.
  void Fail(const std::string& reason);
  /// The server closed in order: the end of a body framed by the close, the failure of
  /// any other response, the end of an idle kept-alive connection.
  void PeerClosed();
  /// Closes the connection without ending an exchange: the slot is told (it is never
  /// reused), waits end, the select thread stops.
  void CloseConnection();
  /// The earliest deadline of the open exchange, for the select thread's poll.
  void ArmDeadline();
  /// Why a deadline of the open exchange has passed ("" when none has); the idle one only
  /// with `idle`.
  std::string DueDeadline(bool idle) const;
  int64_t ClockNs() const;
  int IdleLimitMs() const;
  std::string ConnectFailure(int error) const;
  std::string ReceiveFailure(int error) const;
  void SendRequest();
  int RefillSendWindow(std::vector<char>& window, int sent);
  bool WaitForPeer(int64_t& stallStart);
  void ReadAvailable();
  void FinishResponse();
  /// Select thread: the body bytes queued into fd; false when fd failed or took nothing
  /// for kSendStallMs.
  bool DrainBodyTo(int fd);
  bool WriteAllTo(int fd, const char* data, int length);
  /// Select thread: up to `room` request-body bytes from the source descriptor into `to`;
  /// 0 once it has ended (or Content-Length is met).
  int ReadSource(int fd, char* to, int room);
  int SinkFd();
  int SourceFd();
  /// Closes the exchange's descriptors; releaseLock_ held (or the object ending).
  void CloseBodyDescriptors();
  void Release(bool& flag);
  void ClearRelease(bool& flag);
  void WaitRelease(const bool& flag);
  CHttpClientTable* Table() const { return table_.load(); }

  NotifyHandle notify_;
  std::atomic<int> index_{0};
  std::atomic<CHttpClientTable*> table_{nullptr};
  std::atomic<int> keepAliveTicks_{0};
  std::atomic<int> idleTicks_{0};
  std::atomic<int> status_{201};

  // The exchange (see the class comment).
  std::atomic<bool> exchangeOpen_{false};
  std::atomic<bool> connected_{false};  // the site was reached (connected, or reused)
  std::atomic<bool> failed_{false};     // the last exchange ended without a complete response
  mutable std::mutex errorLock_;
  std::string lastError_;  // guarded by errorLock_
  std::string site_;       // "host:port", written before the connection starts or is reused
  std::atomic<int> connectLimitMs_{0};
  std::atomic<int> idleLimitMs_{0};
  std::atomic<int> totalLimitMs_{0};
  // Times on the connection's clock, in nanoseconds (a test's clock starts at 0).
  static constexpr int64_t kNotYet = INT64_MIN;
  std::atomic<int64_t> submittedNs_{0};
  std::atomic<int64_t> connectStartNs_{kNotYet};
  std::atomic<int64_t> lastIoNs_{kNotYet};

  // The two rendezvous with the engine; set means released.
  std::mutex releaseLock_;
  std::condition_variable releaseCv_;
  bool uploadReleased_ = true;    // guarded by releaseLock_
  bool completeReleased_ = true;  // guarded by releaseLock_
  bool abandoned_ = false;        // guarded by releaseLock_: closed or let go; waits end at once
  bool threadLive_ = false;       // guarded by releaseLock_: the select thread is in its run
  bool finalPending_ = false;     // guarded by releaseLock_: a cancel left its final to it
  // The exchange's descriptors (guarded by releaseLock_): where the response body goes
  // and where the request body comes from, -1 for the queues and their events.
  int sinkFd_ = -1;
  int sourceFd_ = -1;
  bool sinkSocket_ = false;
  bool sourceSocket_ = false;
  bool sourceMayBlock_ = false;  // read only after poll says it has bytes
  bool responseEnded_ = false;   // no sink may be attached any more
  bool requestSent_ = false;     // no source may be attached any more
  int64_t bodyLeft_ = -1;        // request-body bytes still to queue; -1: unknown
  std::vector<char> streamIn_;   // select thread: receive and copy buffers of a sink
  std::vector<char> streamOut_;

  TlsByteStream* tls_ = nullptr;  // owned by the socket; null for plain HTTP

  std::mutex uploadLock_;
  CByteQueue upload_;
  CHttpResponseReader reader_;
};

}  // namespace netvane
