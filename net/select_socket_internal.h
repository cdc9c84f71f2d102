// Internal header of CSelectSocket's implementation (the files of net/ that make its
// parts). Not for use outside net/.
#pragma once

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace netvane::select_internal {

// The system's monotonic time, read coarsely: the idle clock when an object runs on the
// system clock, and the re-check deadline. Those deadlines are a second or more apart
// (100 ms for a re-check), so the coarse clock (one scheduler tick of resolution, no
// time-counter read) is exact enough, and it is read on every Send and Receive.
inline int64_t NowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

inline bool IsWouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

// A poll timeout in whole milliseconds, rounded up, for a deadline in nanoseconds.
inline int MillisecondsUntil(int64_t deadline, int64_t now) {
  if (deadline <= now) {
    return 0;
  }
  const int64_t ms = (deadline - now + 999'999) / 1'000'000;
  return static_cast<int>(std::min<int64_t>(ms, 1'000'000));
}

}  // namespace netvane::select_internal
