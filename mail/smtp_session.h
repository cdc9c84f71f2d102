// CSmtpSession: the mail object's SMTP client connection.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/byte_queue.h"
#include "loop/clock.h"
#include "loop/main_thread.h"
#include "mail/mail_job.h"
#include "mail/mime_composer.h"
#include "mail/smtp_reply_reader.h"
#include "net/select_socket.h"
#include "tls/tls_byte_stream.h"

namespace netvane {

class CMailQueue;

/// A mail object's TLS settings and login, as each attempt starts with them: immutable,
/// shared between the mail object and its session, a new one for every change. The
/// password lives only here (and, for the moment of sending, in the session's buffer of
/// the AUTH command, which is wiped after the send); it is wiped when the last holder
/// lets go.
struct MailSecurity {
  MailSecurity() = default;
  MailSecurity(const MailSecurity&) = delete;
  MailSecurity& operator=(const MailSecurity&) = delete;
  ~MailSecurity();
  /// The authorities STARTTLS and port 465 verify with; null: the system store alone.
  std::shared_ptr<const TlsClientContext> trust;
  std::string user;  // empty: no login
  std::string password;
};

/// A mail job as the session checked it: trimmed, split, the server's port read.
struct CheckedMailJob {
  std::string host;  // the server without blanks and without ":port"
  int port = 25;
  MailHeaderFields headers;  // sender, To and Cc lists, subject
  std::string body;
  std::vector<std::string> attachList;
};

/// Checks a job and splits it; false when it is invalid (empty server, sender or
/// subject, a bad address, a line break where a header or command would carry it, an
/// attachment that is not a readable regular file).
bool CheckMailJob(const CMailJob& job, CheckedMailJob& checked);
/// Whether an address passes the session's check ("a@b", "Name <a@b>").
bool IsValidMailAddress(std::string_view address);
/// The address for MAIL FROM and RCPT TO: the text inside "<...>" if any, else all of it.
std::string BareAddress(std::string_view address);

/// Delivers the jobs the mail queue hands it, one connection at a time: checks the job,
/// connects to the server (port 25 unless the server reads "host:port"), conducts the
/// dialogue, sends the composed message and posts each attempt's outcome (900, 901 with
/// the job's mailId) to the mail object's receiver. After a success it keeps the
/// connection for the next waiting job to the same server. One per mail object, reused
/// for every job; owned by CMailQueue and ended with Dispose. start runs on the main
/// thread; the dialogue runs on the select thread (OnConnect(-1) on the connect thread).
class CSmtpSession final : public CSelectSocket, private MailSink {
 public:
  static constexpr int kSmtpPort = 25;
  /// The port of SMTP over TLS from the first byte (RFC 8314).
  static constexpr int kSubmissionsPort = 465;
  /// How long a TLS handshake may take, on the session's clock.
  static constexpr std::chrono::seconds kHandshakeTime{30};
  static constexpr int kReceiveChunk = 2920;
  static constexpr int kSendWindowBytes = 2920;
  /// Idle ticks (about a second each) of server silence that fail the attempt.
  static constexpr int kIdleLimitTicks = 30;
  /// Pause between RSET and the close after a failed dialogue.
  static constexpr std::chrono::milliseconds kErrorPause{2000};
  /// How long one send window may wait for the server to take bytes before the attempt
  /// fails (the silence rule does not count while a flush waits).
  static constexpr int kSendStallMs = 30000;
  /// The select thread's priority. The dialogue is one round trip after another, each
  /// waiting for this thread to wake on the server's reply; at the lowest priority (nice
  /// 19) a busy machine leaves it waiting for a CPU far longer than the server takes to
  /// answer, job after job. It runs at the process's own priority instead, as the client
  /// that asked for the mail does.
  static constexpr int kSelectPriority = kPriorityNormal;

  CSmtpSession(CMailQueue& queue, NotifyHandle window, const Clock& clock);
  ~CSmtpSession() override = default;

  /// Main thread. Waits for the previous connection's threads to end, checks the job and
  /// starts connecting. False when the job ended here (reported with status 1: invalid,
  /// or no socket could be made; the latter is also put back once).
  bool start(const CMailJob& job, std::shared_ptr<const MailSecurity> security = nullptr);
  /// Any thread: why the last attempt failed, "" after one that worked.
  std::string LastError() const;

