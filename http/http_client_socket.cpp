#include "http/http_client_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "component/notify_codes.h"
#include "http/byte_array_value.h"
#include "http/http_client_table.h"
#include "net/socket_descriptor.h"

namespace netvane {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool WouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

// A stalled send looks at the stop request this often while it waits for room.
constexpr int kSendPollMs = 200;

constexpr int64_t kNsPerMs = 1'000'000;

// A limit in milliseconds as a person reads it: "30 s", "0.5 s".
std::string Seconds(int ms) {
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

}  // namespace

void CHttpClientSocket::Setup(NotifyHandle notify, int index, CHttpClientTable* table,
                              int keepAliveTicks, const std::string& host, int port) {
  notify_ = notify;
  index_.store(index);
  table_.store(table);
  keepAliveTicks_.store(keepAliveTicks);
  site_ = host + ":" + std::to_string(port);
}

bool CHttpClientSocket::OpenExchange() {
  std::lock_guard lock(releaseLock_);
  if (abandoned_) return false;
  status_.store(201);
  failed_.store(false);
  {
    std::lock_guard errors(errorLock_);
    lastError_.clear();
  }
  submittedNs_.store(ClockNs());
  idleTicks_.store(0);
  exchangeOpen_.store(true);
  return true;
}

void CHttpClientSocket::SetLimits(int connectMs, int idleMs, int totalMs) {
  connectLimitMs_.store(std::max(connectMs, 0));
  idleLimitMs_.store(std::max(idleMs, 0));
  totalLimitMs_.store(std::max(totalMs, 0));
  ArmDeadline();
}

void CHttpClientSocket::NoteStart() {
  connectStartNs_.store(ClockNs());
  ArmDeadline();
}

int64_t CHttpClientSocket::ClockNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(ClockNow().time_since_epoch())
      .count();
}

int CHttpClientSocket::IdleLimitMs() const {
  if (const int set = idleLimitMs_.load(); set > 0) return set;
  const int keepAlive = keepAliveTicks_.load();
  return 1000 * (keepAlive > 0 ? keepAlive : kIdleLimitTicks);
}

void CHttpClientSocket::ArmDeadline() {
  if (!exchangeOpen_.load()) {
    ClearDeadline();
    return;
  }
  int64_t due = INT64_MAX;
  if (const int total = totalLimitMs_.load(); total > 0)
    due = submittedNs_.load() + total * kNsPerMs;
  if (!connected_.load()) {
    const int64_t started = connectStartNs_.load();
    const int limit = connectLimitMs_.load() > 0 ? connectLimitMs_.load() : kConnectLimitMs;
    if (started != kNotYet) due = std::min(due, started + limit * kNsPerMs);
  } else if (const int64_t last = lastIoNs_.load(); last != kNotYet) {
    due = std::min(due, last + IdleLimitMs() * kNsPerMs);
  }
  if (due == INT64_MAX) {
    ClearDeadline();
  } else {
    SetDeadline(Clock::TimePoint(std::chrono::nanoseconds(due)));
  }
}

std::string CHttpClientSocket::DueDeadline(bool idle) const {
  if (!exchangeOpen_.load()) return {};
  const int64_t now = ClockNs();
  if (const int total = totalLimitMs_.load();
      total > 0 && now >= submittedNs_.load() + total * kNsPerMs) {
    return "the request took longer than " + Seconds(total);
  }
  if (!connected_.load()) {
    const int64_t started = connectStartNs_.load();
    const int limit = connectLimitMs_.load() > 0 ? connectLimitMs_.load() : kConnectLimitMs;
    if (started != kNotYet && now >= started + limit * kNsPerMs)
      return "no answer from " + site_ + " within " + Seconds(limit);
  } else if (const int64_t last = lastIoNs_.load();
             idle && last != kNotYet && now >= last + IdleLimitMs() * kNsPerMs) {
    return "no data for " + Seconds(IdleLimitMs());
  }
  return {};
}

void CHttpClientSocket::SetLastError(std::string sentence) {
  std::lock_guard lock(errorLock_);
  if (exchangeOpen_.load() && lastError_.empty()) lastError_ = std::move(sentence);
}

std::string CHttpClientSocket::LastError() const {
  if (exchangeOpen_.load()) return {};
  std::lock_guard lock(errorLock_);
  return lastError_;
}

