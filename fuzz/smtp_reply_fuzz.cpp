// Fuzz target: the mail session's reply-line handling (the reader that cuts what the SMTP
// server sent into reply lines, and the classification of each line against the code the
// dialogue waits for) fed the bytes a hostile server could send, cut at arbitrary points.
// Lines never hold a CR LF and never exceed the line limit, the reader's buffer stays
// bounded, and unless a line reaches the limit the cuts never change the lines.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mail/smtp_reply_reader.h"

using netvane::ClassifyReply;
using netvane::CSmtpReplyReader;
using netvane::ReplyKind;

namespace {

std::vector<std::string> Feed(const uint8_t* wire, size_t size, const uint8_t* cuts,
                              size_t cutCount) {
  CSmtpReplyReader reader;
  std::vector<std::string> lines;
  std::string line;
  size_t at = 0;
  size_t cut = 0;
  while (at < size) {
    size_t piece = cutCount == 0 ? size : 1 + cuts[cut++ % cutCount] * 8;
    if (piece > size - at) piece = size - at;
    reader.Append(reinterpret_cast<const char*>(wire + at), static_cast<int>(piece));
    at += piece;
    while (reader.NextLine(line)) {
      if (line.size() > static_cast<size_t>(CSmtpReplyReader::kMaxLineBytes) ||
          line.find("\r\n") != std::string::npos)
        std::abort();
      for (const char* code : {"220", "250", "354", "221"}) {
        const ReplyKind kind = ClassifyReply(line, code);
        if (line.empty() != (kind == ReplyKind::Ignored)) std::abort();
        if (kind == ReplyKind::Accepted && line.compare(0, 3, code) != 0) std::abort();
      }
      lines.push_back(line);
    }
    // What is left is one partial line below the limit (a CR waiting for its LF at most).
    if (reader.Size() > CSmtpReplyReader::kMaxLineBytes + 1) std::abort();
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t cutCount = data[0] % 16;
  if (size < 1 + cutCount) return 0;
  const uint8_t* cuts = data + 1;
  const uint8_t* wire = data + 1 + cutCount;
  const size_t wireSize = size - 1 - cutCount;
  const std::vector<std::string> whole = Feed(wire, wireSize, nullptr, 0);
  const std::vector<std::string> pieces = Feed(wire, wireSize, cuts, cutCount);
  bool nearLimit = false;
  for (const std::string& line : whole)
    nearLimit =
        nearLimit || line.size() + 1 >= static_cast<size_t>(CSmtpReplyReader::kMaxLineBytes);
  if (!nearLimit && whole != pieces) std::abort();
  return 0;
}
