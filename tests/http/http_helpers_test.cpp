/*
 * Checks the free functions that take HTTP/1.1 heads, header fields and chunk lines apart or write
 * them. Most tests loop over a local table and use EXPECT, so a failing row is reported with its
 * input and the remaining rows still run. The head parsers get plain text starting at the first
 * line, often without the closing blank line. Two of them report through both a return value and a
 * reference argument, and the tests check both. No state is shared between tests.
 */
#include "http/http_helpers.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace netvane {
namespace {

// Lengths outside 1 to 4 give 0, so a caller can't tell a refused length from a real "0". Digits
// aren't checked either: "1g" gives 1 * 16 + 16 = 32, because 'g' counts as one past 'f'.
TEST(HexToInt, ReadsUpToFourUnvalidatedDigits) {
  const struct {
    const char* text;
    int length;
    int value;
  } cases[] = {
      {"1a", 2, 26},   {"FFFF", 4, 65535}, {"2238", 4, 8760}, {"0", 1, 0},
      {"10000", 5, 0}, {"", 0, 0},         {"ab", -1, 0},     {"1g", 2, 16 + 16},
  };
  for (const auto& c : cases) EXPECT_EQ(HexToInt(c.text, c.length), c.value) << c.text;
}

// The size line is upper-case hex without leading zeros, as in 255 to "FF" plus CR LF.
TEST(ChunkLines, WriteSizeLineAndLastChunk) {
  const struct {
    int value;
    std::string line;
  } cases[] = {
      {8760, "2238\r\n"},        {0, "0\r\n"}, {255, "FF\r\n"}, {0x10, "10\r\n"},
      {INT_MAX, "7FFFFFFF\r\n"},
  };
  for (const auto& c : cases) {
    // INT_MAX needs the most room: eight hex digits plus CR LF make 10 bytes.
    char buffer[12];
    const int length = ChunkSizeLine(c.value, buffer);
    // The returned length bounds the text, so the check doesn't depend on a terminating NUL in the
    // buffer.
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), c.line) << c.value;
  }
  char buffer[8];
  // The zero size line takes three bytes and the blank line that ends an empty trailer takes two.
  // ASSERT stops here on another length, because the next check reads exactly five bytes.
  ASSERT_EQ(LastChunkLine(buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "0\r\n\r\n");
}

// Pieces count from 1, and the separator is matched as a whole string, so ", " splits "a, b, c"
// into single letters. An n below 1 or past the last piece gives "", just like an empty piece
// between two separators. With an empty separator the whole text is piece 1.
TEST(Field, SplitsAtSeparator) {
  const struct {
    std::string text;
    int n;
    std::string separator, field;
  } cases[] = {
      {"x<y>z", 2, "<", "y>z"}, {"x<y>z", 1, "<", "x"},    {"abc", 1, ";", "abc"},
      {"abc", 2, ";", ""},      {"a;b;c", 3, ";", "c"},    {"a;b;c", 4, ";", ""},
      {"a;b;c", 0, ";", ""},    {"a;b;c", -3, ";", ""},    {"a;;c", 2, ";", ""},
      {"a;b;", 3, ";", ""},     {"a, b, c", 2, ", ", "b"}, {"abc", 1, "", "abc"},
      {"abc", 2, "", ""},       {"a;b", INT_MAX, ";", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Field(c.text, c.n, c.separator), c.field)
        << c.text << " n=" << c.n << " sep=" << c.separator;
  }
}

