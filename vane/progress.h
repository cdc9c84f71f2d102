// The progress bar vane draws on a terminal: bytes, rate and time left.
#pragma once

#include <cstdint>

#include "vane/session.h"

namespace vane {

/// One line on standard error, redrawn at most five times a second, for a transfer of
/// `total` bytes (-1 while unknown). Draws nothing unless enabled (standard error is a
/// terminal and --silent was not given). Used on the command's one thread.
class Progress {
 public:
  explicit Progress(bool enabled) : enabled_(enabled) {}
  ~Progress() { Finish(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  /// Starts counting a transfer afresh (after a redirect, say).
  void Start(int64_t total);
  void Add(int64_t bytes);
  /// Redraws when the last drawing is old enough.
  void Tick();
  /// Draws the last state and ends the line.
  void Finish();

  /// Whether vane should draw one: standard error is a terminal and not --silent.
  static bool Wanted(bool silent);

 private:
  void Draw();

  bool enabled_;
  bool drawn_ = false;
  int64_t total_ = -1;
  int64_t done_ = 0;
  Clock::time_point start_ = Clock::now();
  Clock::time_point lastDraw_{};
};

}  // namespace vane
