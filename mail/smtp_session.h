// CSmtpSession: the mail object's SMTP client connection.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "http/byte_queue.h"
#include "loop/clock.h"
#include "loop/main_thread.h"
#include "mail/mail_job.h"
#include "mail/mime_composer.h"
#include "mail/smtp_reply_reader.h"
#include "net/select_socket.h"

namespace netvane {

class CMailQueue;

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
  bool start(const CMailJob& job);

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
    Greeting = 1,      // connected, or reset after a refusal or QUIT: waits for 220
    Helo = 2,          // HELO sent: 250
    MailFrom = 3,      // MAIL FROM sent: 250
    RcptTo = 4,        // naming the To list, one RCPT TO per 250
    RcptCc = 5,        // naming the Cc list, one RCPT TO per 250
    Data = 6,          // DATA sent: 354, then the message goes out
    MessageSent = 10,  // the message and its final dot sent: 250
    Quit = 11,         // QUIT sent: 221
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
  /// The attempt failed: report it, offer the job back to the queue, then either close at
  /// once (connection lost, time-out, send error) or send RSET and close after the pause.
  void Fail(bool resetFirst);

  CMailQueue& queue_;
  const NotifyHandle window_;
  const Clock& clock_;

  std::atomic<SmtpState> state_{SmtpState::Greeting};
  CMailJob job_;
  CheckedMailJob checked_;
  size_t index_ = 0;                  // recipients of the current list already named
  std::atomic<bool> closing_{false};  // the outcome is reported; only the close is left
  std::atomic<int> idleTicks_{0};
  bool pausing_ = false;  // select thread: between RSET and the close
  Clock::TimePoint pauseEnd_{};

  mutable std::mutex outLock_;  // guards outBuffer_
  CByteQueue outBuffer_;
  std::vector<char> sendWindow_;  // only the flushing thread
  CSmtpReplyReader inBuffer_;
};

}  // namespace netvane
