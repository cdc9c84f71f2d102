#include "http/http_response_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "http/http_helpers.h"

namespace netvane {
namespace {

TEST(ChunkSizeOf, ReadsUpToEightHexDigitsAndRefusesAnythingElse) {
  const struct {
    std::string field;
    int64_t size;
  } cases[] = {
      {"0", 0},   {"a", 10},         {"3E8", 1000}, {"000003e8", 1000}, {"FFFFFFFF", 0xFFFFFFFFLL},
      {"", -1},   {"000000001", -1}, {"3g8", -1},   {" 3", -1},         {"3;x", -1},
      {"-1", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CHttpResponseReader::ChunkSizeOf(c.field.data(), static_cast<int>(c.field.size())),
              c.size)
        << c.field;
  }
  EXPECT_EQ(HexToInt("000003e8", 8), 0);  // the helper keeps its four-digit limit
}

std::string Drain(CHttpResponseReader& reader) {
  std::string body;
  char buffer[100];
  for (int n; (n = reader.TakeBody(buffer, sizeof buffer)) > 0;) body.append(buffer, n);
  return body;
}

TEST(ResponseReader, ChunkedBodyCutAtEveryPointDecodesTheSame) {
  const std::string wire =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n0000000b\r\n, the world\r\n0\r\n\r\n";
  for (size_t cut = 1; cut < wire.size(); ++cut) {
    CHttpResponseReader reader;
    const auto first = reader.Feed(wire.data(), static_cast<int>(cut));
    EXPECT_NE(first, CHttpResponseReader::Outcome::Error) << cut;
    const auto second = reader.Feed(wire.data() + cut, static_cast<int>(wire.size() - cut));
    EXPECT_EQ(second, CHttpResponseReader::Outcome::Complete) << cut;
    EXPECT_EQ(Drain(reader), "hello, the world") << cut;
    EXPECT_EQ(reader.ContentLength(), 16);
  }
}

TEST(ResponseReader, MalformedChunkLinesAreErrors) {
  for (const std::string chunkLine : {"5x\r\n", "123456789\r\n", "1234567890", "\t5\r\n"}) {
    CHttpResponseReader reader;
    const std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkLine;
    EXPECT_EQ(reader.Feed(wire.data(), static_cast<int>(wire.size())),
              CHttpResponseReader::Outcome::Error)
        << chunkLine;
  }
}

TEST(ResponseReader, HeadEndSplitOverReadsIsFound) {
  const std::string wire = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
  CHttpResponseReader reader;
  for (size_t i = 0; i + 4 < wire.size(); ++i) {
    EXPECT_EQ(reader.Feed(&wire[i], 1), CHttpResponseReader::Outcome::NoHead) << i;
    EXPECT_EQ(reader.HeaderText(), "");
  }
  EXPECT_EQ(reader.Feed(&wire[wire.size() - 4], 3), CHttpResponseReader::Outcome::Data);
  EXPECT_EQ(reader.HeaderText(), "HTTP/1.1 200 OK\r\nContent-Length: 3");
  EXPECT_EQ(reader.Feed(&wire[wire.size() - 1], 1), CHttpResponseReader::Outcome::Complete);
  EXPECT_EQ(Drain(reader), "abc");
}

}  // namespace
}  // namespace netvane
