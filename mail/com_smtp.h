// CComSMTP: the mail object behind one ComSMTP client object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/com_smtp1.h"
#include "loop/clock.h"
#include "loop/main_thread.h"
#include "mail/mail_queue.h"

namespace netvane {

/// Asked when the desktop session wants to end while a mail is in flight; the
/// application's session-end handling shows it as a Yes/No box (Yes lets the session
/// end, No keeps it). Line breaks are CR LF.
inline constexpr std::string_view kMailBusyAtShutdownPrompt =
    "Windows is shutting down...\r\n"
    "The Netvane Server is still BUSY!...\r\n"
    "\r\n"
    "If this happens often... please contact the programmer that gave you the Mail Serving "
    "Application.\r\n"
    "\r\n"
    "YES... will force Netvane to shut down... it may cause exceptions... and loss of data to "
    "clients using it.\r\n"
    "NO... will stop the operating system from shutting down.\r\n"
    "\r\n"
    "Yes (kill) Or No (wait)?";

/// Carries the MailStatus event of a mail object to its client; implemented by the
/// application's bus binding. Main thread only; may serve client calls while it waits
/// for the client's reply, but fires nothing else meanwhile.
class MailEventDelivery {
 public:
  virtual void MailStatus(int32_t mailId, int32_t status) = 0;

 protected:
  ~MailEventDelivery() = default;
};

/// What a mail object is built with; everything but mainThread may be left null.
struct ComSmtpSetup {
  MainThread* mainThread = nullptr;            // required; must outlive the object
  const Clock* clock = nullptr;                // the system clock when null
  MailEventDelivery* events = nullptr;         // events go nowhere when null
  std::function<void(std::string_view)> warn;  // the socket start-up failure goes here
};

/// The mail object of one client: takes mail jobs (org.netvane.ComSMTP1), keeps them in
/// its queue, hands one at a time to its SMTP session on the 2000 ms tick of the main
/// thread and fires MailStatus for every attempt the session reports. Its receiver on the
/// main thread stands for the object's notification window. Main thread only.
class CComSMTP final : public ComSMTP1Interface, private NotifyReceiver {
 public:
  explicit CComSMTP(const ComSmtpSetup& setup);
  /// Stops the tick, disposes of the session (joining its threads) and drops waiting jobs
  /// without an event.
  ~CComSMTP() override;
  CComSMTP(const CComSMTP&) = delete;
  CComSMTP& operator=(const CComSMTP&) = delete;

  /// False when the socket library could not be started: jobs are then taken and counted
  /// but never dispatched.
  bool IsUsable() const { return window_ != NotifyHandle{}; }
  /// A job, or a chain of jobs for one server, is in the session: the end of the desktop
  /// session should be asked about (kMailBusyAtShutdownPrompt).
  bool IsBusy() const { return queue_ && queue_->isBusy(); }

  // ---- org.netvane.ComSMTP1 ----
  void SendMail(int32_t inMailID, const std::string& inServer, const std::string& inFrom,
                const std::string& inTo, const std::string& inCc, const std::string& inSubject,
                const std::string& inBody, const std::string& inAttachments) override;
  int32_t PendingCount() override;
  void ClearPending() override;

  // ---- The mail object's methods of org.netvane.Secure1 ----
  /// Adds the authorities of a PEM file to those STARTTLS and port 465 trust; "" when
  /// added, otherwise why not (and nothing changed).
  std::string SetTrust(const std::string& inCaFile);
  /// The login of every later attempt (AUTH over TLS only); an empty user, none. The
  /// password is kept only in the object's MailSecurity, wiped when it is replaced or the
  /// object ends; the caller wipes its own copy.
  void SetMailLogin(const std::string& inUser, const std::string& inPassword);
  /// Why the last attempt failed; "" after one that worked.
  std::string LastMailError();

 private:
  void OnNotify(int code, int index) override;
  /// The dispatch step.
  void OnTick() override;

  MainThread& mainThread_;
  const Clock& clock_;
  MailEventDelivery* events_;
  bool socketsStarted_ = false;
  NotifyHandle window_;
  std::unique_ptr<CMailQueue> queue_;
  std::vector<std::string> trustFiles_;
  std::shared_ptr<const MailSecurity> security_;  // shared with the session's attempts
};

}  // namespace netvane
