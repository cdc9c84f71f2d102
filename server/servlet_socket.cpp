#include "server/servlet_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "http/http_helpers.h"
#include "server/file_stream.h"
#include "server/web_server.h"
#include "tls/tls_byte_stream.h"

namespace netvane {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

bool WouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

// Orders the connections of every server by when they began to wait for a request head.
std::atomic<int64_t> g_headWaitOrder{0};

// The connection a select thread serves, from its start to its end.
thread_local CServletSocket* t_serving = nullptr;

}  // namespace

CServletSocket::CServletSocket(CWebServer& server, int index, std::string progId,
                               std::shared_ptr<netvane::Dispatch> engine)
    : engine_(std::move(engine)), progId_(std::move(progId)), index_(index), server_(server) {
  WaitForHead();
}

void CServletSocket::WaitForHead() {
  waitingForHead_.store(g_headWaitOrder.fetch_add(1) + 1);
}

CServletSocket::~CServletSocket() {
  EndResponseFile();
  for (const OutputPiece& piece : output_)
    if (piece.file >= 0) ::close(piece.file);
}

int CServletSocket::ResponseFile(const std::string& path, int64_t& size) {
  std::lock_guard<std::mutex> hold(fileLock_);
  if (responseFd_ < 0 || path != responsePath_) {
    int64_t opened = 0;
    const int fd = OpenRegularFile(path, opened);
    if (fd < 0) return -1;
    if (responseFd_ >= 0) ::close(responseFd_);
    // Read as the servlet asks, slice by slice: the descriptor lives for the whole
    // response, and the kernel's growing read-ahead on it cost more than it saved.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    responseFd_ = fd;
    responsePath_ = path;
    responseSize_ = opened;
  }
  size = responseSize_;
  return ::fcntl(responseFd_, F_DUPFD_CLOEXEC, 0);
}

void CServletSocket::EndResponseFile() {
  std::lock_guard<std::mutex> hold(fileLock_);
  if (responseFd_ >= 0) ::close(responseFd_);
  responseFd_ = -1;
  responsePath_.clear();
}

void CServletSocket::UseTls(std::shared_ptr<const TlsServerContext> context) {
  SetByteStream(TlsByteStream::Server(Descriptor(), std::move(context)));
  tls_ = true;
  handshakeDeadline_ = ClockNow() + kHeadTime;
}

CServletSocket* CServletSocket::OnThisThread() {
  return t_serving;
}

bool CServletSocket::OnThreadStart() {
  t_serving = this;
  // The servlet is made when the first request head is whole: a connection held open
  // without a request costs no servlet.
  driver_ = std::make_unique<CServletDriver>();
  // A peer that never finishes its handshake (or speaks plain HTTP to this port) is
  // bounded like one that never finishes its head, and closed without a word.
  if (tls_ && RunHandshake(handshakeDeadline_) != Handshake::Done) Close();
  return true;  // after a Close the loop sees the stop at once
}

