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

namespace netvane {

/// Source of the current time for Netvane's time-based rules; any thread may read it.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  /// Monotonic time: never jumps, only for intervals.
  virtual TimePoint Now() const = 0;
  /// Calendar time in whole seconds since 1970-01-01 UTC.
  virtual int64_t CalendarSeconds() const = 0;
};

/// The system's steady and calendar clocks; stateless, shared by every thread.
class SystemClock final : public Clock {
 public:
  TimePoint Now() const override;
  int64_t CalendarSeconds() const override;

  static const SystemClock& Instance();
};

/// A clock that moves only when its owner (a test) advances it; any thread may read it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t calendarSeconds = 1'700'000'000);

  TimePoint Now() const override;
  int64_t CalendarSeconds() const override;

  /// Moves both readings forward; a negative step is ignored (time never runs back).
  void Advance(std::chrono::milliseconds step);
  /// Moves both readings to the monotonic time `when`, if it lies ahead.
  void AdvanceTo(TimePoint when);
  /// Sets the calendar reading only, as when the system's clock is changed.
  void SetCalendarSeconds(int64_t seconds);

 private:
  std::atomic<int64_t> monotonicMs_{0};
  std::atomic<int64_t> calendarMs_;
};

}  // namespace netvane
