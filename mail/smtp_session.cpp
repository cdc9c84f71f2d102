#include "mail/smtp_session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "mail/mail_queue.h"

namespace netvane {
namespace {

std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Items of a ";" list, up to the first empty one.
std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> items;
  size_t at = 0;
  while (at <= list.size()) {
    const size_t end = std::min(list.find(';', at), list.size());
    if (end == at) break;
    items.emplace_back(list.substr(at, end - at));
    at = end + 1;
  }
  return items;
}

// A CR, LF or other control byte would end the command or header line that carries the
// text and start another one of the sender's making.
bool HasControlBytes(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 32 && c != '\t') || byte == 127) return true;
  }
  return false;
}

// "host" or "host:port" (one colon, a port of 1 to 65535).
bool SplitServer(std::string_view server, std::string& host, int& port) {
  const size_t colon = server.find(':');
  if (colon == std::string_view::npos) {
    host = std::string(server);
    port = CSmtpSession::kSmtpPort;
    return true;
  }
  const std::string_view digits = server.substr(colon + 1);
  int value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (colon == 0 || digits.empty() || error != std::errc() ||
      end != digits.data() + digits.size() || value < 1 || value > 65535)
    return false;
  host = std::string(server.substr(0, colon));
  port = value;
  return true;
}

}  // namespace

bool IsValidMailAddress(std::string_view address) {
  if (address.empty() || HasControlBytes(address)) return false;
  const size_t first = address.find('@');
  if (first == std::string_view::npos) return false;
  // The third "@"-separated field must be empty: "a@b" passes, "a@b@c" does not.
  const size_t second = address.find('@', first + 1);
  if (second != std::string_view::npos) {
    const std::string_view third = address.substr(second + 1);
    if (!third.substr(0, third.find('@')).empty()) return false;
  }
  const size_t open = address.find('<');
  if (open != std::string_view::npos) {
    if (address.find('>', open + 1) == std::string_view::npos) return false;
  } else if (address.find('>') != std::string_view::npos) {
    return false;
  }
  // What goes into MAIL FROM and RCPT TO holds no character an address cannot: a space
  // there would carry command parameters (NOTIFY=, ORCPT=, SIZE=) of the sender's choosing.
  return BareAddress(address).find_first_of(" \t<>,;") == std::string::npos;
}

std::string BareAddress(std::string_view address) {
  const size_t open = address.find('<');
  if (open != std::string_view::npos) {
    std::string_view inside = address.substr(open + 1);
    inside = inside.substr(0, inside.find('>'));
    if (!inside.empty()) return std::string(inside);
  }
  return std::string(address);
}

bool CheckMailJob(const CMailJob& job, CheckedMailJob& checked) {
  checked = CheckedMailJob{};
  checked.body = job.body;
  const std::string_view server = Trim(job.server);
  if (server.empty() || HasControlBytes(server) ||
      !SplitServer(server, checked.host, checked.port) || checked.host.empty())
    return false;
  checked.headers.sender = std::string(Trim(job.from));
  if (!IsValidMailAddress(checked.headers.sender)) return false;
  checked.headers.subject = std::string(Trim(job.subject));
  if (checked.headers.subject.empty() || HasControlBytes(checked.headers.subject)) return false;
  checked.headers.toList = SplitList(Trim(job.to));
  if (checked.headers.toList.empty()) return false;
  for (const std::string& to : checked.headers.toList)
    if (!IsValidMailAddress(to)) return false;
  checked.headers.ccList = SplitList(Trim(job.cc));
  for (const std::string& cc : checked.headers.ccList)
    if (!IsValidMailAddress(cc)) return false;
  checked.attachList = SplitList(Trim(job.attachments));
  for (const std::string& path : checked.attachList)
    if (HasControlBytes(AttachmentName(path)) || !IsReadableRegularFile(path)) return false;
  return true;
}

CSmtpSession::CSmtpSession(CMailQueue& queue, NotifyHandle window, const Clock& clock)
    : queue_(queue), window_(window), clock_(clock) {
  SetClock(clock_);
}

