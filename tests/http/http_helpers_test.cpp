#include "http/http_helpers.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace netvane {
namespace {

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

TEST(ChunkLines, WriteSizeLineAndLastChunk) {
  const struct {
    int value;
    std::string line;
  } cases[] = {
      {8760, "2238\r\n"},        {0, "0\r\n"}, {255, "FF\r\n"}, {0x10, "10\r\n"},
      {INT_MAX, "7FFFFFFF\r\n"},
  };
  for (const auto& c : cases) {
    char buffer[12];
    const int length = ChunkSizeLine(c.value, buffer);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), c.line) << c.value;
  }
  char buffer[8];
  ASSERT_EQ(LastChunkLine(buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "0\r\n\r\n");
}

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

TEST(ContentLengthOf, ReadsFirstFieldAnywhere) {
  const struct {
    std::string head;
    int value;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length:  1234\r\nServer: x\r\n", 1234},
      {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 7\r\n", 7},
      {"HTTP/1.1 200 OK\r\nServer: x\r\n", 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 42", 42},  // no CR LF at the end
      {"HTTP/1.1 200 OK\r\nX-Old-Content-Length: 5\r\nContent-Length: 9\r\n", 5},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n", 12},
      {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n", 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: +8\r\n", 8},
      {"HTTP/1.1 200 OK\r\nContent-Length: -8\r\n", -8},
      {"HTTP/1.1 200 OK\r\nContent-Length: \t 3 \t\r\n", 3},
      {"HTTP/1.1 200 OK\r\nContent-Length\r\n", 0},  // no ":" after the name
      {"Content-Length: 99999999999999999999\r\n", INT_MAX},
      {"Content-Length: 2147483647\r\n", INT_MAX},
      {"Content-Length: -2147483648\r\n", INT_MIN},
      {"Content-Length: -99999999999999999999\r\n", INT_MIN},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentLengthOf(c.head), c.value) << c.head;
}

TEST(TransferEncodingOf, GivesTrimmedLowerCaseValue) {
  std::string value = "untouched";
  EXPECT_FALSE(TransferEncodingOf("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", value));
  EXPECT_EQ(value, "untouched");
  EXPECT_FALSE(TransferEncodingOf("HTTP/1.1 200 OK\r\nTransfer-Encoding\r\n", value));
  EXPECT_EQ(value, "untouched");

  EXPECT_TRUE(
      TransferEncodingOf("HTTP/1.1 200 OK\r\nTransfer-Encoding:  Chunked \r\nA: b\r\n", value));
  EXPECT_EQ(value, "chunked");
  EXPECT_TRUE(TransferEncodingOf("HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, chunked", value));
  EXPECT_EQ(value, "gzip, chunked");
  EXPECT_TRUE(TransferEncodingOf("HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\n", value));
  EXPECT_EQ(value, "");
}

}  // namespace
}  // namespace netvane
