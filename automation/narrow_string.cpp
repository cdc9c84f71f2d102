/*
 * Walks text one UTF-8 sequence at a time, with one shared check behind validation and conversion.
 * Validation stops at the first bad byte; conversion re-encodes that byte alone and resumes at the
 * next.
 */
#include "automation/narrow_string.h"

#include <cstdint>

namespace netvane {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte there
// does not start one.
size_t ValidSequenceAt(std::string_view s, size_t i) {
  // Unsigned, because a signed char would make bytes from 0x80 up negative and break the range
  // tests.
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return 1;
  size_t len = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the reads below in
  // bounds.
  if (i + len > s.size()) return 0;
  const auto b1 = static_cast<uint8_t>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    const auto bk = static_cast<uint8_t>(s[i + k]);
    if (bk < 0x80 || bk > 0xBF) return 0;
  }
  return len;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = ValidSequenceAt(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToAutomationString(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = ValidSequenceAt(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // Only bytes from 0x80 up get here, so two output bytes suffice: 0xE9 becomes 0xC3 0xA9.
      const auto b = static_cast<uint8_t>(bytes[i++]);
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

std::string ToNarrowString(std::string_view automationString) {
  return ToAutomationString(automationString);
}

}  // namespace netvane