bool CSmtpSession::start(const CMailJob& job) {
  // The previous connection's select and connect threads are joined before any member
  // they used is touched again.
  const bool ready = Reset();
  job_ = job;
  if (!ready || !CheckMailJob(job_, checked_)) {
    Report(1);
    return false;
  }
  closing_.store(false);
  pausing_ = false;
  state_.store(SmtpState::Greeting);
  index_ = 0;
  idleTicks_.store(0);
  {
    std::lock_guard<std::mutex> hold(outLock_);
    outBuffer_.Clear();
  }
  sendWindow_.clear();
  inBuffer_.Clear();
  // Commands and the message's last pieces are small writes that each wait for a reply:
  // without TCP_NODELAY, Nagle's rule holds the end of data until the server's delayed ACK.
  const int noDelay = 1;
  if (!Create(0, kSockStream, SockEventAll, kSelectPriority) ||
      !SetSockOpt(TCP_NODELAY, &noDelay, sizeof noDelay, IPPROTO_TCP) ||
      !ConnectAsync(checked_.host.c_str(), checked_.port)) {
    // No socket or no connect thread: the attempt failed before it began.
    Report(1);
    queue_.requeue(job_);
    CSelectSocket::Close();
    return false;
  }
  return true;
}

void CSmtpSession::Close() {
  idleTicks_.store(0);
  CSelectSocket::Close();
  queue_.setIdle();
}

int CSmtpSession::Receive(char* buffer, int length, int flags) {
  idleTicks_.store(0);
  return CSelectSocket::Receive(buffer, length, flags);
}

int CSmtpSession::Send(const char* data, int length, int flags) {
  idleTicks_.store(0);
  return CSelectSocket::Send(data, length, flags);
}

void CSmtpSession::Report(int status) {
  PostNotify(window_, status == 0 ? NotifyMailSent : NotifyMailFailed, job_.mailId);
}

void CSmtpSession::Fail(bool resetFirst) {
  if (closing_.exchange(true)) {  // this attempt is already reported
    if (!resetFirst) Close();
    return;
  }
  Report(1);
  queue_.requeue(job_);
  if (!resetFirst) {
    Close();
    return;
  }
  // RSET tells the server to forget the transaction; the close follows after the pause,
  // counted on the idle ticks so that the select thread never sleeps.
  Append("RSET\r\n");
  Flush();
  state_.store(SmtpState::Greeting);
  pausing_ = true;
  pauseEnd_ = clock_.Now() + kErrorPause;
}

void CSmtpSession::OnReceive(int error) {
  char buffer[kReceiveChunk];
  const int got = Receive(buffer, sizeof buffer);
  if (got < 0 && (GetLastSocketError() == EAGAIN || GetLastSocketError() == EWOULDBLOCK)) {
    CSelectSocket::OnReceive(error);
    return;
  }
  if (got <= 0) {
    // After QUIT or in the error path the server's close is expected and reports nothing.
    Fail(false);
    CSelectSocket::OnReceive(error);
    return;
  }
  inBuffer_.Append(buffer, got);
  // Every complete line is handled: a multi-line reply, or two replies in one read.
  std::string line;
  while (inBuffer_.NextLine(line)) {
    if (closing_.load()) continue;  // the outcome is out; the lines are only drained
    HandleLine(line);
  }
  CSelectSocket::OnReceive(error);
}

std::string_view CSmtpSession::ExpectedCode() const {
  switch (state_.load()) {
    case SmtpState::Greeting:
      return "220";
    case SmtpState::Data:
      return "354";
    case SmtpState::Quit:
      return "221";
    default:
      return "250";
  }
}

void CSmtpSession::HandleLine(const std::string& line) {
  const SmtpState state = state_.load();
  switch (ClassifyReply(line, ExpectedCode())) {
    case ReplyKind::Continuation:
    case ReplyKind::Ignored:
      return;
    case ReplyKind::Refused:
      Fail(true);
      return;
    case ReplyKind::Accepted:
      break;
  }
  const std::vector<std::string>& toList = checked_.headers.toList;
  const std::vector<std::string>& ccList = checked_.headers.ccList;
  switch (state) {
    case SmtpState::Greeting:
      if (SendCommand("HELO " + GetLocalHostName() + " \r\n")) state_.store(SmtpState::Helo);
      break;
    case SmtpState::Helo:
      if (SendCommand("MAIL FROM: " + BareAddress(checked_.headers.sender) + "\r\n"))
        state_.store(SmtpState::MailFrom);
      break;
    case SmtpState::MailFrom:
      if (toList.empty()) {
        Fail(true);
      } else {
        index_ = 1;
        if (NameRecipient(toList[0])) state_.store(SmtpState::RcptTo);
      }
      break;
    case SmtpState::RcptTo:
      if (index_ < toList.size()) {
        NameRecipient(toList[index_++]);
      } else if (!ccList.empty()) {
        index_ = 1;
        if (NameRecipient(ccList[0])) state_.store(SmtpState::RcptCc);
      } else if (SendCommand("DATA\r\n")) {
        state_.store(SmtpState::Data);
      }
      break;
    case SmtpState::RcptCc:
      if (index_ < ccList.size()) {
        NameRecipient(ccList[index_++]);
      } else if (SendCommand("DATA\r\n")) {
        state_.store(SmtpState::Data);
      }
      break;
    case SmtpState::Data:
      SendMessage();
      break;
    case SmtpState::MessageSent:
      AfterSuccess();
      break;
    case SmtpState::Quit:
      state_.store(SmtpState::Greeting);  // the server closes next
      break;
  }
}

