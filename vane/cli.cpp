/*
 * Reads command-line words one at a time and moves whole buffers through file descriptors. A
 * caller loops until Done, asks AtOption about the next word and then consumes it with Take or
 * Value; next_ is the position they share.
 */
#include "vane/cli.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace vane {

bool Args::AtOption() {
  if (Done() || operandsOnly_) {
    return false;
  }
  const std::string& word = Peek();
  if (word == "--") {
    // The "--" itself is consumed here, so for the words -- -x the caller next takes -x as an
    // operand.
    operandsOnly_ = true;
    ++next_;
    return false;
  }
  return word.size() > 1 && word[0] == '-';
}

std::string Args::Value(const std::string& name) {
  if (Done()) {
    throw UsageError(name + " needs a value");
  }
  return Take();
}

int64_t Args::Number(const std::string& name, const std::string& text, int64_t lo, int64_t hi) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character it cannot use: 12x leaves ptr short of end and is
  // refused.
  if (text.empty() || ec != std::errc() || ptr != end || value < lo || value > hi) {
    throw UsageError(name + " takes a whole number from " + std::to_string(lo) + " to " +
                     std::to_string(hi) + ", not \"" + text + "\"");
  }
  return value;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      // A signal interrupted the call before it wrote anything, so the same bytes are tried again.
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const std::string& text) {
  return WriteAll(fd, text.data(), text.size());
}

std::string ReadAll(int fd, const std::string& what) {
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      throw Failure(kExitRead, "cannot read " + what + ": " + std::strerror(errno));
    }
    if (n == 0) {
      return data;
    }
    data.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace vane