void CServletSocket::OnThreadEnd() {
  driver_.reset();
  t_serving = nullptr;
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
  if (requestState_ == ReqEnded) {
    // No further request is read here; the peer is only given time to read the answer.
    if (PastDeadline())
      Close();
    else
      CSelectSocket::OnReceive(0);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(inputLock_);
    input_.Append(buffer, 1, n);
  }
  if (requestState_ == ReqWaitBody) {
    bodyToArrive_ -= std::min<int64_t>(bodyToArrive_, n);
    MoveBodyDeadline();
  } else if (!deadline_) {
    StartRequestClock();  // the first byte of a request
  }
  ServeInput();
  if (IsClosePending()) return;
  if (PastDeadline()) {
    Close();
    return;
  }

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

void CServletSocket::ServeInput() {
  for (;;) {
    if (requestState_ == ReqWaitHeader && !TakeHead()) return;
    if (requestState_ != ReqWaitBody) return;
    if (!TakePlace(false)) return;
    driver_->ServerJIT(Id(), 0);
    if (bodyToArrive_ > 0) {
      LeavePlace();  // the rest of the body is waited for without a place
      return;
    }
    requestState_ = ReqComplete;
    Complete(false);
    LeavePlace();
    if (requestState_ != ReqWaitHeader || IsClosePending()) return;
    // Kept alive: the body bytes the servlet left are dropped, so that they are never
    // read as a request, and a request that already waits behind them is served now
    // rather than when the peer next sends a byte.
    SkipUnreadBody();
    {
      std::lock_guard<std::mutex> hold(inputLock_);
      if (input_.IsEmpty()) return;
    }
    StartRequestClock();
  }
}

bool CServletSocket::TakeHead() {
  EndResponseFile();  // the last request's response has been sent
  int64_t position = 0;
  bool found = false;
  bool tooLong = false;
  std::string wholeHead;
  int64_t queuedBody = 0;
  {
    std::lock_guard<std::mutex> hold(inputLock_);
    head_.clear();
    found = input_.Find(kHeadEnd, position);
    if (found) {
      wholeHead.assign(static_cast<size_t>(position), '\0');
      input_.Take(wholeHead.data(), 1, position);
      input_.Discard(static_cast<int>(kHeadEnd.size()));
      head_ = wholeHead.c_str();  // the head text ends at a NUL byte
      queuedBody = input_.Size();
    } else {
      tooLong = input_.Size() > kMaxHeadBytes;
    }
  }
  if (!found) {
    if (tooLong) Close();
    return false;
  }
  // The framing is read from the whole head, NUL bytes and all: what a proxy in front
  // took for this request's length must be what ends it here.
  int64_t length = 0;
  const BodyLength kind = ContentLengthOf(wholeHead, length);
  std::string codings;
  if (kind == BodyLength::Invalid || HasAmbiguousFieldForm(wholeHead)) {
    Refuse(kBadRequestReply);
    return false;
  }
  if (TransferEncodingOf(wholeHead, codings)) {
    Refuse(kNotImplementedReply);
    return false;
  }
  contentLength_ = kind == BodyLength::Valid ? length : 0;
  bodyToArrive_ = contentLength_ - std::min(contentLength_, queuedBody);
  {
    std::lock_guard<std::mutex> hold(inputLock_);
    bodyUnread_ = contentLength_;
  }
  waitingForHead_.store(0);
  if (!TakePlace(true)) return false;
  MoveBodyDeadline();
  if (!servletMade_) {
    // A servlet that cannot be made still leaves the connection running: every request
    // on it then gets the 500 reply.
    servletMade_ = true;
    driver_->CreateServlet(progId_, engine_);
  }

  Variant peer = PeerBytes();
  Variant head = HeadBytes();
  int32_t flags = 0;
  if (driver_->ServerInit(peer, head, Id(), flags) == ServletCallFailed) flags = 0;
  chunked_ = (flags & 1) != 0;
  {
    std::lock_guard<std::mutex> hold(outputLock_);
    chunkedOutput_ = chunked_;
  }
  if ((flags & kAnswerAtOnceFlag) != 0) {
    AnswerAtOnce();
    return false;
  }
  requestState_ = ReqWaitBody;
  return true;
}

bool CServletSocket::TakePlace(bool answerWhenLate) {
  for (;;) {
    const ServingPlace place = server_.AskPlace(index_);
    if (place == ServingPlace::Held) return true;
    if (place == ServingPlace::Refused || IsClosePending() || IsStopRequested()) break;
    if (PastDeadline()) {
      server_.LeavePlace(index_);
      if (answerWhenLate) Refuse(kUnavailableReply);
      return false;
    }
    int waitMs = 1000;
    if (deadline_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - ClockNow());
      waitMs = static_cast<int>(std::clamp<int64_t>(left.count(), 1, 1000));
    }
    // Woken when a place is handed to this connection or the clock moves; a peer that
    // went meanwhile ends the wait and the connection.
    if (WaitHangUp(waitMs)) {
      server_.LeavePlace(index_);
      Close();
      return false;
    }
  }
  server_.LeavePlace(index_);
  return false;
}

