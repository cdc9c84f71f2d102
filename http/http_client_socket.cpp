#include "http/http_client_socket.h"

#include <poll.h>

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

void CHttpClientSocket::ResetBuffers(std::string_view method) {
  {
    std::lock_guard lock(uploadLock_);
    upload_.Clear();
  }
  reader_.StartExchange(method);
}

void CHttpClientSocket::Detach() {
  table_.store(nullptr);
  std::lock_guard lock(releaseLock_);
  abandoned_ = true;
  releaseCv_.notify_all();
}

int CHttpClientSocket::WriteUpload(const char* bytes, int length) {
  if (length <= 0) return 0;
  std::lock_guard lock(uploadLock_);
  upload_.Append(bytes, 1, length);
  return length;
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
  releaseCv_.wait_for(lock, std::chrono::milliseconds(kEngineWaitMs),
                      [&] { return flag || abandoned_; });
}

// ---- Overrides ----

void CHttpClientSocket::Close() {
  idleTicks_.store(0);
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
  const int room = std::max(0, kSendWindowBytes - pending);
  int queued = 0;
  {
    std::lock_guard lock(uploadLock_);
    queued = static_cast<int>(std::min<int64_t>(upload_.Size(), kSendWindowBytes));
  }
  if (queued < room) {
    ClearRelease(uploadReleased_);
    Post(NotifyClientWantsData);
    WaitRelease(uploadReleased_);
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

// ---- Receiving ----

void CHttpClientSocket::ReadAvailable() {
  if (reader_.ResponseState() == CHttpResponseReader::RespComplete) return;
  // Left in the socket: the select thread asks again shortly.
  if (reader_.BodyQueued() >= kBodyQueueLimit) return;
  char buffer[CHttpResponseReader::kSliceBytes];
  const int n = Receive(buffer, sizeof buffer, 0);
  if (n < 0) {
    if (!WouldBlock(errno)) Close();
    return;
  }
  if (n == 0) {
    Close();
    return;
  }
  switch (reader_.Feed(buffer, n)) {
    case CHttpResponseReader::Outcome::NoHead:
      return;
    case CHttpResponseReader::Outcome::Error:
      // Broken framing (a malformed chunk line or trailer, an invalid Content-Length, a
      // head over 64 KiB): the response fails as any lost connection does, closed without
      // ClientResponse. Body bytes already queued stay readable until the slot is reaped.
      Close();
      return;
    case CHttpResponseReader::Outcome::Data:
      Post(NotifyClientData);
      return;
    case CHttpResponseReader::Outcome::Complete:
      ClearRelease(completeReleased_);
      Post(NotifyClientComplete);
      FinishResponse();
      return;
  }
}

void CHttpClientSocket::FinishResponse() {
  // Without keep-alive the socket goes now, but the slot stays taken until the engine
  // has delivered ClientResponse (MarkIdle), so the base Close and not the override.
  if (keepAliveTicks_.load() <= 0) CSelectSocket::Close();
  WaitRelease(completeReleased_);
  reader_.StartNextResponse();
  status_.store(200);
  requestOutstanding_.store(false);
  Post(NotifyClientResponse);
}

}  // namespace netvane
