// Time as Netvane's time-based rules read it.
//
// Ticks, idle limits and timeouts use the monotonic reading; lifetimes and purges
// of stored values use calendar time in whole seconds. Every rule reads a Clock
// it was given, so tests drive time with ManualClock and a 60 s rule is tested in
// milliseconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace netvane {

/// A thread that waits for a deadline on a Clock (a select thread in poll), told when the
/// clock's monotonic time is moved by hand so that it computes its wait again. Called on
/// the thread that moves the clock, under the clock's waiter lock: it only signals (writes
/// an eventfd), it never waits and never calls back into the clock.
class ClockWaiter {
 public:
  virtual void OnClockMoved() = 0;

 protected:
  ~ClockWaiter() = default;
};

/// Source of the current time for Netvane's time-based rules; any thread may read it.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  /// Monotonic time: never jumps, only for intervals.
  virtual TimePoint Now() const = 0;
  /// Calendar time in whole seconds since 1970-01-01 UTC.
  virtual int64_t CalendarSeconds() const = 0;

  /// Any thread: waiter is told whenever this clock's monotonic time is moved by hand,
  /// until RemoveWaiter. A clock whose time only passes (the system clock) never tells:
  /// a wait bounded by the deadline's distance is then exact.
  virtual void AddWaiter(ClockWaiter& waiter) const { (void)waiter; }
  /// Any thread: once this returns, waiter is not called any more.
  virtual void RemoveWaiter(ClockWaiter& waiter) const { (void)waiter; }
};

/// The system's steady and calendar clocks; stateless, shared by every thread.
class SystemClock final : public Clock {
 public:
  TimePoint Now() const override;
  int64_t CalendarSeconds() const override;

  static const SystemClock& Instance();
};

/// A clock that moves only when its owner (a test) advances it; any thread may read it.
/// Each advance tells the registered waiters, so that threads waiting for a deadline on it
/// notice at once, without polling it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t calendarSeconds = 1'700'000'000);

  TimePoint Now() const override;
  int64_t CalendarSeconds() const override;
  void AddWaiter(ClockWaiter& waiter) const override;
  void RemoveWaiter(ClockWaiter& waiter) const override;

  /// Moves both readings forward, then tells the waiters; a negative step is ignored
  /// (time never runs back).
  void Advance(std::chrono::milliseconds step);
  /// Moves both readings to the monotonic time `when`, if it lies ahead.
  void AdvanceTo(TimePoint when);
  /// Sets the calendar reading only, as when the system's clock is changed.
  void SetCalendarSeconds(int64_t seconds);

 private:
  std::atomic<int64_t> monotonicMs_{0};
  std::atomic<int64_t> calendarMs_;
  // Registration does not change the time, so a const clock takes waiters.
  mutable std::mutex waitersLock_;  // guards waiters_; held while they are told
  mutable std::vector<ClockWaiter*> waiters_;
};

}  // namespace netvane