void CServletSocket::LeavePlace() {
  server_.LeavePlace(index_);
}

void CServletSocket::AnswerAtOnce() {
  // The servlet answers on the head alone (a refusal, a body it will not take): nothing of
  // the body is read, so the connection cannot carry another request and closes after the
  // answer, as after a refusal.
  {
    std::lock_guard<std::mutex> hold(inputLock_);
    input_.Clear();
    bodyUnread_ = 0;
  }
  bodyToArrive_ = 0;
  requestState_ = ReqComplete;
  Complete(true);
  LeavePlace();
}

void CServletSocket::Refuse(std::string_view reply) {
  // No servlet hears of the request. The answer goes out, then the connection's sending
  // side is shut, so the peer reads the answer and the end; what it still sends is
  // dropped (closing with unread bytes would reset the connection and could take the
  // answer with it) until it closes or the linger time passes.
  requestState_ = ReqEnded;
  {
    std::lock_guard<std::mutex> hold(inputLock_);
    input_.Clear();
    bodyUnread_ = 0;
  }
  ReaderPace pace;
  if (!SendWhole(reply, pace)) {
    Close();
    return;
  }
  ShutDown(1);
  deadline_ = ClockNow() + kLingerTime;
  WaitForHead();
}

void CServletSocket::StartRequestClock() {
  requestStart_ = ClockNow();
  deadline_ = requestStart_ + kHeadTime;
}

void CServletSocket::MoveBodyDeadline() {
  const int64_t arrived = contentLength_ - bodyToArrive_;
  deadline_ = requestStart_ + kHeadTime +
              std::chrono::milliseconds(std::min<int64_t>(arrived / kBytesPerMs, int64_t{1} << 40));
}

bool CServletSocket::PastDeadline() const {
  return deadline_ && ClockNow() >= *deadline_;
}

void CServletSocket::SkipUnreadBody() {
  std::lock_guard<std::mutex> hold(inputLock_);
  while (bodyUnread_ > 0 && !input_.IsEmpty())
    bodyUnread_ -= input_.Discard(static_cast<int>(std::min<int64_t>(bodyUnread_, INT32_MAX)));
  bodyUnread_ = 0;
}

