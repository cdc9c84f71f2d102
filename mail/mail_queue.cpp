#include "mail/mail_queue.h"

#include "mail/smtp_session.h"

namespace netvane {

CMailQueue::CMailQueue(NotifyHandle window, const Clock& clock) : window_(window), clock_(clock) {}

CMailQueue::~CMailQueue() {
  // Dispose joins the session's threads, which may still call into this queue until then.
  if (session_ != nullptr) session_->Dispose();
  session_ = nullptr;
}

void CMailQueue::Submit(CMailJob job) {
  std::lock_guard<std::mutex> hold(lock_);
  pending_.push_back(std::move(job));
}

int CMailQueue::PendingCount() const {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int>(pending_.size());
}

void CMailQueue::ClearPending() {
  std::lock_guard<std::mutex> hold(lock_);
  pending_.clear();
}

void CMailQueue::DispatchStep() {
  if (isBusy() || PendingCount() == 0) return;
  if (session_ == nullptr) session_ = new CSmtpSession(*this, window_, clock_);
  CMailJob job;
  if (!popHead(job)) return;
  busy_.store(true, std::memory_order_release);
  // A job that could not start has ended in the session (reported there); the next tick
  // may dispatch the next one.
  if (!session_->start(job, security_)) setIdle();
}

std::string CMailQueue::LastError() const {
  return session_ != nullptr ? session_->LastError() : std::string();
}

bool CMailQueue::requeue(CMailJob job) {
  if (++job.retries > 1) return false;
  std::lock_guard<std::mutex> hold(lock_);
  pending_.push_back(std::move(job));
  return true;
}

bool CMailQueue::popHead(CMailJob& job) {
  std::lock_guard<std::mutex> hold(lock_);
  if (pending_.empty()) return false;
  job = std::move(pending_.front());
  pending_.pop_front();
  return true;
}

bool CMailQueue::popHeadIf(const std::string& server, CMailJob& job) {
  std::lock_guard<std::mutex> hold(lock_);
  if (pending_.empty() || pending_.front().server != server) return false;
  job = std::move(pending_.front());
  pending_.pop_front();
  return true;
}

}  // namespace netvane
