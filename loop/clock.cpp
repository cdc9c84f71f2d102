/*
 * Supplies time from the system's clocks or from two millisecond counters moved by hand. A manual
 * advance changes both counters before it calls the registered waiters, so a waiter's thread that
 * recomputes its wait sees the new time. Setting the calendar tells no waiter.
 */
#include "loop/clock.h"

namespace netvane {

Clock::TimePoint SystemClock::Now() const {
  return std::chrono::steady_clock::now();
}

int64_t SystemClock::CalendarSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const SystemClock& SystemClock::Instance() {
  static const SystemClock clock;
  return clock;
}

ManualClock::ManualClock(int64_t calendarSeconds) : calendarMs_(calendarSeconds * 1000) {}

Clock::TimePoint ManualClock::Now() const {
  return TimePoint{} + std::chrono::milliseconds(monotonicMs_.load());
}

int64_t ManualClock::CalendarSeconds() const {
  const int64_t ms = calendarMs_.load();
  // For -1 ms this gives -((1 + 999) / 1000) = -1, where plain division would truncate to 0.
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);  // floor, also before 1970
}

void ManualClock::AddWaiter(ClockWaiter& waiter) const {
  std::lock_guard lock(waitersLock_);
  waiters_.push_back(&waiter);
}

void ManualClock::RemoveWaiter(ClockWaiter& waiter) const {
  std::lock_guard lock(waitersLock_);
  std::erase(waiters_, &waiter);
}

void ManualClock::Advance(std::chrono::milliseconds step) {
  if (step.count() <= 0) return;
  monotonicMs_.fetch_add(step.count());
  calendarMs_.fetch_add(step.count());
  // Under the lock: a waiter that has returned from RemoveWaiter may be gone.
  std::lock_guard lock(waitersLock_);
  for (ClockWaiter* waiter : waiters_) {
    waiter->OnClockMoved();
  }
}

void ManualClock::AdvanceTo(TimePoint when) {
  // Rounding up makes a remainder below one millisecond still reach `when`.
  Advance(std::chrono::ceil<std::chrono::milliseconds>(when - Now()));
}

void ManualClock::SetCalendarSeconds(int64_t seconds) {
  calendarMs_.store(seconds * 1000);
}

}  // namespace netvane
