// Test support: waiting for a condition that another thread or process makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace netvane::testing {

/// Checks `done` every `interval` until it holds (true) or `limit` has passed (false),
/// checking once more at the end. For conditions that nothing announces: a process that
/// has ended, a file that has appeared, a counter a select thread moves.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds interval = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace netvane::testing
