// The SMTP session's view of what the server sent: complete reply lines and their codes.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "http/byte_queue.h"

namespace netvane {

/// How a reply line stands against the code the dialogue waits for (RFC 5321, 4.2.1).
enum class ReplyKind {
  Accepted,      // the final line of a reply that starts with the expected code
  Continuation,  // "250-..." and the like: more lines of the same reply follow
  Refused,       // the final line of any other reply
  Ignored,       // an empty line: no reply at all, nothing moves
};

/// Classifies one reply line (without its CR LF) against `expected` ("250").
ReplyKind ClassifyReply(std::string_view line, std::string_view expected);

/// The received bytes not yet consumed (the session's inBuffer), cut into reply lines at
/// CR LF. Every complete line is handed out, so several lines arriving in one read are all
/// seen; a partial line waits for the rest. Lines longer than kMaxLineBytes are handed out
/// in pieces of that size, so a server that never ends its line cannot grow the buffer
/// without bound. Guarded by its own lock: any thread.
class CSmtpReplyReader {
 public:
  /// RFC 5321 allows 512 bytes for a reply line; a longer one is still read, in pieces.
  static constexpr int kMaxLineBytes = 4096;

  void Append(const char* bytes, int length);
  /// Takes the next complete line (without CR LF); false when none is complete.
  bool NextLine(std::string& line);
  void Clear();
  int Size() const;

 private:
  mutable std::mutex lock_;
  CByteQueue buffer_;
};

}  // namespace netvane