// A missing length and a broken one are kept apart, because a response without a length can still
// have a body. Repeated equal values count as one, while differing values are Invalid since they
// name two different body ends.
TEST(ContentLengthOf, ReadsOnlyWholeFieldLines) {
  const struct {
    std::string head;
    BodyLength kind;
    // The value needs 64 bits: 5000000000 is past the 32-bit range. Twenty nines don't fit even in
    // 64 bits and must give Invalid, not a wrapped number.
    int64_t value;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length:  1234\r\nServer: x\r\n", BodyLength::Valid, 1234},
      {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 7\r\n", BodyLength::Valid, 7},
      {"HTTP/1.1 200 OK\r\nContent-Length: 42", BodyLength::Valid, 42},  // no CR LF at the end
      {"HTTP/1.1 200 OK\r\nContent-Length: \t 3 \t\r\n", BodyLength::Valid, 3},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n", BodyLength::Valid, 5000000000},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\ncontent-length: 4\r\n", BodyLength::Valid, 4},
      {"HTTP/1.1 200 OK\r\nContent-Length: 6, 6\r\n", BodyLength::Valid, 6},
      // Only a field whose name starts a line counts.
      {"HTTP/1.1 200 OK\r\nX-Old-Content-Length: 5\r\nContent-Length: 9\r\n", BodyLength::Valid, 9},
      {"GET /content-length:0 HTTP/1.1\r\nHost: a\r\n", BodyLength::Absent, 0},
      {"GET / HTTP/1.1\r\nX-Note: content-length: 3\r\n", BodyLength::Absent, 0},
      {"GET / HTTP/1.1\r\nX-Note: a\r\n Content-Length: 3\r\n", BodyLength::Absent, 0},
      {"Content-Length: 8\r\n", BodyLength::Absent, 0},  // the first line is never a field
      {"HTTP/1.1 200 OK\r\nContent-Length : 8\r\n", BodyLength::Absent, 0},
      {"HTTP/1.1 200 OK\r\nServer: x\r\n", BodyLength::Absent, 0},
      {"", BodyLength::Absent, 0},
      // Lengths that are no length.
      {"HTTP/1.1 200 OK\r\nContent-Length: -8\r\n", BodyLength::Invalid, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: +8\r\n", BodyLength::Invalid, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n", BodyLength::Invalid, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n", BodyLength::Invalid, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length:\r\n", BodyLength::Invalid, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n", BodyLength::Invalid, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 5\r\n", BodyLength::Invalid, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4, 5\r\n", BodyLength::Invalid, 0},
  };
  for (const auto& c : cases) {
    // Reset for each row, so a value from the row before can't pass for this one's. Absent and
    // Invalid rows expect it to be 0 after the call.
    int64_t value = 0;
    EXPECT_EQ(ContentLengthOf(c.head, value), c.kind) << c.head;
    EXPECT_EQ(value, c.value) << c.head;
  }
}

// Blanks before the colon, lines starting with a space or tab, and NUL bytes are reported. The
// scan stops at the blank line, so body text that looks like a folded line doesn't count.
TEST(HasAmbiguousFieldForm, FindsTheFormsTwoParsersReadDifferently) {
  using namespace std::string_literals;
  const struct {
    // A std::string, so that the last row can hold a NUL. Its s suffix keeps the full length; a
    // plain literal would end at "Host: a" and the row would test nothing.
    std::string head;
    bool ambiguous;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Note: b c\r\n\r\n", false},
      {"GET / HTTP/1.1\nHost: a\nX-Note:b\n\n", false},               // bare LF line ends
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n Not: a field\r\n", false},  // past the head
      {"GET  /x HTTP/1.1\r\nHost: a\r\n", false},                     // the request line's own form
      {"GET / HTTP/1.1\r\nHost : a\r\n", true},
      {"GET / HTTP/1.1\r\nHost\t: a\r\n", true},
      {"GET / HTTP/1.1\r\nHost: a\r\n folded\r\n", true},
      {"GET / HTTP/1.1\r\n\tHost: a\r\n", true},
      {"GET / HTTP/1.1\r\nHost: a\0b\r\n"s, true},
  };
  for (const auto& c : cases) EXPECT_EQ(HasAmbiguousFieldForm(c.head), c.ambiguous) << c.head;
}

TEST(TransferEncodingOf, GivesLowerCaseValueOfFieldLines) {
  // A marker that shows the output stays unwritten when the function returns false.
  std::string value = "untouched";
  EXPECT_FALSE(TransferEncodingOf("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", value));
  // A field name without a colon is not a field.
  EXPECT_FALSE(TransferEncodingOf("HTTP/1.1 200 OK\r\nTransfer-Encoding\r\n", value));
  EXPECT_FALSE(TransferEncodingOf("GET /transfer-encoding:chunked HTTP/1.1\r\n", value));
  EXPECT_FALSE(TransferEncodingOf("HTTP/1.1 200 OK\r\nX-Transfer-Encoding: chunked\r\n", value));
  EXPECT_EQ(value, "untouched");

  EXPECT_TRUE(
      TransferEncodingOf("HTTP/1.1 200 OK\r\nTransfer-Encoding:  Chunked \r\nA: b\r\n", value));
  EXPECT_EQ(value, "chunked");
  EXPECT_TRUE(TransferEncodingOf("HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, chunked", value));
  EXPECT_EQ(value, "gzip, chunked");
  // Values of repeated fields are joined with ", " in line order, so the last coding stays last
  // for a check such as IsChunkedLast.
  EXPECT_TRUE(TransferEncodingOf(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", value));
  EXPECT_EQ(value, "gzip, chunked");
  // A field with an empty value is still present: the result is true and the old value is replaced
  // by "".
  EXPECT_TRUE(TransferEncodingOf("HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\n", value));
  EXPECT_EQ(value, "");
}

// Case, blanks and parameters are ignored, but the coding name must match whole, so "xchunked"
// fails. "chunked, gzip" is false because the chunk framing is then inside the gzip data and can't
// mark the end of the body.
TEST(IsChunkedLast, LooksAtTheFinalCodingOnly) {
  const struct {
    const char* codings;
    bool chunked;
  } cases[] = {{"chunked", true},     {"gzip, chunked", true},  {"GZIP,Chunked ", true},
               {"chunked;x=1", true}, {"chunked, gzip", false}, {"gzip", false},
               {"", false},           {"xchunked", false}};
  for (const auto& c : cases) EXPECT_EQ(IsChunkedLast(c.codings), c.chunked) << c.codings;
}

// The text must begin with the HTTP version and the code must have exactly three digits; anything
// else gives -1. "HTTP/1.0 304" shows that the reason phrase may be missing.
TEST(StatusCodeOf, ReadsTheStatusLineOnly) {
  const struct {
    const char* head;
    int code;
  } cases[] = {
      {"HTTP/1.1 204 No Content\r\nX: 1", 204},
      {"HTTP/1.0 304", 304},
      {"HTTP/1.1 100 Continue", 100},
      {"HTTP/1.1 2040 Odd", -1},
      {"HTTP/1.1 20 Short", -1},
      {"HTTP/1.1 2x4 Bad", -1},
      {"ICY 200 OK", -1},
      {"GET /HTTP/1.1 204 HTTP/1.1", -1},
      {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusCodeOf(c.head), c.code) << c.head;
  // The method runs up to the first space, or to the end of the text if there is none.
  EXPECT_EQ(RequestMethodOf("HEAD /a HTTP/1.1\r\nHost: x"), "HEAD");
  EXPECT_EQ(RequestMethodOf("GET"), "GET");
  EXPECT_EQ(RequestMethodOf(""), "");
}

}  // namespace
}  // namespace netvane
