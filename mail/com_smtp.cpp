#include "mail/com_smtp.h"

#include <stdexcept>

#include "net/socket_startup.h"

namespace netvane {

CComSMTP::CComSMTP(const ComSmtpSetup& setup)
    : mainThread_(*setup.mainThread),
      clock_(setup.clock != nullptr ? *setup.clock : SystemClock::Instance()),
      events_(setup.events) {
  if (!StartSockets()) {
    // Without sockets the object takes and counts jobs but never dispatches them.
    if (setup.warn) setup.warn(kSocketSupportMessage);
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