std::string CHttpClientSocket::ConnectFailure(int error) const {
  switch (error) {
    case ECONNREFUSED:
      return "connection refused by " + site_;
    case ETIMEDOUT:
      return "no answer from " + site_;
    case ENETUNREACH:
    case EHOSTUNREACH:
      return site_ + " cannot be reached: " + std::strerror(error);
    default:
      return "connecting to " + site_ + " failed" +
             (error > 0 ? std::string(": ") + std::strerror(error) : std::string());
  }
}

std::string CHttpClientSocket::ReceiveFailure(int error) const {
  // -1: the select thread saw the connection fail without its error (a reset, as a rule).
  if (error == ECONNRESET || error == -1)
    return "the connection to " + site_ + " was reset " + reader_.Progress();
  return "the connection to " + site_ + " failed (" + std::strerror(error) + ") " +
         reader_.Progress();
}

void CHttpClientSocket::UseTls(std::shared_ptr<const TlsClientContext> context,
                               const std::string& host) {
  std::unique_ptr<TlsByteStream> stream =
      TlsByteStream::Client(Descriptor(), std::move(context), host);
  tls_ = stream.get();
  SetByteStream(std::move(stream));
}

bool CHttpClientSocket::SecureConnection() {
  switch (RunHandshake(ClockNow() + kHandshakeTime)) {
    case Handshake::Done:
      return true;
    case Handshake::Failed:
      SetLastError(tls_->FailureReason());
      return false;
    case Handshake::TimedOut:
      SetLastError("handshake failed: no answer from " + site_ + " within " +
                   std::to_string(kHandshakeTime.count()) + " s");
      return false;
    case Handshake::Stopped:
      SetLastError("handshake failed: the connection was closed");
      return false;
  }
  return false;
}

bool CHttpClientSocket::FailStart(const std::string& reason) {
  SetLastError(reason);
  if (!exchangeOpen_.exchange(false)) return false;
  failed_.store(true);
  {
    std::lock_guard lock(releaseLock_);
    if (!threadLive_) CloseBodyDescriptors();  // otherwise the select thread's end does
    responseEnded_ = true;
    requestSent_ = true;
    abandoned_ = true;
    releaseCv_.notify_all();
  }
  ClearDeadline();
  CSelectSocket::Close();  // the socket, if any, and the select thread: no slot is told
  Post(NotifyClientConnectFailed);
  return true;
}

bool CHttpClientSocket::Cancel() {
  if (!exchangeOpen_.exchange(false)) return false;
  {
    std::lock_guard lock(errorLock_);
    lastError_ = "cancelled";
  }
  failed_.store(true);
  reader_.KeepPartialHead();
  bool postNow = false;
  {
    // A running select thread may be writing to a descriptor: it closes them, then posts
    // the final notification, as it leaves its run. Without one, both happen here.
    std::lock_guard lock(releaseLock_);
    if (threadLive_) {
      finalPending_ = true;
    } else {
      CloseBodyDescriptors();
      postNow = true;
    }
  }
  ClearDeadline();
  CloseConnection();
  if (postNow) Post(NotifyClientResponse);
  return true;
}

void CHttpClientSocket::Fail(const std::string& reason) {
  SetLastError(reason);
  if (!exchangeOpen_.exchange(false)) {
    CloseConnection();
    return;
  }
  failed_.store(true);
  reader_.KeepPartialHead();
  if (OnSelectThread()) {
    // Every body byte that arrived is in the descriptor already; its reader sees the end
    // before the event.
    std::lock_guard lock(releaseLock_);
    CloseBodyDescriptors();
  }
  const bool reached = connected_.load();
  // The slot learns first that the connection is gone: by the time the engine has fired
  // the final event and made the slot idle, it is never offered for reuse.
  CloseConnection();
  Post(reached ? NotifyClientResponse : NotifyClientConnectFailed);
}

bool CHttpClientSocket::OnThreadStart() {
  std::lock_guard lock(releaseLock_);
  threadLive_ = true;
  return true;
}

