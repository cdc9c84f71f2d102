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

// Calls fn(name, value) for each field line of head (the first line skipped), with the
// value trimmed of spaces and tabs. A line without ":" or starting with white space (a
// folded continuation) is no field.
template <class F>
void ForEachField(std::string_view head, F&& fn) {
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    at += 2;
    const size_t end = head.find("\r\n", at);
    const std::string_view line =
        head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0 && line.front() != ' ' &&
        line.front() != '\t') {
      fn(line.substr(0, colon), Trim(line.substr(colon + 1)));
    }
    at = end;
  }
}

bool SameName(std::string_view name, std::string_view lowered) {
  if (name.size() != lowered.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (AsciiLower(name[i]) != lowered[i]) return false;
  return true;
}

// One Content-Length item: 1 to 18 decimal digits (below 10^18, so no overflow); -1 else.
int64_t DecimalLength(std::string_view text) {
  text = Trim(text);
  if (text.empty() || text.size() > 18) return -1;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

BodyLength ContentLengthOf(std::string_view head, int64_t& length) {
  BodyLength result = BodyLength::Absent;
  int64_t found = -1;
  ForEachField(head, [&](std::string_view name, std::string_view value) {
    if (result == BodyLength::Invalid || !SameName(name, "content-length")) return;
    // "5, 5" is one length said twice; anything else in a list is no length.
    size_t start = 0;
    do {
      const size_t comma = value.find(',', start);
      const int64_t item = DecimalLength(value.substr(
          start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (item < 0 || (found >= 0 && item != found)) {
        result = BodyLength::Invalid;
        return;
      }
      found = item;
      start = comma == std::string_view::npos ? comma : comma + 1;
    } while (start != std::string_view::npos);
    result = BodyLength::Valid;
  });
  if (result == BodyLength::Valid) length = found;
  return result;
}

bool HasAmbiguousFieldForm(std::string_view head) {
  if (head.find('\0') != std::string_view::npos) return true;
  size_t start = head.find('\n');  // the first line is the request line
  while (start != std::string_view::npos && start + 1 < head.size()) {
    ++start;
    const size_t end = head.find('\n', start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the blank line ends the head
    if (line.front() == ' ' || line.front() == '\t') return true;
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0 &&
        (line[colon - 1] == ' ' || line[colon - 1] == '\t'))
      return true;
    start = end;
  }
  return false;
}

bool HeaderField(std::string_view head, std::string_view name, std::string& value) {
  bool any = false;
  std::string joined;
  ForEachField(head, [&](std::string_view fieldName, std::string_view fieldValue) {
    if (!SameName(fieldName, name)) return;
    if (any) joined += ", ";
    joined += fieldValue;
    any = true;
  });
  if (any) value = std::move(joined);
  return any;
}

bool TransferEncodingOf(std::string_view head, std::string& value) {
  std::string found;
  if (!HeaderField(head, "transfer-encoding", found)) return false;
  for (char& c : found) c = AsciiLower(c);
  value = std::move(found);
  return true;
}

bool IsChunkedLast(std::string_view codings) {
  const size_t comma = codings.rfind(',');
  std::string_view last = comma == std::string_view::npos ? codings : codings.substr(comma + 1);
  last = last.substr(0, last.find(';'));
  return SameName(Trim(last), "chunked");
}

int StatusCodeOf(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  if (!line.starts_with("HTTP/")) return -1;
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return -1;
  int code = 0;
  for (size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return -1;
    code = code * 10 + (line[i] - '0');
  }
  // The reason phrase, if any, is set off by a space: "HTTP/1.1 2040" has no code.
  if (line.size() > space + 4 && line[space + 4] != ' ') return -1;
  return code;
}

std::string_view RequestMethodOf(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  return line.substr(0, line.find(' '));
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
