// Text helpers shared by Netvane's HTTP client and web server: header field
// readers, chunked-coding lines and a field splitter. None keeps state
// or takes a lock, so any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace netvane {

/// Value of the first "content-length" field found anywhere in head (any case): the
/// text after the next ":" up to CR LF, trimmed, read as a decimal with optional sign.
/// 0 when the field or its ":" is missing or no digits follow; values beyond the range
/// of int saturate.
int ContentLengthOf(std::string_view head);

/// Trimmed, lower-cased value of the first "transfer-encoding" field found anywhere in
/// head. False, with value untouched, when the name or its ":" is missing.
bool TransferEncodingOf(std::string_view head, std::string& value);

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