bool CSmtpSession::SendCommand(const std::string& command) {
  Append(command);
  return Flush();
}

bool CSmtpSession::NameRecipient(const std::string& address) {
  return SendCommand("RCPT TO: " + BareAddress(address) + "\r\n");
}

void CSmtpSession::SendMessage() {
  Append(ComposeHeaders(checked_.headers));
  Append(ComposeTextPart(checked_.body));
  if (!Flush()) return;
  for (const std::string& path : checked_.attachList) {
    Append(ComposeAttachmentHeader(path));
    switch (SendAttachmentBody(path, *this)) {
      case AttachmentResult::Sent:
        break;
      case AttachmentResult::Unreadable:
        Fail(true);
        return;
      case AttachmentResult::SinkFailed:
        return;  // the flush has failed the attempt
    }
  }
  Append(Delimiter(true) + "\r\n.\r\n");
  state_.store(SmtpState::MessageSent);
  Flush();
}

void CSmtpSession::AfterSuccess() {
  Report(0);
  CMailJob next;
  // Only a job for the same server, byte for byte as the client gave it, rides along.
  if (queue_.popHeadIf(job_.server, next)) {
    job_ = next;
    if (CheckMailJob(job_, checked_)) {
      if (SendCommand("MAIL FROM: " + BareAddress(checked_.headers.sender) + "\r\n"))
        state_.store(SmtpState::MailFrom);
      return;
    }
    Report(1);
    queue_.requeue(job_);
  }
  closing_.store(true);
  if (SendCommand("QUIT\r\n")) state_.store(SmtpState::Quit);
}

void CSmtpSession::OnClose(int error) {
  Fail(false);
  CSelectSocket::OnClose(error);
}

void CSmtpSession::OnConnect(int error) {
  if (error != 0) Fail(false);
  CSelectSocket::OnConnect(error);
}

void CSmtpSession::OnTimer(int kind) {
  if (pausing_) {
    if (kind == IdleStalled || clock_.Now() >= pauseEnd_) {
      pausing_ = false;
      Close();
    }
  } else if (kind == IdleStalled ||
             (kind == IdleTick && idleTicks_.fetch_add(1) + 1 >= kIdleLimitTicks)) {
    // Silence after QUIT ends the connection without a report: the job went through.
    Fail(false);
  }
  CSelectSocket::OnTimer(kind);
}

void CSmtpSession::Append(std::string_view bytes) {
  std::lock_guard<std::mutex> hold(outLock_);
  outBuffer_.Append(bytes.data(), 1, static_cast<int>(bytes.size()));
}

int CSmtpSession::Size() const {
  std::lock_guard<std::mutex> hold(outLock_);
  return static_cast<int>(std::min<int64_t>(outBuffer_.Size(), INT32_MAX));
}

bool CSmtpSession::Flush() {
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(outLock_);
      const int room = kSendWindowBytes - static_cast<int>(sendWindow_.size());
      const int take = static_cast<int>(std::min<int64_t>(room, outBuffer_.Size()));
      if (take > 0) {
        const size_t at = sendWindow_.size();
        sendWindow_.resize(at + static_cast<size_t>(take));
        outBuffer_.Take(sendWindow_.data() + at, 1, take);
      }
    }
    if (sendWindow_.empty()) return true;
    const int length = static_cast<int>(sendWindow_.size());
    // Waits for writability while a send would block (bounded), never spins.
    const int sent = SendAll(sendWindow_.data(), length, kSendStallMs);
    sendWindow_.clear();
    if (sent < length) {
      // A broken or stalled connection fails the attempt now rather than by silence.
      {
        std::lock_guard<std::mutex> hold(outLock_);
        outBuffer_.Clear();
      }
      if (!closing_.load()) Fail(false);  // after RSET or QUIT the outcome is already out
      return false;
    }
  }
}

}  // namespace netvane