void CServletSocket::Complete(bool thenClose) {
  requestState_ = ReqWaitHeader;
  deadline_.reset();  // from here the response's own rule and the idle rule apply
  keepAliveTicks_.store(0);
  int32_t reserved = 0;
  int32_t keepAlive = 0;

  Variant peer = PeerBytes();
  Variant head = HeadBytes();
  const auto length = static_cast<int32_t>(std::min<int64_t>(contentLength_, INT32_MAX));
  const int result = driver_->ServerSwitch(peer, head, length, Id(), reserved, keepAlive);
  keepAliveTicks_.store(keepAlive);
  if (result == ServletCallFailed || result == 0) {
    SendServlet500();
    WaitForHead();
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
  if (!RunSender()) {
    // A response cut short leaves the peer unable to tell where the next one starts.
    requestState_ = ReqEnded;
    Close();
    return;
  }
  if (thenClose) {
    // What the peer still sends of the body is dropped while it reads the answer.
    requestState_ = ReqEnded;
    ShutDown(1);
    deadline_ = ClockNow() + kLingerTime;
  } else if (keepAliveTicks_.load() <= 0) {
    requestState_ = ReqEnded;
    ShutDown(2);
  }
  WaitForHead();
}

int CServletSocket::Refill(int consumed) {
  const int size = static_cast<int>(sendWindow_.size());
  if (consumed > size) consumed = size;
  sendWindow_.erase(sendWindow_.begin(), sendWindow_.begin() + consumed);
  const int pending = size - consumed;
  // The servlet is asked for more while the 8760-byte window has room.
  const int room = std::max(0, kSliceBytes - pending);
  int64_t available = QueuedOutput();
  if (room > available) {
    driver_->ServerJIT(Id(), 1);
    available = QueuedOutput();
  }
  int wide = std::max(0, kSendBytes - pending);
  if (available > 0 && wide > 0) {
    // The window takes queued bytes up to the next file stretch, which goes out from its
    // file once the window is empty.
    std::lock_guard<std::mutex> hold(outputLock_);
    while (wide > 0 && !output_.empty() && output_.front().file < 0) {
      CByteQueue& bytes = output_.front().bytes;
      const int take = static_cast<int>(std::min<int64_t>(wide, bytes.Size()));
      const size_t at = sendWindow_.size();
      sendWindow_.resize(at + static_cast<size_t>(take));
      bytes.Take(sendWindow_.data() + at, 1, take);
      outputBytes_ -= take;
      wide -= take;
      if (bytes.IsEmpty()) output_.pop_front();
    }
  }
  return static_cast<int>(sendWindow_.size());
}

int64_t CServletSocket::QueuedOutput() {
  std::lock_guard<std::mutex> hold(outputLock_);
  return outputBytes_;
}

bool CServletSocket::FileAtFront() {
  std::lock_guard<std::mutex> hold(outputLock_);
  return !output_.empty() && output_.front().file >= 0;
}

int CServletSocket::SendFileAtFront() {
  // Only this thread takes from the queue's front; other threads append at its end.
  int file = -1;
  int64_t offset = 0;
  int64_t length = 0;
  {
    std::lock_guard<std::mutex> hold(outputLock_);
    const OutputPiece& piece = output_.front();
    file = piece.file;
    offset = piece.offset;
    length = piece.length;
  }
  idleTicks_.store(0);
  const int n = SendFile(file, offset, static_cast<int>(std::min<int64_t>(length, 1 << 30)));
  if (n <= 0) return n;
  std::lock_guard<std::mutex> hold(outputLock_);
  OutputPiece& piece = output_.front();
  piece.offset = offset;
  piece.length -= n;
  outputBytes_ -= n;
  if (piece.length == 0) {
    ::close(piece.file);
    output_.pop_front();
  }
  return n;
}

bool CServletSocket::RunSender() {
  ReaderPace pace;
  pace.placed = true;
  int size = Refill(0);
  for (;;) {
    int n = 0;
    if (size > 0) {
      n = Send(sendWindow_.data(), size);
      if (n > 0) {
        pace.taken += n;
        size = Refill(n);
        continue;
      }
    } else if (FileAtFront()) {
      n = SendFileAtFront();
      // A file that ended before its stretch leaves the response short of its length.
      if (n == 0) return false;
      if (n > 0) {
        pace.taken += n;
        size = Refill(0);
        continue;
      }
    } else {
      break;
    }
    // A send that would block waits for the peer to take bytes, within the reader rule;
    // it never spins. Any other error ends the response.
    if (n < 0 && !WouldBlock(GetLastSocketError())) return false;
    if (!WaitForReader(pace)) return false;
  }
  if (chunked_ && !SendWhole(kLastChunk, pace)) return false;
  sendWindow_.clear();
  return true;
}

bool CServletSocket::WaitForReader(ReaderPace& pace) {
  if (!pace.since) pace.since = ClockNow();
  // A response waiting for its reader gives its serving place to others meanwhile.
  if (pace.placed) LeavePlace();
  for (;;) {
    // Close and Dispose wake the wait below, so a stalled reader never holds up the
    // thread that ends the connection.
    if (IsClosePending() || IsStopRequested()) return false;
    const Clock::TimePoint now = ClockNow();
    const auto waiting = now - *pace.since;
    const std::chrono::steady_clock::duration allowed =
        std::min<std::chrono::steady_clock::duration>(
            kReaderTime,
            kReaderTime + std::chrono::milliseconds(pace.taken / kBytesPerMs) - pace.waited);
    if (waiting >= allowed) return false;
    // The wait is bounded by the rule's distance on the connection's clock; a clock moved
    // by hand wakes it, so the rule is checked again at once.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(allowed - waiting);
    if (WaitWritable(static_cast<int>(std::min<int64_t>(left.count(), 1000)))) {
      pace.waited += ClockNow() - *pace.since;
      pace.since.reset();
      return !pace.placed || TakePlace(false);
    }
  }
}

bool CServletSocket::SendWhole(std::string_view data, ReaderPace& pace) {
  size_t sent = 0;
  while (sent < data.size()) {
    const int n = Send(data.data() + sent, static_cast<int>(data.size() - sent));
    if (n > 0) {
      sent += static_cast<size_t>(n);
      pace.taken += n;
      continue;
    }
    if (n < 0 && !WouldBlock(GetLastSocketError())) return false;
    if (!WaitForReader(pace)) return false;
  }
  return true;
}

void CServletSocket::SendServlet500() {
  requestState_ = ReqEnded;
  sendWindow_.assign(kServlet500Reply.begin(), kServlet500Reply.end());
  ReaderPace pace;
  SendWhole(std::string_view(sendWindow_.data(), sendWindow_.size()), pace);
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
  // A peer that sends a byte now and then keeps the idle ticks away; its request's
  // deadline still passes.
  if (PastDeadline()) Close();
  CSelectSocket::OnTimer(kind);
}

void CServletSocket::KnowPeer(const sockaddr_in& peer) {
  const std::string text = DottedIPv4(peer.sin_addr) + ":" + std::to_string(ntohs(peer.sin_port));
  peer_.assign(text.begin(), text.end());
}

Variant CServletSocket::PeerBytes() {
  // A connected socket's peer never changes: asked once, kept for its later requests.
  if (peer_.empty()) {
    std::string address;
    int port = 0;
    const std::string text =
        GetPeerName(address, port) ? address + ":" + std::to_string(port) : ":0";
    peer_.assign(text.begin(), text.end());
  }
  return Variant(peer_);
}

Variant CServletSocket::HeadBytes() {
  std::lock_guard<std::mutex> hold(inputLock_);
  return Variant(Bytes(head_.begin(), head_.end()));
}

std::string CServletSocket::RequestHead() {
  std::lock_guard<std::mutex> hold(inputLock_);
  return head_;
}

void CServletSocket::AppendOutputLocked(const void* data, int count) {
  if (output_.empty() || output_.back().file >= 0) output_.emplace_back();
  output_.back().bytes.Append(data, 1, count);
  outputBytes_ += count;
}

int CServletSocket::Write(const uint8_t* data, int count) {
  if (data == nullptr || count <= 0) return 0;
  std::lock_guard<std::mutex> hold(outputLock_);
  if (chunkedOutput_) {
    char line[16];
    const int length = ChunkSizeLine(count, line);
    AppendOutputLocked(line, length);
    AppendOutputLocked(data, count);
    AppendOutputLocked("\r\n", 2);
  } else {
    AppendOutputLocked(data, count);
  }
  return count;
}

int CServletSocket::WriteFile(int file, int64_t offset, int length) {
  if (!SendsFiles()) return -1;
  if (length <= 0 || offset < 0) {
    ::close(file);
    return 0;
  }
  std::lock_guard<std::mutex> hold(outputLock_);
  char line[16];
  if (chunkedOutput_) AppendOutputLocked(line, ChunkSizeLine(length, line));
  OutputPiece& piece = output_.emplace_back();
  piece.file = file;
  piece.offset = offset;
  piece.length = length;
  outputBytes_ += length;
  if (chunkedOutput_) AppendOutputLocked("\r\n", 2);
  return length;
}

int CServletSocket::Read(Bytes& out, int max) {
  out.clear();
  if (max <= 0) return 0;
  bool resume = false;
  {
    std::lock_guard<std::mutex> hold(inputLock_);
    const auto take = static_cast<int>(std::min<int64_t>({max, input_.Size(), bodyUnread_}));
    out.resize(static_cast<size_t>(take));
    if (take > 0) input_.Take(out.data(), 1, take);
    bodyUnread_ -= take;
    if (readPaused_ && input_.Size() <= kMaxQueuedInput) {
      readPaused_ = false;
      resume = true;
    }
  }
  if (resume) CSelectSocket::OnReceive(0);  // re-arms reading and wakes the select thread
  return static_cast<int>(out.size());
}

}  // namespace netvane
