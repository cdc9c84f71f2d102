// What every vane command shares: exit codes, the one-line errors, argument reading.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vane {

/// The documented exit codes (vane.1, EXIT STATUS). Where curl has a code for the same
/// outcome, vane uses curl's number, so scripts written for one read the other.
enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,     // anything not listed below
  kExitUsage = 2,       // a command line vane cannot read
  kExitNoEngine = 4,    // no session bus, netvane not registered, the engine gone
  kExitConnect = 7,     // the site could not be reached
  kExitCutShort = 18,   // a response that failed or ended early
  kExitHttpError = 22,  // --fail and an HTTP status of 400 or above
  kExitWrite = 23,      // the body could not be written where it was to go
  kExitRead = 26,       // the request body could not be read
  kExitTimeout = 28,    // --max-time passed
  kExitRedirects = 47,  // more than 10 redirects
  kExitInterrupted = 130,
};

/// A command that cannot go on: main prints "vane: <message>" on standard error and exits
/// with `code`. The message says what to do where vane knows it.
class Failure : public std::runtime_error {
 public:
  Failure(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};

/// A usage error of one command: main prints the message and "try vane CMD --help".
class UsageError : public Failure {
 public:
  explicit UsageError(const std::string& message) : Failure(kExitUsage, message) {}
};

/// The words of a command line after the command's name, read one at a time. Options may
/// come before, between or after the operands; "--" ends the options.
class Args {
 public:
  explicit Args(std::vector<std::string> words) : words_(std::move(words)) {}

  bool Done() const { return next_ >= words_.size(); }
  /// The next word, as it is.
  const std::string& Peek() const { return words_[next_]; }
  std::string Take() { return words_[next_++]; }
  /// Whether the next word is an option (and not "-" or an operand after "--").
  bool AtOption();
  /// The value of option `name`: the next word, or a usage error when there is none.
  std::string Value(const std::string& name);
  /// A whole number from `lo` to `hi` given to option `name`.
  static int64_t Number(const std::string& name, const std::string& text, int64_t lo, int64_t hi);

 private:
  std::vector<std::string> words_;
  size_t next_ = 0;
  bool operandsOnly_ = false;
};

/// Prints `text` to standard output or error, whole (a short write is retried).
bool WriteAll(int fd, const void* data, size_t size);
bool WriteAll(int fd, const std::string& text);
/// Every byte of descriptor `fd` until its end; Failure(kExitRead) when it fails.
std::string ReadAll(int fd, const std::string& what);

}  // namespace vane