void CHttpClientSocket::OnThreadEnd() {
  bool pending = false;
  {
    std::lock_guard lock(releaseLock_);
    threadLive_ = false;
    pending = finalPending_;
    finalPending_ = false;
    CloseBodyDescriptors();
  }
  if (pending) {
    Post(NotifyClientResponse);  // a cancel's, with the descriptors closed
  } else if (exchangeOpen_.load() && connected_.load()) {
    Fail("the connection to " + site_ + " was lost " + reader_.Progress());
  }
}

void CHttpClientSocket::ResetBuffers(std::string_view method, int64_t bodyLength) {
  {
    std::lock_guard lock(uploadLock_);
    upload_.Clear();
  }
  {
    std::lock_guard lock(releaseLock_);
    CloseBodyDescriptors();
    responseEnded_ = false;
    requestSent_ = false;
    bodyLeft_ = bodyLength;
  }
  reader_.StartExchange(method);
}

void CHttpClientSocket::Detach() {
  table_.store(nullptr);
  exchangeOpen_.store(false);  // the engine hears nothing more of this connection
  std::lock_guard lock(releaseLock_);
  finalPending_ = false;
  abandoned_ = true;
  releaseCv_.notify_all();
}

int CHttpClientSocket::WriteUpload(const char* bytes, int length, bool body) {
  if (length <= 0) return 0;
  if (body) {
    std::lock_guard lock(releaseLock_);
    if (bodyLeft_ >= 0) bodyLeft_ = std::max<int64_t>(0, bodyLeft_ - length);
  }
  std::lock_guard lock(uploadLock_);
  upload_.Append(bytes, 1, length);
  return length;
}

CHttpClientSocket::Attach CHttpClientSocket::AttachBodySink(int fd, bool socket) {
  std::lock_guard lock(releaseLock_);
  if (responseEnded_ || abandoned_) return Attach::Finished;
  if (sinkFd_ >= 0) return Attach::Taken;
  sinkFd_ = fd;
  sinkSocket_ = socket;
  return Attach::Done;
}

CHttpClientSocket::Attach CHttpClientSocket::AttachBodySource(int fd, bool socket) {
  std::lock_guard lock(releaseLock_);
  if (requestSent_ || abandoned_) return Attach::Finished;
  if (sourceFd_ >= 0) return Attach::Taken;
  sourceFd_ = fd;
  sourceSocket_ = socket;
  // A regular file never makes a read wait, and the engine's own pipe end is
  // non-blocking; anything else (a terminal, a device) may block in read.
  struct stat info {};
  sourceMayBlock_ =
      !socket && (::fstat(fd, &info) != 0 || (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode)));
  // A refill waiting for the client's ClientJIT goes on with the descriptor at once.
  releaseCv_.notify_all();
  return Attach::Done;
}

bool CHttpClientSocket::HasBodySink() {
  return SinkFd() >= 0;
}

CHttpClientSocket::~CHttpClientSocket() {
  CloseBodyDescriptors();
}

