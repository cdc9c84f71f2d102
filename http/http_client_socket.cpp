#include "http/http_client_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "component/notify_codes.h"
#include "http/byte_array_value.h"
#include "http/http_client_table.h"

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

}  // namespace

void CHttpClientSocket::Setup(NotifyHandle notify, int index, CHttpClientTable* table,
                              int keepAliveTicks) {
  notify_ = notify;
  index_.store(index);
  table_.store(table);
  keepAliveTicks_.store(keepAliveTicks);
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
  std::lock_guard lock(releaseLock_);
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
  idleTicks_.store(0);
  {
    // A response or request cut short takes no descriptor any more. Only the select
    // thread, which writes and reads them, closes them here; from another thread they
    // wait for the object's end, so that a number closed under the select thread's
    // feet is never another file's by the time it writes.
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
  return CSelectSocket::Receive(buffer, length, flags);
}

int CHttpClientSocket::Send(const char* data, int length, int flags) {
  idleTicks_.store(0);
  return CSelectSocket::Send(data, length, flags);
}

void CHttpClientSocket::OnConnect(int error) {
  if (error == 0) {
    Post(NotifyClientConnected);
    SendRequest();
  } else {
    Post(NotifyClientConnectFailed);
  }
  CSelectSocket::OnConnect(error);
}

void CHttpClientSocket::OnConnectSignal() {
  // A kept-alive connection reused for the next request: as if it had just connected.
  ClearConnectSignal();
  Post(NotifyClientConnected);
  SendRequest();
}

void CHttpClientSocket::OnReceive(int error) {
  ReadAvailable();
  CSelectSocket::OnReceive(error);
}

void CHttpClientSocket::OnClose(int error) {
  if (error != 0) {
    Close();
  } else if (requestOutstanding_.load()) {
    FinishResponse();
    // The server has gone: a kept-alive slot must not be offered for reuse.
    if (keepAliveTicks_.load() > 0) Close();
  } else {
    // The server ended an idle kept-alive connection: its response was reported already.
    Close();
  }
  CSelectSocket::OnClose(error);
}

void CHttpClientSocket::OnTimer(int kind) {
  if (kind == IdleStalled) {
    Close();
    idleTicks_.store(0);
  } else if (kind == IdleTick) {
    const int keepAlive = keepAliveTicks_.load();
    const int limit = keepAlive > 0 ? keepAlive : kIdleLimitTicks;
    if (idleTicks_.fetch_add(1) + 1 >= limit) {
      Close();
      idleTicks_.store(0);
    }
  }
  CSelectSocket::OnTimer(kind);
}

// ---- Sending ----

void CHttpClientSocket::SendRequest() {
  requestOutstanding_.store(true);
  std::vector<char> window;
  window.reserve(kSendWindowBytes);
  int offset = 0;
  int total = RefillSendWindow(window, 0);
  int64_t stallStart = NowMs();
  while (offset < total) {
    const int n = Send(window.data() + offset, total - offset, 0);
    if (n > 0) {
      total = RefillSendWindow(window, offset + n);
      offset = 0;
      stallStart = NowMs();
      continue;
    }
    if (n < 0 && !WouldBlock(errno)) break;  // the rest of the request is dropped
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
    const int64_t waited = NowMs() - stallStart;
    if (waited >= kSendStallMs) return false;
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
    if (IsClosePending()) return 0;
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
      pollfd ready = {fd, POLLIN, 0};
      const int polled = ::poll(&ready, 1, kSendPollMs);
      if (polled < 0 && errno != EINTR) return 0;
      if (polled <= 0) continue;
      if (ready.revents & POLLNVAL) return 0;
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
    // A pipe whose writer is slow: wait for it, looking at the stop request now and then.
    pollfd ready = {fd, POLLIN, 0};
    ::poll(&ready, 1, kSendPollMs);
  }
}

// ---- Receiving ----

void CHttpClientSocket::ReadAvailable() {
  if (reader_.ResponseState() == CHttpResponseReader::RespComplete) return;
  const int sink = SinkFd();
  // Left in the socket: the select thread asks again shortly.
  if (sink < 0 && reader_.BodyQueued() >= kBodyQueueLimit) return;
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
    if (!WouldBlock(errno)) Close();
    return;
  }
  if (n == 0) {
    Close();
    return;
  }
  CHttpResponseReader::Outcome outcome;
  if (sink >= 0 && reader_.BodyPassesThrough()) {
    // Body bytes with nothing queued before them go from the receive buffer straight to
    // the descriptor: no copy through the reader's queues. Only the body's bytes: what
    // follows a framed body is kept aside.
    const int body = static_cast<int>(std::min<int64_t>(n, reader_.BodyRoom()));
    if (!WriteAllTo(sink, buffer, body)) {
      Close();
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
      // head over 64 KiB): the response fails as any lost connection does, closed without
      // ClientResponse. Body bytes already queued stay readable until the slot is reaped.
      Close();
      return;
    case CHttpResponseReader::Outcome::Data:
      if (sink < 0) {
        Post(NotifyClientData);
      } else if (!DrainBodyTo(sink)) {
        Close();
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
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || !WouldBlock(errno)) return false;
    // A pipe whose reader is slow: the socket is not read meanwhile, so the server is
    // held back by TCP and the engine's memory does not grow.
    {
      std::lock_guard lock(releaseLock_);
      if (abandoned_) return false;
    }
    const int64_t waited = NowMs() - stallStart;
    if (waited >= kSendStallMs) return false;
    pollfd ready = {fd, POLLOUT, 0};
    ::poll(&ready, 1, static_cast<int>(std::min<int64_t>(kSendPollMs, kSendStallMs - waited)));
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
      // Bytes the descriptor did not take are lost: the response failed, as a lost
      // connection's does.
      Close();
      return;
    }
  }
  // A server that sent more than its response framed is not spoken to again: the bytes
  // after the body are dropped with the connection.
  const bool excess = reader_.ExcessAfterBody();
  reader_.StartNextResponse();
  status_.store(200);
  requestOutstanding_.store(false);
  Post(NotifyClientResponse);
  if (excess && keepAliveTicks_.load() > 0) Close();
}

}  // namespace netvane
