// CMailQueue: the ComSMTP object's waiting jobs and their hand-over to the SMTP session.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "loop/clock.h"
#include "loop/main_thread.h"
#include "mail/mail_job.h"

namespace netvane {

class CSmtpSession;
struct MailSecurity;

/// Outcome notifications the session posts to the mail object's receiver, with the
/// job's mailId as index: MailStatus(mailId, 0) and MailStatus(mailId, 1).
inline constexpr int NotifyMailSent = 900;
inline constexpr int NotifyMailFailed = 901;

/// The first-in first-out list of waiting jobs and the one SMTP session that delivers
/// them. Owned by the mail object. Submission, counting, clearing and the dispatch step
/// run on the main thread; the session's select thread calls requeue, popHead
/// and setIdle. `lock_` guards the list and is never held while calling out.
class CMailQueue {
 public:
  /// `window` receives the session's outcome notifications; `clock` counts the session's
  /// idle and pause times.
  CMailQueue(NotifyHandle window, const Clock& clock);
  /// Disposes of the session (joining its threads); waiting jobs go without an event.
  ~CMailQueue();
  CMailQueue(const CMailQueue&) = delete;
  CMailQueue& operator=(const CMailQueue&) = delete;

  // ---- Main thread ----
  /// Appends the job at the tail; nothing is checked here.
  void Submit(CMailJob job);
  /// Jobs waiting (the one in the session is not counted; one put back for its retry is).
  int PendingCount() const;
  /// Drops every waiting job; the job in the session goes on.
  void ClearPending();
  /// One dispatch tick: hands the oldest waiting job to the session unless it is busy.
  void DispatchStep();
  /// The TLS settings and login every later attempt starts with.
  void SetSecurity(std::shared_ptr<const MailSecurity> security) {
    security_ = std::move(security);
  }
  /// Any thread: why the last attempt failed, "" after one that worked or before any.
  std::string LastError() const;

  // ---- Any thread (the session's select thread) ----
  /// Counts a failed attempt; puts the job back at the tail after its first failure and
  /// drops it after its second. True when it was put back.
  bool requeue(CMailJob job);
  /// Removes and returns the oldest waiting job; false when none waits.
  bool popHead(CMailJob& job);
  /// Removes the oldest waiting job when its server string equals `server` byte for byte
  /// (the peek and the removal in one step under the lock); false otherwise.
  bool popHeadIf(const std::string& server, CMailJob& job);
  /// The session's connection has closed.
  void setIdle() { busy_.store(false, std::memory_order_release); }
  /// A job, or a chain of jobs for one server, is in the session.
  bool isBusy() const { return busy_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex lock_;  // guards pending_
  std::list<CMailJob> pending_;
  std::atomic<bool> busy_{false};
  NotifyHandle window_;
  const Clock& clock_;
  CSmtpSession* session_ = nullptr;  // made at the first dispatch; ends through Dispose
  std::shared_ptr<const MailSecurity> security_;  // main thread
};

}  // namespace netvane
