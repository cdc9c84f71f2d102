// TimedLock: a lock whose wait for it is bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace netvane {

/// A lock that a thread can wait for with a limit (Lockable, so std::lock_guard takes it).
/// Built from a mutex and a condition variable rather than std::timed_mutex: g++'s
/// library takes a timed_mutex with pthread_mutex_clocklock, which ThreadSanitizer does
/// not intercept, so a sanitized build saw every release of it as the unlock of an
/// unlocked mutex and none of the order it gives. The condition variable waits on the
/// steady clock: a change of the calendar clock neither lengthens nor cuts a wait.
///
/// Any thread may take it; it is released by the thread that holds it.
class TimedLock {
 public:
  TimedLock() = default;
  TimedLock(const TimedLock&) = delete;
  TimedLock& operator=(const TimedLock&) = delete;

  void lock() {
    std::unique_lock hold(mutex_);
    freed_.wait(hold, [this] { return !held_; });
    held_ = true;
  }

  /// Takes the lock if it is free now.
  bool try_lock() {
    const std::lock_guard hold(mutex_);
    if (held_) return false;
    held_ = true;
    return true;
  }

  /// Takes the lock, waiting for it at most `wait`; false when it stayed held.
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
    std::unique_lock hold(mutex_);
    if (!freed_.wait_for(hold, wait, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }

  void unlock() {
    // Woken under the mutex: once a waiter runs, this thread no longer touches the lock,
    // which its owner may then destroy.
    const std::lock_guard hold(mutex_);
    held_ = false;
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  bool held_ = false;
};

}  // namespace netvane
