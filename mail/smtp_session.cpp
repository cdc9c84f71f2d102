#include "mail/smtp_session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

#include "codec/base64.h"
#include "mail/mail_queue.h"

namespace netvane {
namespace {

std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Items of a ";" list, each trimmed, up to the first empty one.
std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> items;
  size_t at = 0;
  while (at <= list.size()) {
    const size_t end = std::min(list.find(';', at), list.size());
    const std::string_view item = Trim(list.substr(at, end - at));
    if (item.empty()) break;
    items.emplace_back(item);
    at = end + 1;
  }
  return items;
}

// Wipes a string's whole buffer, not only its current text.
void Wipe(std::string& text) {
  ::explicit_bzero(text.data(), text.capacity());
  text.clear();
}

std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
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

MailSecurity::~MailSecurity() {
  Wipe(password);
}

CSmtpSession::CSmtpSession(CMailQueue& queue, NotifyHandle window, const Clock& clock)
    : queue_(queue), window_(window), clock_(clock) {
  SetClock(clock_);
}

bool CSmtpSession::start(const CMailJob& job, std::shared_ptr<const MailSecurity> security) {
  // The previous connection's select and connect threads are joined before any member
  // they used is touched again.
  const bool ready = Reset();
  job_ = job;
  security_ = std::move(security);
  if (!ready || !CheckMailJob(job_, checked_)) {
    SetLastError(ready ? "the mail job is invalid: its server, sender, subject, recipients or "
                         "attachments"
                       : "sockets are not available");
    Report(1);
    return false;
  }
  extensions_.clear();
  secure_ = false;
  loggedIn_ = false;
  if (security_ == nullptr || security_->trust == nullptr) {
    if (systemTrust_ == nullptr) {
      std::string error;
      systemTrust_ = TlsClientContext::Make({}, error);  // null: the handshake says why
    }
  }
  const std::shared_ptr<const TlsClientContext>& trust =
      security_ != nullptr && security_->trust != nullptr ? security_->trust : systemTrust_;
  // Port 465 speaks TLS from the first byte; any other port may turn to it with STARTTLS.
  std::unique_ptr<TlsByteStream> stream =
      checked_.port == kSubmissionsPort ? TlsByteStream::Client(Descriptor(), trust, checked_.host)
                                        : TlsByteStream::PlainUntilStarted(Descriptor());
  tls_ = stream.get();
  SetByteStream(std::move(stream));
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
    SetLastError("no socket could be made");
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

void CSmtpSession::SetLastError(std::string reason) {
  std::lock_guard<std::mutex> hold(errorLock_);
  lastError_ = std::move(reason);
}

std::string CSmtpSession::LastError() const {
  std::lock_guard<std::mutex> hold(errorLock_);
  return lastError_;
}

void CSmtpSession::Report(int status) {
  PostNotify(window_, status == 0 ? NotifyMailSent : NotifyMailFailed, job_.mailId);
}

void CSmtpSession::Fail(bool resetFirst, std::string reason, bool retry) {
  if (closing_.exchange(true)) {  // this attempt is already reported
    if (!resetFirst) Close();
    return;
  }
  SetLastError(std::move(reason));  // before the report, so that MailStatus finds it
  Report(1);
  if (retry) queue_.requeue(job_);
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
    Fail(false, "the server closed the connection");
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
    case SmtpState::StartTls:
      return "220";
    case SmtpState::Data:
      return "354";
    case SmtpState::AuthPlain:
    case SmtpState::AuthDone:
      return "235";
    case SmtpState::AuthUser:
    case SmtpState::AuthPassword:
      return "334";
    case SmtpState::Quit:
      return "221";
    default:
      return "250";
  }
}

void CSmtpSession::HandleLine(const std::string& line) {
  const SmtpState state = state_.load();
  const ReplyKind kind = ClassifyReply(line, ExpectedCode());
  // The EHLO reply's lines after its first name the server's extensions.
  if (state == SmtpState::Ehlo && kind != ReplyKind::Refused && kind != ReplyKind::Ignored)
    extensions_.push_back(Upper(line.size() > 4 ? std::string_view(line).substr(4) : ""));
  switch (kind) {
    case ReplyKind::Continuation:
    case ReplyKind::Ignored:
      return;
    case ReplyKind::Refused:
      switch (state) {
        case SmtpState::Ehlo:
          // A server that does not know EHLO is greeted the old way.
          if (SendCommand("HELO " + GetLocalHostName() + " \r\n")) state_.store(SmtpState::Helo);
          return;
        case SmtpState::AuthPlain:
        case SmtpState::AuthUser:
        case SmtpState::AuthPassword:
        case SmtpState::AuthDone:
          // The same login would be refused again: no second attempt.
          Fail(true, "login refused: " + line, false);
          return;
        case SmtpState::StartTls:
          Fail(true, "the server refused STARTTLS: " + line, false);
          return;
        default:
          Fail(true, "the server refused: " + line);
          return;
      }
    case ReplyKind::Accepted:
      break;
  }
  const std::vector<std::string>& toList = checked_.headers.toList;
  const std::vector<std::string>& ccList = checked_.headers.ccList;
  switch (state) {
    case SmtpState::Greeting:
      extensions_.clear();
      if (SendCommand("EHLO " + GetLocalHostName() + "\r\n")) state_.store(SmtpState::Ehlo);
      break;
    case SmtpState::Ehlo:
    case SmtpState::Helo:
      AfterHello();
      break;
    case SmtpState::StartTls:
      // Whatever the server sent after its 220 came before the handshake: it is dropped,
      // never read as a reply over TLS.
      inBuffer_.Clear();
      if (!tls_->StartClient(
              security_ != nullptr && security_->trust != nullptr ? security_->trust : systemTrust_,
              checked_.host)) {
        Fail(false, "the connection cannot turn to TLS");
      } else if (SecureConnection()) {
        extensions_.clear();
        if (SendCommand("EHLO " + GetLocalHostName() + "\r\n")) state_.store(SmtpState::Ehlo);
      }
      break;
    case SmtpState::AuthUser: {
      std::string command;
      command.reserve(
          static_cast<size_t>(Base64EncodedSize(static_cast<int>(security_->user.size()))) + 2);
      AppendBase64(command, security_->user);
      command += "\r\n";
      if (SendSecret(command)) state_.store(SmtpState::AuthPassword);
      break;
    }
    case SmtpState::AuthPassword: {
      std::string command;
      command.reserve(
          static_cast<size_t>(Base64EncodedSize(static_cast<int>(security_->password.size()))) + 2);
      AppendBase64(command, security_->password);
      command += "\r\n";
      if (SendSecret(command)) state_.store(SmtpState::AuthDone);
      break;
    }
    case SmtpState::AuthPlain:
    case SmtpState::AuthDone:
      loggedIn_ = true;
      SendMailFrom();
      break;
    case SmtpState::MailFrom:
      if (toList.empty()) {
        Fail(true, "the job names no recipient");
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
  return SendCommand("RCPT TO:<" + BareAddress(address) + ">\r\n");
}

void CSmtpSession::SendMailFrom() {
  if (SendCommand("MAIL FROM:<" + BareAddress(checked_.headers.sender) + ">\r\n"))
    state_.store(SmtpState::MailFrom);
}

bool CSmtpSession::Offers(std::string_view extension) const {
  for (size_t i = 1; i < extensions_.size(); ++i) {
    const std::string& line = extensions_[i];
    if (line.compare(0, extension.size(), extension) == 0 &&
        (line.size() == extension.size() || line[extension.size()] == ' '))
      return true;
  }
  return false;
}

bool CSmtpSession::OffersAuth(std::string_view mechanism) const {
  for (size_t i = 1; i < extensions_.size(); ++i) {
    const std::string& line = extensions_[i];
    if (line.rfind("AUTH ", 0) != 0 && line.rfind("AUTH=", 0) != 0) continue;
    size_t at = 5;
    while (at < line.size()) {
      const size_t end = std::min(line.find(' ', at), line.size());
      if (std::string_view(line).substr(at, end - at) == mechanism) return true;
      at = end + 1;
    }
  }
  return false;
}

void CSmtpSession::AfterHello() {
  if (!secure_ && Offers("STARTTLS")) {
    if (SendCommand("STARTTLS\r\n")) state_.store(SmtpState::StartTls);
    return;
  }
  const bool login = security_ != nullptr && !security_->user.empty();
  if (!login || loggedIn_) {
    SendMailFrom();
    return;
  }
  if (!secure_) {
    Fail(true, "the server offers no STARTTLS: the login is not sent in the clear", false);
    return;
  }
  if (OffersAuth("PLAIN")) {
    // RFC 4616: no authorisation identity, the user, the password, NUL-separated.
    const std::string& user = security_->user;
    const std::string& password = security_->password;
    std::string plain;
    plain.reserve(user.size() + password.size() + 2);
    plain.push_back('\0');
    plain += user;
    plain.push_back('\0');
    plain += password;
    std::string command;
    command.reserve(11 + static_cast<size_t>(Base64EncodedSize(static_cast<int>(plain.size()))) +
                    2);
    command = "AUTH PLAIN ";
    AppendBase64(command, plain);
    Wipe(plain);
    command += "\r\n";
    if (SendSecret(command)) state_.store(SmtpState::AuthPlain);
  } else if (OffersAuth("LOGIN")) {
    if (SendCommand("AUTH LOGIN\r\n")) state_.store(SmtpState::AuthUser);
  } else {
    Fail(true, "the server offers no login by PLAIN or LOGIN", false);
  }
}

bool CSmtpSession::SecureConnection() {
  switch (RunHandshake(ClockNow() + kHandshakeTime)) {
    case Handshake::Done:
      secure_ = true;
      return true;
    case Handshake::Failed:
      // A certificate that failed verification fails the next attempt the same way.
      Fail(false, tls_->FailureReason(), false);
      return false;
    case Handshake::TimedOut:
      Fail(false,
           "handshake failed: no answer within " + std::to_string(kHandshakeTime.count()) + " s");
      return false;
    case Handshake::Stopped:
      Fail(false, "handshake failed: the connection was closed");
      return false;
  }
  return false;
}

void CSmtpSession::AppendBase64(std::string& out, std::string_view bytes) {
  std::string encoded(static_cast<size_t>(Base64EncodedSize(static_cast<int>(bytes.size()))), '\0');
  const int written = EncodeBase64(encoded.data(), reinterpret_cast<const uint8_t*>(bytes.data()),
                                   static_cast<int>(bytes.size()), 0);
  out.append(encoded.data(), static_cast<size_t>(std::max(0, written - 1)));
  Wipe(encoded);
}

bool CSmtpSession::SendSecret(std::string& command) {
  // Straight to the socket, never through the send queue, whose blocks are freed unwiped.
  const int length = static_cast<int>(command.size());
  const int sent = SendAll(command.data(), length, kSendStallMs);
  Wipe(command);
  if (sent < length) {
    if (!closing_.load()) Fail(false, "the connection was lost while logging in");
    return false;
  }
  return true;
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
        Fail(true, "the attachment " + path + " could not be read");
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
  SetLastError({});
  Report(0);
  CMailJob next;
  // Only a job for the same server, byte for byte as the client gave it, rides along.
  if (queue_.popHeadIf(job_.server, next)) {
    job_ = next;
    if (CheckMailJob(job_, checked_)) {
      SendMailFrom();
      return;
    }
    SetLastError("the mail job is invalid: its server, sender, subject, recipients or attachments");
    Report(1);
    queue_.requeue(job_);
  }
  closing_.store(true);
  if (SendCommand("QUIT\r\n")) state_.store(SmtpState::Quit);
}

void CSmtpSession::OnClose(int error) {
  Fail(false, "the server closed the connection");
  CSelectSocket::OnClose(error);
}

void CSmtpSession::OnConnect(int error) {
  if (error != 0) {
    Fail(false, "cannot connect to " + checked_.host + ":" + std::to_string(checked_.port));
  } else if (checked_.port == kSubmissionsPort) {
    SecureConnection();  // a failure has failed the attempt
  }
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
    Fail(false, "no answer from the server for " + std::to_string(kIdleLimitTicks) + " s");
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
      // After RSET or QUIT the outcome is already out.
      if (!closing_.load()) Fail(false, "the connection was lost while sending");
      return false;
    }
  }
}

}  // namespace netvane
