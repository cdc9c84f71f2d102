#include "mail/smtp_reply_reader.h"

namespace netvane {

ReplyKind ClassifyReply(std::string_view line, std::string_view expected) {
  if (line.empty()) return ReplyKind::Ignored;
  // A code followed by "-" announces further lines of the same reply; the reply's last
  // line (code, then a blank or nothing) is the one the dialogue acts on.
  if (line.size() >= 4 && line[3] == '-') return ReplyKind::Continuation;
  return line.starts_with(expected) ? ReplyKind::Accepted : ReplyKind::Refused;
}

void CSmtpReplyReader::Append(const char* bytes, int length) {
  std::lock_guard<std::mutex> hold(lock_);
  buffer_.Append(bytes, 1, length);
}

bool CSmtpReplyReader::NextLine(std::string& line) {
  std::lock_guard<std::mutex> hold(lock_);
  int64_t end = 0;
  if (!buffer_.Find("\r\n", end)) {
    // A line without an end so far: handed out once it is overlong, kept otherwise.
    if (buffer_.Size() < kMaxLineBytes) return false;
    end = kMaxLineBytes;
    line.resize(static_cast<size_t>(end));
    buffer_.Take(line.data(), 1, end);
    return true;
  }
  if (end > kMaxLineBytes) end = kMaxLineBytes;
  line.resize(static_cast<size_t>(end));
  buffer_.Take(line.data(), 1, end);
  int64_t crlf = 0;
  if (buffer_.Find("\r\n", crlf) && crlf == 0) buffer_.Discard(2);
  return true;
}

void CSmtpReplyReader::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  buffer_.Clear();
}

int CSmtpReplyReader::Size() const {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int>(std::min<int64_t>(buffer_.Size(), INT32_MAX));
}

}  // namespace netvane