  // ---- Overrides (select thread; Close from any thread) ----
  void Close() override;
  int Receive(char* buffer, int length, int flags = 0) override;
  int Send(const char* data, int length, int flags = 0) override;
  void OnReceive(int error) override;
  void OnClose(int error) override;
  void OnConnect(int error) override;
  void OnTimer(int kind) override;

 private:
  /// Where the dialogue stands: the command sent last, and so the reply awaited.
  enum class SmtpState : int {
    Greeting = 1,       // connected, or reset after a refusal or QUIT: waits for 220
    Helo = 2,           // HELO sent: 250
    Ehlo = 12,          // EHLO sent: 250, its lines naming the server's extensions
    StartTls = 13,      // STARTTLS sent: 220, then the handshake
    AuthPlain = 14,     // AUTH PLAIN and the credentials sent: 235
    AuthUser = 15,      // AUTH LOGIN sent: 334, then the user name
    AuthPassword = 16,  // the user name sent: 334, then the password
    AuthDone = 17,      // the password sent: 235
    MailFrom = 3,       // MAIL FROM sent: 250
    RcptTo = 4,         // naming the To list, one RCPT TO per 250
    RcptCc = 5,         // naming the Cc list, one RCPT TO per 250
    Data = 6,           // DATA sent: 354, then the message goes out
    MessageSent = 10,   // the message and its final dot sent: 250
    Quit = 11,          // QUIT sent: 221
  };

  // MailSink: the send buffer (outBuffer) and its flush.
  void Append(std::string_view bytes) override;
  int Size() const override;
  bool Flush() override;

  void HandleLine(const std::string& line);
  std::string_view ExpectedCode() const;
  /// Appends a command and flushes it; false (the attempt already failed) on a send error.
  bool SendCommand(const std::string& command);
  bool NameRecipient(const std::string& address);
  void SendMessage();
  void AfterSuccess();
  void Report(int status);
  /// The attempt failed for `reason`: report it, offer the job back to the queue (unless
  /// `retry` is false: a refusal that another attempt would meet again), then either close
  /// at once (connection lost, time-out, send error) or send RSET and close after the pause.
  void Fail(bool resetFirst, std::string reason, bool retry = true);
  void SetLastError(std::string reason);
  /// After the EHLO (or HELO) reply: STARTTLS, the login or the envelope, as the server's
  /// extensions and the session's security say.
  void AfterHello();
  void SendMailFrom();
  /// Select thread: the TLS handshake after STARTTLS's 220 or the connect to port 465;
  /// false when the attempt failed.
  bool SecureConnection();
  /// Sends a command that carries the credentials, straight to the socket, and wipes it.
  bool SendSecret(std::string& command);
  /// Base64 of `bytes` appended to `out`, through a buffer that is wiped.
  static void AppendBase64(std::string& out, std::string_view bytes);
  bool Offers(std::string_view extension) const;
  bool OffersAuth(std::string_view mechanism) const;

  CMailQueue& queue_;
  const NotifyHandle window_;
  const Clock& clock_;

  std::atomic<SmtpState> state_{SmtpState::Greeting};
  CMailJob job_;
  CheckedMailJob checked_;
  size_t index_ = 0;                  // recipients of the current list already named
  std::atomic<bool> closing_{false};  // the outcome is reported; only the close is left
  // Select thread while a dialogue runs; set by start before it.
  std::shared_ptr<const MailSecurity> security_;
  std::shared_ptr<const TlsClientContext> systemTrust_;  // made at the first TLS without one
  TlsByteStream* tls_ = nullptr;                         // owned by the socket
  std::vector<std::string> extensions_;  // the EHLO reply's lines after the first, upper-cased
  bool secure_ = false;                  // TLS is up
  bool loggedIn_ = false;
  mutable std::mutex errorLock_;
  std::string lastError_;  // guarded by errorLock_
  std::atomic<int> idleTicks_{0};
  bool pausing_ = false;  // select thread: between RSET and the close
  Clock::TimePoint pauseEnd_{};

  mutable std::mutex outLock_;  // guards outBuffer_
  CByteQueue outBuffer_;
  std::vector<char> sendWindow_;  // only the flushing thread
  CSmtpReplyReader inBuffer_;
};

}  // namespace netvane
