/*
 * Turns a client's mail calls into jobs on a CMailQueue and brings the outcomes back as MailStatus
 * events. SendMail only queues a job; the main thread's tick later reaches OnTick, whose dispatch
 * step may hand one to the SMTP session. Outcomes return through the main-thread receiver to
 * OnNotify. SetTrust and SetMailLogin each publish a new MailSecurity that keeps the half they do
 * not change.
 */
#include "mail/com_smtp.h"

#include <stdexcept>

#include "mail/smtp_session.h"
#include "net/socket_startup.h"

namespace netvane {

CComSMTP::CComSMTP(const ComSmtpSetup& setup)
    : mainThread_(*setup.mainThread),
      clock_(setup.clock != nullptr ? *setup.clock : SystemClock::Instance()),
      events_(setup.events) {
  if (!StartSockets()) {
    // Without sockets the object takes and counts jobs but never dispatches them.
    if (setup.warn) setup.warn(kSocketSupportMessage);
    // With a null handle and no AddReceiver call no tick reaches this object, so DispatchStep
    // never runs. The queue exists all the same, because the client methods use it without a null
    // check.
    queue_ = std::make_unique<CMailQueue>(NotifyHandle{}, clock_);
    return;
  }
  socketsStarted_ = true;
  window_ = mainThread_.AddReceiver(*this);
  queue_ = std::make_unique<CMailQueue>(window_, clock_);
}

CComSMTP::~CComSMTP() {
  // The receiver goes first: outcomes still queued for it are dropped, no event is fired
  // from a dying object.
  if (window_) mainThread_.RemoveReceiver(window_);
  // Destroying the queue joins the session's threads, so this has to come before StopSockets.
  queue_.reset();
  if (socketsStarted_) StopSockets();
}

void CComSMTP::SendMail(int32_t inMailID, const std::string& inServer, const std::string& inFrom,
                        const std::string& inTo, const std::string& inCc,
                        const std::string& inSubject, const std::string& inBody,
                        const std::string& inAttachments) {
  CMailJob job;
  job.mailId = inMailID;
  job.server = inServer;
  job.from = inFrom;
  job.to = inTo;
  job.cc = inCc;
  job.subject = inSubject;
  job.body = inBody;
  job.attachments = inAttachments;
  queue_->Submit(std::move(job));
}

int32_t CComSMTP::PendingCount() {
  return queue_->PendingCount();
}

void CComSMTP::ClearPending() {
  queue_->ClearPending();
}

std::string CComSMTP::SetTrust(const std::string& inCaFile) {
  std::vector<std::string> files = trustFiles_;
  files.push_back(inCaFile);
  std::string error;
  std::shared_ptr<const TlsClientContext> trust = TlsClientContext::Make(files, error);
  // Members change only after Make has accepted the whole list, so a bad file leaves the earlier
  // trust in force.
  if (trust == nullptr) return error;
  trustFiles_ = std::move(files);
  // A new object instead of an edit in place: a running attempt may still share the old one.
  auto security = std::make_shared<MailSecurity>();
  security->trust = std::move(trust);
  if (security_ != nullptr) {
    security->user = security_->user;
    security->password = security_->password;
  }
  security_ = std::move(security);
  queue_->SetSecurity(security_);
  return {};
}

void CComSMTP::SetMailLogin(const std::string& inUser, const std::string& inPassword) {
  auto security = std::make_shared<MailSecurity>();
  if (security_ != nullptr) security->trust = security_->trust;
  security->user = inUser;
  // An empty user means no login, so a password passed with it is not stored.
  if (!inUser.empty()) security->password = inPassword;
  security_ = std::move(security);  // the one it replaces is wiped with its last holder
  queue_->SetSecurity(security_);
}

std::string CComSMTP::LastMailError() {
  return queue_->LastError();
}

void CComSMTP::OnNotify(int code, int index) {
  if (events_ == nullptr) return;
  if (code == NotifyMailSent) {
    events_->MailStatus(index, 0);
  } else if (code == NotifyMailFailed) {
    events_->MailStatus(index, 1);
  }
}

void CComSMTP::OnTick() {
  queue_->DispatchStep();
}

}  // namespace netvane
