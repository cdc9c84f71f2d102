#include "engine/store_lock.h"

namespace netvane {

bool StoreLock::TryTake() {
  std::lock_guard<std::mutex> hold(state_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool StoreLock::Take(std::chrono::milliseconds wait) {
  if (TryTake()) return true;
  const Clock::TimePoint deadline = clock_.Now() + wait;
  // Registered before state_ is taken: the clock tells its waiters under its own lock,
  // and OnClockMoved takes state_, so the order is always clock first.
  clock_.AddWaiter(*this);
  bool taken = false;
  {
    std::unique_lock<std::mutex> hold(state_);
    for (;;) {
      if (!held_) {
        held_ = true;
        taken = true;
        break;
      }
      const Clock::TimePoint now = clock_.Now();
      if (now >= deadline) break;
      const uint64_t seen = moves_;
      changed_.wait_for(hold, deadline - now, [&] { return !held_ || moves_ != seen; });
    }
  }
  clock_.RemoveWaiter(*this);
  return taken;
}

void StoreLock::Give() {
  {
    std::lock_guard<std::mutex> hold(state_);
    held_ = false;
  }
  changed_.notify_all();
}

void StoreLock::OnClockMoved() {
  {
    std::lock_guard<std::mutex> hold(state_);
    ++moves_;
  }
  changed_.notify_all();
}

}  // namespace netvane
