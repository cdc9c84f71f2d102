/*
 * Shows a transfer as one line on standard error that is redrawn in place. Start resets the
 * counters, Add moves them, and Tick draws when 200 ms have passed, so both can be called for each
 * chunk. Finish draws the final state and ends the line, but stays quiet if Draw has not marked a
 * line as open.
 */
#include "vane/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "vane/cli.h"

namespace vane {
namespace {

// Steps by 1000: 999 gives "999 B" and 1500 gives "1.5 kB". The limit of 4 is the last index of
// `units`.
std::string Size(double bytes) {
  const char* units[] = {"B", "kB", "MB", "GB", "TB"};
  int unit = 0;
  while (bytes >= 1000 && unit < 4) {
    bytes /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

// 90 seconds give "1:30" and 3725 give "1:02:05".
std::string Duration(double seconds) {
  auto s = std::lround(seconds);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

int TerminalWidth() {
  winsize size = {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 20) {
    return size.ws_col;
  }
  return 80;
}

}  // namespace

bool Progress::Wanted(bool silent) {
  return !silent && isatty(STDERR_FILENO) != 0;
}

void Progress::Start(int64_t total) {
  total_ = total;
  done_ = 0;
  start_ = Clock::now();
}

void Progress::Add(int64_t bytes) {
  done_ += bytes;
}

void Progress::Tick() {
  if (enabled_ && Clock::now() - lastDraw_ >= std::chrono::milliseconds(200)) {
    Draw();
  }
}

void Progress::Finish() {
  if (enabled_ && drawn_) {
    Draw();
    WriteAll(STDERR_FILENO, "\n");
    // Makes a second call, such as the destructor's, do nothing.
    drawn_ = false;
  }
}

void Progress::Draw() {
  lastDraw_ = Clock::now();
  double seconds = std::chrono::duration<double>(lastDraw_ - start_).count();
  double rate = seconds > 0.05 ? static_cast<double>(done_) / seconds : 0;
  std::string left = Size(static_cast<double>(done_));
  std::string right = "  " + Size(rate) + "/s";
  if (total_ >= 0) {
    left += " / " + Size(static_cast<double>(total_));
    // A total of 0 would divide by zero and counts as complete.
    int percent = total_ > 0 ? static_cast<int>(done_ * 100 / total_) : 100;
    left += "  " + std::to_string(std::min(percent, 100)) + "%";
    if (rate > 0 && done_ < total_) {
      right += "  " + Duration(static_cast<double>(total_ - done_) / rate) + " left";
    } else {
      right += "  " + Duration(seconds);
    }
  } else {
    right += "  " + Duration(seconds);
  }
  // One column stays free so that the line does not wrap, as "\r" goes back to the start of the
  // current row alone.
  int width = TerminalWidth() - 1;
  // The 4 covers "  [" and "]".
  int barWidth = width - static_cast<int>(left.size() + right.size()) - 4;
  std::string bar;
  if (barWidth >= 10) {
    if (total_ > 0) {
      int filled = static_cast<int>(std::min<int64_t>(done_, total_) * barWidth / total_);
      bar = "  [" + std::string(filled, '#') + std::string(barWidth - filled, '-') + "]";
    }
  }
  std::string line = "\r" + left + bar + right;
  // Erases what a longer earlier line left to the right.
  line += "\033[K";
  WriteAll(STDERR_FILENO, line);
  drawn_ = true;
}

}  // namespace vane
