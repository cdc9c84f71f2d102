#include "server/servlet_socket.h"

#include <cerrno>
#include <cstring>

#include "http/http_helpers.h"
#include "server/web_server.h"

namespace netvane {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

bool WouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

CServletSocket::CServletSocket(CWebServer& server, int index, std::string progId,
                               std::shared_ptr<netvane::Dispatch> engine)
    : engine_(std::move(engine)), progId_(std::move(progId)), index_(index), server_(server) {}

CServletSocket::~CServletSocket() = default;

bool CServletSocket::OnThreadStart() {
  driver_ = std::make_unique<CServletDriver>();
  // A servlet that cannot be made still leaves the connection running: every
  // request on it then gets the 500 reply.
  driver_->CreateServlet(progId_, engine_);
  return true;
}

void CServletSocket::OnThreadEnd() {
  driver_.reset();
}

void CServletSocket::Close() {
  idleTicks_.store(0);
  // The close notice is given once, however many of the close paths run.
  if (!closeNoticed_.exchange(true)) server_.ConnectionClosed(index_);
  CSelectSocket::Close();
}

bool CServletSocket::ShutDown(int how) {
  idleTicks_.store(0);
  return CSelectSocket::ShutDown(how);
}

int CServletSocket::Receive(char* buffer, int length, int flags) {
  idleTicks_.store(0);
  return CSelectSocket::Receive(buffer, length, flags);
}

int CServletSocket::Send(const char* data, int length, int flags) {
  idleTicks_.store(0);
  return CSelectSocket::Send(data, length, flags);
}

void CServletSocket::OnReceive(int) {
  char buffer[kSliceBytes];
  const int n = Receive(buffer, kSliceBytes);
  if (n < 0) {
    if (WouldBlock(GetLastSocketError()))
      CSelectSocket::OnReceive(0);
    else
      Close();
    return;
  }
  if (n == 0) {
    Close();
    return;
  }
  {
    std::lock_guard<std::mutex> hold(inputLock_);
    input_.Append(buffer, 1, n);
  }
  receivedCount_ += n;
  RequestStep();
  if (requestState_ == ReqComplete) Complete();
  if (IsClosePending()) return;

  // Bytes the servlet has not taken are bounded: past the limit the socket is left
  // unread until ServerRead makes room, so the peer is held back by TCP itself.
  bool pause = false;
  {
    std::lock_guard<std::mutex> hold(inputLock_);
    pause = input_.Size() > kMaxQueuedInput;
    readPaused_ = pause;
  }
  if (!pause) CSelectSocket::OnReceive(0);
}

void CServletSocket::RequestStep() {
  if (requestState_ == ReqWaitHeader) {
    int64_t position = 0;
    bool found = false;
    bool tooLong = false;
    {
      std::lock_guard<std::mutex> hold(inputLock_);
      head_.clear();
      headLength_ = 0;
      found = input_.Find(kHeadEnd, position);
      if (found) {
        std::string head(static_cast<size_t>(position), '\0');
        input_.Take(head.data(), 1, position);
        input_.Discard(static_cast<int>(kHeadEnd.size()));
        head.resize(std::strlen(head.c_str()));  // the text ends at a NUL byte
        head_ = std::move(head);
        headLength_ = position + static_cast<int64_t>(kHeadEnd.size());
      } else {
        tooLong = input_.Size() > kMaxHeadBytes;
      }
    }
    if (!found) {
      if (tooLong) Close();
      return;
    }
    Variant peer = PeerBytes();
    Variant head = HeadBytes();
    int32_t flags = 0;
    if (driver_->Call5("ServerInit", peer, head, Id(), flags) == ServletCallFailed) flags = 0;
    chunked_ = (flags & 1) != 0;
    {
      std::lock_guard<std::mutex> hold(outputLock_);
      chunkedOutput_ = chunked_;
    }
    requestState_ = ReqWaitBody;
    std::string headText;
    {
      std::lock_guard<std::mutex> hold(inputLock_);
      headText = head_;
    }
    contentLength_ = 0;
    if (ContentLengthOf(headText, contentLength_) != BodyLength::Valid) contentLength_ = 0;
  }
  if (requestState_ == ReqWaitBody) {
    driver_->Call2("ServerJIT", Id(), 0);
    if (receivedCount_ >= headLength_ + contentLength_) requestState_ = ReqComplete;
  }
}

void CServletSocket::Complete() {
  requestState_ = ReqWaitHeader;
  keepAliveTicks_.store(0);
  int32_t reserved = 0;
  int32_t keepAlive = 0;
  // Bytes beyond this request's end count toward the next one on the connection.
  receivedCount_ -= headLength_ + contentLength_;
  if (receivedCount_ < 0) receivedCount_ = 0;

  Variant peer = PeerBytes();
  Variant head = HeadBytes();
  const int result = driver_->Call7(
      "ServerSwitch", peer, head, static_cast<int32_t>(contentLength_), Id(), reserved, keepAlive);
  keepAliveTicks_.store(keepAlive);
  if (result == ServletCallFailed || result == 0) {
    SendServlet500();
    return;
  }
  sendWindow_.clear();
  if (head.IsByteArray()) {
    const Bytes& bytes = head.AsBytes();
    size_t size = bytes.size();
    while (size >= 2 && bytes[size - 2] == '\r' && bytes[size - 1] == '\n') size -= 2;
    sendWindow_.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    sendWindow_.insert(sendWindow_.end(), kHeadEnd.begin(), kHeadEnd.end());
  }
  RunSender();
}

int CServletSocket::Refill(int consumed) {
  const int size = static_cast<int>(sendWindow_.size());
  if (consumed > size) consumed = size;
  sendWindow_.erase(sendWindow_.begin(), sendWindow_.begin() + consumed);
  const int pending = size - consumed;
  int room = kSliceBytes - pending;
  if (room <= 0) room = 0;
  int64_t available = 0;
  {
    std::lock_guard<std::mutex> hold(outputLock_);
    available = output_.Size();
  }
  if (room > available) {
    driver_->Call2("ServerJIT", Id(), 1);
    std::lock_guard<std::mutex> hold(outputLock_);
    available = output_.Size();
  }
  if (available > 0 && room > 0) {
    std::lock_guard<std::mutex> hold(outputLock_);
    const int take = static_cast<int>(std::min<int64_t>(room, output_.Size()));
    sendWindow_.resize(static_cast<size_t>(pending + take));
    output_.Take(sendWindow_.data() + pending, 1, take);
  }
  return static_cast<int>(sendWindow_.size());
}

void CServletSocket::RunSender() {
  int size = Refill(0);
  while (size > 0) {
    const int n = Send(sendWindow_.data(), size);
    if (n > 0) {
      size = Refill(n);
      continue;
    }
    // A send that would block waits for the peer to take bytes, within a bound; it
    // never spins. Any other error ends the response.
    if (n < 0 && !WouldBlock(GetLastSocketError())) break;
    if (!WaitWritable(kSendWaitMs)) break;
  }
  if (chunked_) SendWhole(kLastChunk.data(), static_cast<int>(kLastChunk.size()));
  sendWindow_.clear();
  if (keepAliveTicks_.load() <= 0) ShutDown(2);
}

bool CServletSocket::SendWhole(const char* data, int length) {
  int sent = 0;
  while (sent < length) {
    const int n = Send(data + sent, length - sent);
    if (n > 0) {
      sent += n;
      continue;
    }
    if (n < 0 && !WouldBlock(GetLastSocketError())) return false;
    if (!WaitWritable(kSendWaitMs)) return false;
  }
  return true;
}

void CServletSocket::SendServlet500() {
  sendWindow_.assign(kServlet500Reply.begin(), kServlet500Reply.end());
  SendWhole(sendWindow_.data(), static_cast<int>(sendWindow_.size()));
  sendWindow_.clear();
  ShutDown(2);
}

void CServletSocket::OnSend(int error) {
  CSelectSocket::OnSend(error);
}

void CServletSocket::OnClose(int error) {
  Close();
  CSelectSocket::OnClose(error);
}

void CServletSocket::OnTimer(int kind) {
  if (kind == IdleStalled) {
    Close();
  } else if (kind == IdleTick) {
    const int ticks = idleTicks_.fetch_add(1) + 1;
    const int keepAlive = keepAliveTicks_.load();
    if ((keepAlive > 0 && ticks >= keepAlive) || (keepAlive <= 0 && ticks >= kIdleLimitTicks)) {
      Close();
      idleTicks_.store(0);
    }
  }
  CSelectSocket::OnTimer(kind);
}

Variant CServletSocket::PeerBytes() {
  std::string address;
  int port = 0;
  std::string text = GetPeerName(address, port) ? address + ":" + std::to_string(port) : ":0";
  return Variant(Bytes(text.begin(), text.end()));
}

Variant CServletSocket::HeadBytes() {
  std::lock_guard<std::mutex> hold(inputLock_);
  return Variant(Bytes(head_.begin(), head_.end()));
}

std::string CServletSocket::RequestHead() {
  std::lock_guard<std::mutex> hold(inputLock_);
  return head_;
}

int CServletSocket::Write(const uint8_t* data, int count) {
  if (data == nullptr || count <= 0) return 0;
  std::lock_guard<std::mutex> hold(outputLock_);
  if (chunkedOutput_) {
    char line[16];
    const int length = ChunkSizeLine(count, line);
    output_.Append(line, 1, length);
    output_.Append(data, 1, count);
    output_.Append("\r\n", 1, 2);
  } else {
    output_.Append(data, 1, count);
  }
  return count;
}

int CServletSocket::Read(Bytes& out, int max) {
  out.clear();
  if (max <= 0) return 0;
  bool resume = false;
  {
    std::lock_guard<std::mutex> hold(inputLock_);
    const int take = static_cast<int>(std::min<int64_t>(max, input_.Size()));
    out.resize(static_cast<size_t>(take));
    if (take > 0) input_.Take(out.data(), 1, take);
    if (readPaused_ && input_.Size() <= kMaxQueuedInput) {
      readPaused_ = false;
      resume = true;
    }
  }
  if (resume) CSelectSocket::OnReceive(0);  // re-arms reading and wakes the select thread
  return static_cast<int>(out.size());
}

}  // namespace netvane
