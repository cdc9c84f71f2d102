#include "http/http_helpers.h"

#include <climits>

namespace netvane {
namespace {

char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
unsigned AsciiUpper(unsigned char c) {
  return c >= 'a' && c <= 'z' ? c - 32u : c;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Worth of one hex character, unvalidated: a stray character in a chunk-size field
// yields an arbitrary (possibly negative) value, never an error.
int HexWorth(char c) {
  const auto upper = static_cast<int>(AsciiUpper(static_cast<unsigned char>(c)));
  return upper >= 'A' ? upper - 55 : upper - 48;
}

// The value of the first field called name (lower case) anywhere in head, up to CR LF;
// false when the name or a ":" after it is missing.
bool FieldValue(std::string_view head, std::string_view name, std::string& lowered,
                std::string_view& value) {
  lowered.resize(head.size());
  for (size_t i = 0; i < head.size(); ++i) lowered[i] = AsciiLower(head[i]);
  const std::string_view text = lowered;
  const size_t at = text.find(name);
  if (at == std::string_view::npos) return false;
  const size_t colon = text.find(':', at + 1);
  if (colon == std::string_view::npos) return false;
  value = text.substr(colon + 1);
  const size_t eol = value.find("\r\n");
  if (eol != std::string_view::npos) value = value.substr(0, eol);
  value = Trim(value);
  return true;
}

}  // namespace

int ContentLengthOf(std::string_view head) {
  std::string lowered;
  std::string_view value;
  if (!FieldValue(head, "content-length", lowered, value)) return 0;
  bool negative = false;
  if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
    negative = value.front() == '-';
    value.remove_prefix(1);
  }
  // Accumulate as a negative number so that INT_MIN is reachable, saturating at either end.
  int result = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') break;
    const int digit = c - '0';
    if (result < (INT_MIN + digit) / 10) {
      result = INT_MIN;
      break;
    }
    result = result * 10 - digit;
  }
  if (negative) return result;
  return result == INT_MIN ? INT_MAX : -result;
}

bool TransferEncodingOf(std::string_view head, std::string& value) {
  std::string lowered;
  std::string_view found;
  if (!FieldValue(head, "transfer-encoding", lowered, found)) return false;
  value.assign(found);
  return true;
}

int HexToInt(const char* text, int length) {
  if (text == nullptr || length <= 0 || length > 4) return 0;
  int result = 0;
  int shift = 0;
  for (int i = length - 1; i >= 0; --i, shift += 4) {
    result += HexWorth(text[i]) * (1 << shift);
  }
  return result;
}

int ChunkSizeLine(int value, char* buffer) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char digits[8];
  int count = 0;
  auto rest = static_cast<unsigned>(value);
  do {
    digits[count++] = kDigits[rest & 0xF];
    rest >>= 4;
  } while (rest != 0);
  int length = 0;
  while (count > 0) buffer[length++] = digits[--count];
  buffer[length++] = '\r';
  buffer[length++] = '\n';
  return length;
}

int LastChunkLine(char* buffer) {
  static constexpr char kLine[] = "0\r\n\r\n";
  for (int i = 0; i < 5; ++i) buffer[i] = kLine[i];
  return 5;
}

std::string Field(std::string_view text, int n, std::string_view separator) {
  std::string_view rest = text;
  std::string_view result;
  for (int i = 1; i <= n; ++i) {
    const size_t at = separator.empty() ? std::string_view::npos : rest.find(separator);
    if (at == std::string_view::npos) {
      // Every later field is empty, so there is no need to count on to n.
      return i == n ? std::string(rest) : std::string();
    }
    result = rest.substr(0, at);
    rest = rest.substr(at + separator.size());
  }
  return std::string(result);
}

}  // namespace netvane
