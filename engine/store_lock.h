// StoreLock: the lock of one of the engine's stores (named values, pooled objects).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "loop/clock.h"

namespace netvane {

/// Keeps one operation at a time inside a store. Take waits at most a bounded time
/// (10 s) measured on the engine's clock, so a test moves past the wait by advancing a
/// ManualClock instead of sleeping; TryTake never waits (the housekeeping purges). Not
/// reentrant: a holder that takes it again waits out the bound and fails. Any thread.
class StoreLock final : private ClockWaiter {
 public:
  static constexpr std::chrono::seconds kWait{10};

  explicit StoreLock(const Clock& clock) : clock_(clock) {}
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock() = default;

  /// Takes the lock, waiting at most `wait` on the clock; false when it stayed held.
  bool Take(std::chrono::milliseconds wait = kWait);
  /// Takes the lock only if it is free.
  bool TryTake();
  /// Gives back a lock this caller took.
  void Give();

 private:
  // Called under the clock's waiter lock; takes only state_, which no one holds while
  // registering with the clock.
  void OnClockMoved() override;

  const Clock& clock_;
  std::mutex state_;  // guards held_ and moves_; never held across a wait on anything else
  std::condition_variable changed_;
  bool held_ = false;
  uint64_t moves_ = 0;
};

/// Holds a StoreLock from a successful take to the end of the scope.
class StoreHold {
 public:
  enum class Mode { Wait, TryOnly };
  explicit StoreHold(StoreLock& lock, Mode mode = Mode::Wait)
      : lock_(lock), held_(mode == Mode::Wait ? lock.Take() : lock.TryTake()) {}
  ~StoreHold() {
    if (held_) lock_.Give();
  }
  StoreHold(const StoreHold&) = delete;
  StoreHold& operator=(const StoreHold&) = delete;

  explicit operator bool() const { return held_; }

 private:
  StoreLock& lock_;
  bool held_;
};

}  // namespace netvane