void CHttpClientSocket::CloseBodyDescriptors() {
  for (int* fd : {&sinkFd_, &sourceFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

bool CHttpClientSocket::HasBodySource() {
  return SourceFd() >= 0;
}

int CHttpClientSocket::SinkFd() {
  std::lock_guard lock(releaseLock_);
  return sinkFd_;
}

int CHttpClientSocket::SourceFd() {
  std::lock_guard lock(releaseLock_);
  return sourceFd_;
}

int CHttpClientSocket::ReadBody(char* buffer, int maximum) {
  return reader_.TakeBody(buffer, maximum);
}

Variant CHttpClientSocket::HeaderBytes() const {
  const std::string head = reader_.HeaderText();
  Variant value;
  if (!ToByteArrayValue(value, head.data(), head.size())) return Variant(int32_t{0});
  return value;
}

void CHttpClientSocket::Post(int code) {
  PostNotify(notify_, code, index_.load());
}

// ---- The engine rendezvous ----

void CHttpClientSocket::Release(bool& flag) {
  std::lock_guard lock(releaseLock_);
  flag = true;
  releaseCv_.notify_all();
}

void CHttpClientSocket::ClearRelease(bool& flag) {
  std::lock_guard lock(releaseLock_);
  flag = false;
}

void CHttpClientSocket::WaitRelease(const bool& flag) {
  // An engine that does not answer in time lets the connection go on as if released.
  std::unique_lock lock(releaseLock_);
  releaseCv_.wait_for(lock, std::chrono::milliseconds(kEngineWaitMs), [&] {
    return flag || abandoned_ || (&flag == &uploadReleased_ && sourceFd_ >= 0);
  });
}

// ---- Overrides ----

void CHttpClientSocket::Close() {
  // A connected exchange closed from outside fails as a lost connection. Before the
  // connect, the connect's own outcome (OnConnect) names the reason.
  if (exchangeOpen_.load() && connected_.load()) {
    Fail("the connection to " + site_ + " was closed " + reader_.Progress());
    return;
  }
  CloseConnection();
}

void CHttpClientSocket::CloseConnection() {
  idleTicks_.store(0);
  {
    // A response or request cut short takes no descriptor any more. Only the select
    // thread, which writes and reads them, closes them here; from another thread they
    // wait until the select thread leaves its run (OnThreadEnd), so that a number closed
    // under its feet is never another file's by the time it writes.
    std::lock_guard lock(releaseLock_);
    if (OnSelectThread()) CloseBodyDescriptors();
    responseEnded_ = true;
    requestSent_ = true;
  }
  if (CHttpClientTable* table = Table()) table->MarkClosed(index_.load(), this);
  {
    // A closing connection has nothing left to wait for.
    std::lock_guard lock(releaseLock_);
    abandoned_ = true;
    releaseCv_.notify_all();
  }
  CSelectSocket::Close();
}

int CHttpClientSocket::Receive(char* buffer, int length, int flags) {
  idleTicks_.store(0);
  lastIoNs_.store(ClockNs());
  return CSelectSocket::Receive(buffer, length, flags);
}

int CHttpClientSocket::Send(const char* data, int length, int flags) {
  idleTicks_.store(0);
  lastIoNs_.store(ClockNs());
  return CSelectSocket::Send(data, length, flags);
}

bool CHttpClientSocket::Connect(const char* host, int port) {
  // Resolved here once, so that an unknown name is told apart from a refused connect.
  const uint32_t address = Resolve(host);
  if (address == INADDR_NONE) {
    SetLastError(std::string("host name not found: ") + (host != nullptr ? host : ""));
    return false;
  }
  in_addr numeric{};
  numeric.s_addr = address;
  if (CSelectSocket::Connect(DottedIPv4(numeric).c_str(), port)) return true;
  SetLastError(ConnectFailure(errno));
  return false;
}

void CHttpClientSocket::OnConnect(int error) {
  if (error == 0 && tls_ != nullptr && !SecureConnection()) {
    // A peer that is not the one asked for is no connection: nothing is sent to it, and
    // the request ends as one that never reached the site (InstStatus 203).
    Fail({});  // the handshake's reason stays
  } else if (error == 0) {
    connected_.store(true);
    lastIoNs_.store(ClockNs());
    // A request cancelled while it connected hears nothing more.
    if (exchangeOpen_.load()) {
      ArmDeadline();
      Post(NotifyClientConnected);
      SendRequest();
    }
  } else {
    Fail(ConnectFailure(error));
  }
  CSelectSocket::OnConnect(error);
}

void CHttpClientSocket::OnConnectSignal() {
  // A kept-alive connection reused for the next request: as if it had just connected.
  ClearConnectSignal();
  if (!exchangeOpen_.load()) return;
  lastIoNs_.store(ClockNs());
  ArmDeadline();
  Post(NotifyClientConnected);
  SendRequest();
}

void CHttpClientSocket::OnReceive(int error) {
  ReadAvailable();
  CSelectSocket::OnReceive(error);
}

void CHttpClientSocket::OnClose(int error) {
  if (error == 0) {
    PeerClosed();
  } else {
    Fail(ReceiveFailure(error));
  }
  CSelectSocket::OnClose(error);
}

void CHttpClientSocket::PeerClosed() {
  if (!exchangeOpen_.load()) {
    // The server ended an idle kept-alive connection: its response was reported already.
    CloseConnection();
    return;
  }
  if (reader_.BodyEndsWithClose()) {
    FinishResponse();
    // The server has gone: a kept-alive slot must not be offered for reuse.
    if (keepAliveTicks_.load() > 0) CloseConnection();
    return;
  }
  // A body framed by its length or by chunks ends only when it is whole: a close before
  // that cuts it short.
  Fail("the server closed " + reader_.Progress());
}

void CHttpClientSocket::OnTimer(int kind) {
  if (kind == IdleDeadline) {
    const std::string due = DueDeadline(true);
    if (!due.empty()) {
      Fail(due);
    } else {
      ArmDeadline();  // bytes moved since it was set: the idle deadline lies later
    }
  } else if (kind == IdleStalled) {
    // Before the connect has completed its own deadline decides.
    if (connected_.load()) {
      if (exchangeOpen_.load()) {
        Fail("the server took no request bytes for 20 s");
      } else {
        CloseConnection();
      }
    }
  } else if (kind == IdleTick && !exchangeOpen_.load()) {
    // A kept-alive connection waiting for its next request closes after its idle ticks;
    // an open exchange goes by its idle deadline instead.
    const int keepAlive = keepAliveTicks_.load();
    const int limit = keepAlive > 0 ? keepAlive : kIdleLimitTicks;
    if (idleTicks_.fetch_add(1) + 1 >= limit) {
      CloseConnection();
      idleTicks_.store(0);
    }
  }
  CSelectSocket::OnTimer(kind);
}

// ---- Sending ----

void CHttpClientSocket::SendRequest() {
  std::vector<char> window;
  window.reserve(kSendWindowBytes);
  int offset = 0;
  int total = RefillSendWindow(window, 0);
  int64_t stallStart = NowMs();
  while (offset < total) {
    // A cancel or a stop ends the request between two sends.
    if (IsStopRequested() || !exchangeOpen_.load()) break;
    const int n = Send(window.data() + offset, total - offset, 0);
    if (n > 0) {
      total = RefillSendWindow(window, offset + n);
      offset = 0;
      stallStart = NowMs();
      continue;
    }
    if (n < 0 && !WouldBlock(errno)) {
      // The rest of the request is dropped; the server may still have answered.
      SetLastError("sending the request to " + site_ + " failed: " + std::strerror(errno));
      break;
    }
    if (!WaitForPeer(stallStart)) break;
  }
  {
    std::lock_guard lock(releaseLock_);
    if (sourceFd_ >= 0) ::close(sourceFd_);
    sourceFd_ = -1;
    requestSent_ = true;
  }
  reader_.StartNextResponse();
}

// Waits for room in the socket's send buffer; false once the peer has taken nothing for
// kSendStallMs or the connection is closing.
bool CHttpClientSocket::WaitForPeer(int64_t& stallStart) {
  for (;;) {
    if (IsClosePending()) return false;
    {
      std::lock_guard lock(releaseLock_);
      if (abandoned_) return false;
    }
    // A deadline that passes meanwhile ends the exchange once the loop runs again.
    if (!DueDeadline(true).empty()) return false;
    const int64_t waited = NowMs() - stallStart;
    if (waited >= kSendStallMs) {
      SetLastError("the server took no request bytes for " + Seconds(kSendStallMs));
      return false;
    }
    if (WaitWritable(static_cast<int>(std::min<int64_t>(kSendPollMs, kSendStallMs - waited)))) {
      return true;
    }
    if (Socket() < 0) return false;
  }
}

int CHttpClientSocket::RefillSendWindow(std::vector<char>& window, int sent) {
  window.erase(window.begin(), window.begin() + std::min<size_t>(sent, window.size()));
  const int pending = static_cast<int>(window.size());
  int source = SourceFd();
  const int room = std::max(0, (source >= 0 ? kStreamBytes : kSendWindowBytes) - pending);
  int queued = 0;
  {
    std::lock_guard lock(uploadLock_);
    queued = static_cast<int>(std::min<int64_t>(upload_.Size(), kSendWindowBytes));
  }
  if (source < 0 && queued < room) {
    ClearRelease(uploadReleased_);
    Post(NotifyClientWantsData);
    WaitRelease(uploadReleased_);
    source = SourceFd();
  }
  if (source >= 0) {
    // What the client queued goes first, then the descriptor's bytes.
    const int wide = std::max(0, kStreamBytes - pending);
    window.resize(static_cast<size_t>(pending + wide));
    int taken = 0;
    {
      std::lock_guard lock(uploadLock_);
      taken = static_cast<int>(upload_.Take(window.data() + pending, 1, wide));
    }
    if (taken < wide) taken += ReadSource(source, window.data() + pending + taken, wide - taken);
    window.resize(static_cast<size_t>(pending + taken));
    return static_cast<int>(window.size());
  }
  if (room > 0) {
    std::lock_guard lock(uploadLock_);
    if (!upload_.IsEmpty()) {
      window.resize(static_cast<size_t>(pending + room));
      const auto taken = static_cast<int>(upload_.Take(window.data() + pending, 1, room));
      window.resize(static_cast<size_t>(pending + taken));
    }
  }
  return static_cast<int>(window.size());
}

int CHttpClientSocket::ReadSource(int fd, char* to, int room) {
  int64_t left = 0;
  {
    std::lock_guard lock(releaseLock_);
    left = bodyLeft_;
  }
  if (left == 0 || room <= 0) return 0;
  const size_t want =
      static_cast<size_t>(left > 0 ? std::min<int64_t>(left, room) : static_cast<int64_t>(room));
  for (;;) {
    {
      std::lock_guard lock(releaseLock_);
      if (abandoned_ || sourceFd_ != fd) return 0;
    }
    if (IsStopRequested()) return 0;
    if (const std::string due = DueDeadline(false); !due.empty()) {
      SetLastError(due);
      return 0;
    }
    bool socket = false;
    bool mayBlock = false;
    {
      std::lock_guard lock(releaseLock_);
      socket = sourceSocket_;
      mayBlock = sourceMayBlock_;
    }
    if (mayBlock) {
      // A descriptor that may block (a terminal, a device) is read only once it has
      // something, so that every wait stays in poll and sees the stop.
      if (!WaitDescriptor(fd, POLLIN, kSendPollMs)) continue;
    }
    const ssize_t n = socket ? ::recv(fd, to, want, MSG_DONTWAIT) : ::read(fd, to, want);
    if (n > 0) {
      std::lock_guard lock(releaseLock_);
      if (bodyLeft_ > 0) bodyLeft_ -= n;
      return static_cast<int>(n);
    }
    if (n == 0) return 0;  // the descriptor has ended: so has the request body
    if (errno == EINTR) continue;
    if (!WouldBlock(errno)) return 0;
    // A pipe whose writer is slow: wait for it; a stop ends the wait at once.
    WaitDescriptor(fd, POLLIN, kSendPollMs);
  }
}

// ---- Receiving ----

void CHttpClientSocket::ReadAvailable() {
  if (reader_.ResponseState() == CHttpResponseReader::RespComplete) return;
  const int sink = SinkFd();
  // Left in the socket: the select thread asks again shortly. The engine, not the server,
  // holds the bytes back, so this counts as traffic for the idle deadline.
  if (sink < 0 && reader_.BodyQueued() >= kBodyQueueLimit) {
    lastIoNs_.store(ClockNs());
    return;
  }
  // One receive per ClientJIT for the client that reads with ReadData; wider slices for a
  // descriptor, which no event depends on.
  char slice[CHttpResponseReader::kSliceBytes];
  char* buffer = slice;
  int capacity = static_cast<int>(sizeof slice);
  if (sink >= 0) {
    streamIn_.resize(kStreamBytes);
    buffer = streamIn_.data();
    capacity = kStreamBytes;
  }
  const int n = Receive(buffer, capacity, 0);
  if (n < 0) {
    if (!WouldBlock(errno)) Fail(ReceiveFailure(errno));
    return;
  }
  if (n == 0) {
    PeerClosed();
    return;
  }
  CHttpResponseReader::Outcome outcome;
  if (sink >= 0 && reader_.BodyPassesThrough()) {
    // Body bytes with nothing queued before them go from the receive buffer straight to
    // the descriptor: no copy through the reader's queues. Only the body's bytes: what
    // follows a framed body is kept aside.
    const int body = static_cast<int>(std::min<int64_t>(n, reader_.BodyRoom()));
    if (!WriteAllTo(sink, buffer, body)) {
      Fail("the body's descriptor failed " + reader_.Progress());
      return;
    }
    outcome = reader_.PassedThrough(body);
    if (body < n) reader_.KeepExcess(buffer + body, n - body);
  } else {
    outcome = reader_.Feed(buffer, n);
  }
  switch (outcome) {
    case CHttpResponseReader::Outcome::NoHead:
      return;
    case CHttpResponseReader::Outcome::Error:
      // Broken framing (a malformed chunk line or trailer, an invalid Content-Length, a
      // head over 64 KiB): the response fails and the connection is closed. Body bytes
      // already queued stay readable until the slot is reaped.
      Fail(reader_.FaultText());
      return;
    case CHttpResponseReader::Outcome::Data:
      if (sink < 0) {
        Post(NotifyClientData);
      } else if (!DrainBodyTo(sink)) {
        Fail("the body's descriptor failed " + reader_.Progress());
      }
      return;
    case CHttpResponseReader::Outcome::Complete:
      if (sink < 0) {
        ClearRelease(completeReleased_);
        Post(NotifyClientComplete);
      }
      FinishResponse();
      return;
  }
}

bool CHttpClientSocket::DrainBodyTo(int fd) {
  streamOut_.resize(kStreamBytes);
  for (;;) {
    const int n = reader_.TakeBody(streamOut_.data(), kStreamBytes);
    if (n <= 0) return true;
    if (!WriteAllTo(fd, streamOut_.data(), n)) return false;
  }
}

bool CHttpClientSocket::WriteAllTo(int fd, const char* data, int length) {
  bool socket = false;
  {
    std::lock_guard lock(releaseLock_);
    socket = sinkSocket_;
  }
  int64_t stallStart = NowMs();
  while (length > 0) {
    const auto size = static_cast<size_t>(length);
    const ssize_t n =
        socket ? ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(fd, data, size);
    if (n > 0) {
      data += n;
      length -= static_cast<int>(n);
      stallStart = NowMs();
      lastIoNs_.store(ClockNs());  // the server waited for the descriptor, not the other way
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || !WouldBlock(errno)) {
      SetLastError(std::string("writing the body to its descriptor failed: ") +
                   (n == 0 ? "it took nothing" : std::strerror(errno)));
      return false;
    }
    // A pipe whose reader is slow: the socket is not read meanwhile, so the server is
    // held back by TCP and the engine's memory does not grow.
    {
      std::lock_guard lock(releaseLock_);
      if (abandoned_) return false;
    }
    if (IsStopRequested()) return false;
    if (const std::string due = DueDeadline(false); !due.empty()) {
      SetLastError(due);
      return false;
    }
    const int64_t waited = NowMs() - stallStart;
    if (waited >= kSendStallMs) {
      SetLastError("the body's descriptor took nothing for " + Seconds(kSendStallMs));
      return false;
    }
    WaitDescriptor(fd, POLLOUT,
                   static_cast<int>(std::min<int64_t>(kSendPollMs, kSendStallMs - waited)));
  }
  return true;
}

void CHttpClientSocket::FinishResponse() {
  // Without keep-alive the socket goes now, but the slot stays taken until the engine
  // has delivered ClientResponse (MarkIdle), so the base Close and not the override.
  if (keepAliveTicks_.load() <= 0) CSelectSocket::Close();
  WaitRelease(completeReleased_);
  // The body's descriptor has every byte, and is closed, before the response is reported;
  // none can be attached from here on.
  int sink = -1;
  {
    std::lock_guard lock(releaseLock_);
    sink = sinkFd_;
    sinkFd_ = -1;
    responseEnded_ = true;
  }
  if (sink >= 0) {
    const bool written = DrainBodyTo(sink);
    ::close(sink);
    if (!written) {
      // Bytes the descriptor did not take are lost: the response failed.
      Fail("the body's descriptor failed " + reader_.Progress());
      return;
    }
  }
  // A server that sent more than its response framed is not spoken to again: the bytes
  // after the body are dropped with the connection.
  const bool excess = reader_.ExcessAfterBody();
  reader_.StartNextResponse();
  // Cancelled meanwhile: the cancel's final notification is on its way instead.
  if (!exchangeOpen_.exchange(false)) return;
  {
    std::lock_guard lock(errorLock_);
    lastError_.clear();  // notes of the way (a send cut short) do not outlive a response
  }
  ClearDeadline();
  status_.store(200);
  Post(NotifyClientResponse);
  if (excess && keepAliveTicks_.load() > 0) CloseConnection();
}

}  // namespace netvane
