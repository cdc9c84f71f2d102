// Text helpers shared by Netvane's HTTP client and web server: header field
// readers, chunked-coding lines and a field splitter. None keeps state
// or takes a lock, so any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace netvane {

/// What a head says about its body's length.
enum class BodyLength {
  Absent,   ///< no Content-Length field
  Valid,    ///< one decimal length (repeated fields or list items all agree)
  Invalid,  ///< negative, not a decimal number, too large, or differing values
};

/// Reads the Content-Length fields of head. The first line (request or status line) is
/// never a field; every other line whose name, compared without regard to case, is
/// "content-length" directly followed by ":" counts, so another field's name or value,
/// a path or a folded line never does. Every value (and every item of a comma list) must
/// be the same run of decimal digits; length is set only for Valid.
BodyLength ContentLengthOf(std::string_view head, int64_t& length);

/// True when a request head holds a field-line form that two parsers may read differently,
/// each a known way to smuggle a request past a proxy: a NUL byte anywhere, a line after
/// the first that begins with a space or tab (obsolete line folding, or a field name with
/// leading whitespace), or whitespace between a field name and its colon. A server answers
/// such a head 400 and closes. Lines end with LF, a CR before it being part of the end.
bool HasAmbiguousFieldForm(std::string_view head);

/// Values of every field called name (lower case; the head's names compare without
/// regard to case) on the field lines of head, trimmed and joined with ", " in order, as
/// a recipient combines repeated fields. False, with value untouched, when there is none.
bool HeaderField(std::string_view head, std::string_view name, std::string& value);

/// Lower-cased Transfer-Encoding of head (see HeaderField). False, value untouched, when
/// the field is missing.
bool TransferEncodingOf(std::string_view head, std::string& value);

/// True when the last transfer coding of a Transfer-Encoding value is chunked (any
/// case, parameters ignored): the body is then framed by chunks, whatever the codings
/// before it did to the bytes.
bool IsChunkedLast(std::string_view codings);

/// The status code of a response head: the three digits after the first space of a first
/// line that starts with "HTTP/" ("HTTP/1.1 204 No Content" gives 204); -1 when the
/// first line is no status line.
int StatusCodeOf(std::string_view head);

/// The method of a request head: its first line up to the first space ("HEAD"), or the
/// whole first line when it has none.
std::string_view RequestMethodOf(std::string_view head);

/// Hexadecimal digits of a chunk-size field, unvalidated: each character is worth its
/// upper-cased code minus 55 at or above 'A', else minus 48. Lengths of 0 or above 4 give 0.
int HexToInt(const char* text, int length);

/// Writes the chunk-size line of value (upper-case hex digits, CR LF) into buffer, which
/// holds at least 12 bytes; returns its length. No terminating zero is written.
int ChunkSizeLine(int value, char* buffer);

/// Writes the last-chunk line "0" CR LF CR LF into buffer; returns 5.
int LastChunkLine(char* buffer);

/// The n-th field (from 1) of text split at separator; the last field is the whole rest.
/// Empty when n < 1 or n is beyond the last field. An empty separator is never found.
std::string Field(std::string_view text, int n, std::string_view separator);

}  // namespace netvane
