#include "codec/form_encoding.h"

namespace netvane {
namespace {

// Worth of one hex character, unvalidated: a stray character in a form escape yields an
// arbitrary (possibly negative) value, never an error.
int HexWorth(char c) {
  const auto byte = static_cast<unsigned char>(c);
  const int upper = byte >= 'a' && byte <= 'z' ? byte - 32 : byte;
  return upper >= 'A' ? upper - 55 : upper - 48;
}

}  // namespace

std::string FormEncode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(text.size() * 3);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.' || byte == '*') {
      result.push_back(c);
    } else if (byte == ' ') {
      result.push_back('+');
    } else {
      result.push_back('%');
      result.push_back(kDigits[byte >> 4]);
      result.push_back(kDigits[byte & 0xF]);
    }
  }
  return result;
}

std::string FormDecode(std::string_view text) {
  std::string plus(text);
  for (char& c : plus) {
    if (c == '+') c = ' ';
  }
  if (plus.find('%') == std::string::npos) return plus;

  std::string result;
  result.reserve(plus.size());
  for (size_t i = 0; i < plus.size(); ++i) {
    const char c = plus[i];
    if (c != '%' || i + 1 >= plus.size()) {
      result.push_back(c);
    } else if (plus[i + 1] == '%') {
      result.push_back('%');
      ++i;
    } else if (i + 2 < plus.size()) {
      // Unvalidated; the value wraps to one byte.
      const int value = 16 * HexWorth(plus[i + 1]) + HexWorth(plus[i + 2]);
      result.push_back(static_cast<char>(static_cast<unsigned char>(value)));
      i += 2;
    } else {
      // A "%" with only one character after it spells no byte: keep both as they are.
      result.push_back(c);
    }
  }
  return result;
}

}  // namespace netvane
