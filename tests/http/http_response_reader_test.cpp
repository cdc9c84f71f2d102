/*
 * Feeds hand-written responses to CHttpResponseReader, whole or cut into pieces, and checks the
 * outcome, head, body and size it reports. The first two tests call its static chunk size parsers
 * directly, and the rest go through Feed. The full order of calls is StartExchange with the
 * request method, Feed until Complete or Error, HeaderText and TakeBody, then StartNextResponse if
 * the reader is kept. Tests that skip StartExchange use a new reader, which then expects a body
 * where the head announces one. Readers are local to their test, so no parsing state passes
 * between tests.
 */
#include "http/http_response_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_helpers.h"

namespace netvane {
namespace {

using Outcome = CHttpResponseReader::Outcome;

// The limit counts digits, not value: 1 written with 16 digits is read, with 17 it is refused.
// "3E8" is 3 * 256 + 14 * 16 + 8 = 1000. Failure is -1, because 0 is a real size that marks the
// last chunk.
TEST(ChunkSizeOf, ReadsUpToSixteenHexDigitsAndRefusesAnythingElse) {
  const struct {
    std::string field;
    int64_t size;
  } cases[] = {
      {"0", 0},
      {"a", 10},
      {"3E8", 1000},
      {"000003e8", 1000},
      {"FFFFFFFF", 0xFFFFFFFFLL},
      {"000000001", 1},
      {"7fffffffffffffff", INT64_MAX},
      {"0000000000000001", 1},
      {"", -1},
      {"00000000000000001", -1},  // 17 digits
      {"8000000000000000", -1},   // beyond a signed 64-bit size
      {"3g8", -1},
      {" 3", -1},
      {"3;x", -1},
      {"-1", -1},
  };
  for (const auto& c : cases) {
    // The length is passed along with the pointer, so the parser must judge exactly these
    // characters, including none at all for "".
    EXPECT_EQ(CHttpResponseReader::ChunkSizeOf(c.field.data(), static_cast<int>(c.field.size())),
              c.size)
        << c.field;
  }
  EXPECT_EQ(HexToInt("000003e8", 8), 0);  // the helper keeps its four-digit limit
}

// The line comes without its CR LF. Blanks may follow the size, but after them only ';' or the end
// is accepted, so "1a ;x" is 26 and "1a x" is -1. What follows the ';' is not looked at for a
// size, even when a quoted value holds another ';'.
TEST(ChunkSizeLineOf, ReadsPastChunkExtensions) {
  const struct {
    std::string line;
    int64_t size;
  } cases[] = {
      {"1a", 26},
      {"1a;name=value", 26},
      {"1a ; name = \"quoted; value\" ;flag", 26},
      {"1a\t;x", 26},
      {"1a ", 26},
      {"0;last", 0},
      {"1a x", -1},
      {"1a=2", -1},
      {";x", -1},
      {" 1a", -1},
      {"00000000000000001a;x", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CHttpResponseReader::ChunkSizeLineOf(c.line), c.size) << c.line;
  }
}

// What one run of FeedAll produced. The initial values are those of a run in which nothing was
// fed.
struct Fed {
  Outcome outcome = Outcome::NoHead;
  std::string head;
  std::string body;
  int64_t size = -1;
};

// Empties the body queue. The buffer is small, so a longer body has to come out in several calls
// without loss or repetition.
std::string Drain(CHttpResponseReader& reader) {
  std::string body;
  char buffer[100];
  for (int n; (n = reader.TakeBody(buffer, sizeof buffer)) > 0;) body.append(buffer, n);
  return body;
}

// Feeds wire in pieces of at most `step` bytes, as the connection does, until the
// response is complete or broken. With `passThrough`, as a connection whose body goes to
// a descriptor: a piece that BodyPassesThrough allows goes straight to the body (the
// descriptor), and the queue is drained after every piece.
Fed FeedAll(CHttpResponseReader& reader, const std::string& wire, size_t step,
            bool passThrough = false) {
  Fed fed;
  // The last piece may be shorter than step.
  for (size_t at = 0; at < wire.size(); at += step) {
    const size_t n = std::min(step, wire.size() - at);
    // Asked again before each piece, because the answer changes once the head has been read. A yes
    // covers the whole piece, so no chunk framing may be in it.
    if (passThrough && reader.BodyPassesThrough()) {
      fed.body.append(wire, at, n);
      // The reader doesn't see these bytes, so it must be told their number to know when the body
      // is complete.
      fed.outcome = reader.PassedThrough(static_cast<int>(n));
    } else {
      fed.outcome = reader.Feed(wire.data() + at, static_cast<int>(n));
      // Keeps the order: body bytes that came with the head must be taken before a later piece is
      // appended directly.
      if (passThrough) fed.body += Drain(reader);
    }
    // Nothing is fed after the end or an error, so the outcome is that of the deciding piece.
    if (fed.outcome == Outcome::Complete || fed.outcome == Outcome::Error) break;
  }
  fed.head = reader.HeaderText();
  // Without passThrough the whole body is still queued here.
  fed.body += Drain(reader);
  fed.size = reader.ContentLength();
  return fed;
}

// Has no line end after its last field, so a test can add either another field or the blank line.
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked";

// Each row runs with several piece sizes, both queued and passed through, and must give the same
// result each time. Bodiless cases such as HEAD, 204 and 304 end at the head whatever length it
// announces. Interim 1xx heads are skipped, but 101 is final. The gzip row shows that only the
// chunk framing is removed, not the inner coding.
TEST(ResponseReader, EveryFramingEndsWhereTheServerSays) {
  // As long as the limit by itself, so any head or trailer that holds it is over the limit.
  const std::string big(CHttpResponseReader::kMaxHeadBytes, 'x');
  const struct {
    const char* name;
    std::string method;
    std::string wire;
    // The outcome after the last piece fed. A body without a length stays at Data, because only
    // the closing of the connection ends it and the reader isn't told of that here.
    Outcome outcome;
    std::string head;  // "" for the wire's own first head
    std::string body;
    // The announced length, or for chunked bodies the decoded bytes: 5 + 6 = 11 in the extensions
    // row. It is 0 for bodiless responses and for a body without a length.
    int64_t size;
  } cases[] = {
      {"length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", Outcome::Complete, "",
       "abc", 3},
      {"length over several reads", "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'b'),
       Outcome::Complete, "", std::string(20000, 'b'), 20000},
      {"length zero ends at the head", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       Outcome::Complete, "", "", 0},
      {"no length ends with the close", "GET", "HTTP/1.1 200 OK\r\n\r\nabc", Outcome::Data, "",
       "abc", 0},
      {"chunk extensions", "GET",
       kChunkedHead + "\r\n\r\n5;a=b\r\nhello\r\n6 ; q=\"x;y\"\r\n world\r\n0;end\r\n\r\n",
       Outcome::Complete, "", "hello world", 11},
      {"trailer lines dropped", "GET",
       kChunkedHead + "\r\n\r\n3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n", Outcome::Complete,
       "", "abc", 3},
      {"chunked after another coding", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\n\x1f\x8b\r\n0\r\n\r\n",
       Outcome::Complete, "", "\x1f\x8b", 2},
      {"chunked overrides Content-Length", "GET",
       kChunkedHead + "\r\nContent-Length: 99\r\n\r\n1\r\nz\r\n0\r\n\r\n", Outcome::Complete, "",
       "z", 1},
      {"HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 900\r\n\r\n", Outcome::Complete, "", "",
       0},
      {"204", "GET", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", Outcome::Complete, "",
       "", 0},
      {"304", "GET", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n",
       Outcome::Complete, "", "", 0},
      {"101", "GET", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", Outcome::Complete,
       "", "", 0},
      {"2xx to CONNECT", "CONNECT", "HTTP/1.1 200 Connection established\r\n\r\n",
       Outcome::Complete, "", "", 0},
      {"1xx skipped", "GET",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       Outcome::Complete, "HTTP/1.1 200 OK\r\nContent-Length: 2", "ok", 2},
      {"negative length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabc", Outcome::Error,
       "", "", 0},
      {"length not a number", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nabc",
       Outcome::Error, "", "", 0},
      {"differing lengths", "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", Outcome::Error, "",
       "", 0},
      {"size line over its bound", "GET",
       kChunkedHead + "\r\n\r\n1;" + std::string(CHttpResponseReader::kMaxChunkLineBytes, 'e') +
           "\r\nz\r\n0\r\n\r\n",
       Outcome::Error, "", "", 0},
      {"trailer over 64 KiB", "GET",
       kChunkedHead + "\r\n\r\n1\r\nz\r\n0\r\nX-Big: " + big + "\r\n\r\n", Outcome::Error, "", "z",
       1},
      {"head over 64 KiB", "GET", "HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\n\r\n", Outcome::Error,
       "", "", 0},
  };
  for (const auto& c : cases) {
    // Single bytes split every line end and number, and pieces of 7 put the cuts at shifting
    // places.
    for (size_t step : {size_t{1}, size_t{7}, size_t{CHttpResponseReader::kSliceBytes}})
      for (bool passThrough : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step) +
                     (passThrough ? ", passed through" : ""));
        // Long wires run only with the larger pieces; the 20000-byte body would otherwise take one
        // Feed call per byte.
        if (step == 1 && c.wire.size() > 4096) continue;
        CHttpResponseReader reader;
        // The method must be known before the first byte, since HEAD and CONNECT change where the
        // response ends.
        reader.StartExchange(c.method);
        const Fed fed = FeedAll(reader, c.wire, step, passThrough);
        EXPECT_EQ(fed.outcome, c.outcome);
        // Compared as a bool so that a failure prints the size and not a body of 20000 bytes.
        EXPECT_TRUE(fed.body == c.body) << fed.body.size();
        EXPECT_EQ(fed.size, c.size);
        // After an error the head isn't compared, as it may never have been completed.
        if (c.outcome != Outcome::Error) {
          EXPECT_EQ(fed.head, c.head.empty() ? c.wire.substr(0, c.wire.find("\r\n\r\n")) : c.head);
        }
      }
  }
}

TEST(ResponseReader, ChunkedBodyCutAtEveryPointDecodesTheSame) {
  const std::string wire =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n0000000b;x=y\r\n, the world\r\n0\r\nA: b\r\n\r\n";
  // Stops short of the full size so that both pieces hold at least one byte. The cuts fall in the
  // head, size lines, extension, data and trailer, and between each CR and LF.
  for (size_t cut = 1; cut < wire.size(); ++cut) {
    CHttpResponseReader reader;
    const auto first = reader.Feed(wire.data(), static_cast<int>(cut));
    // The first part may end in or after the head, so any outcome but an error is accepted.
    EXPECT_NE(first, Outcome::Error) << cut;
    const auto second = reader.Feed(wire.data() + cut, static_cast<int>(wire.size() - cut));
    EXPECT_EQ(second, Outcome::Complete) << cut;
    EXPECT_EQ(Drain(reader), "hello, the world") << cut;
    // The chunk sizes 5 and 0xb add up to 16; the trailer and the framing don't count.
    EXPECT_EQ(reader.ContentLength(), 16);
  }
}

// Each bad line must fail in the same Feed call that brings it. The last one has no line end at
// all, so the reader has to give up at its limit and not wait for a CR LF.
TEST(ResponseReader, MalformedChunkLinesAreErrors) {
  for (const std::string& chunkLine :
       std::vector<std::string>{"5x\r\n", "12345678901234567\r\n", "\t5\r\n", ";x\r\n", "5 x\r\n",
                                std::string(CHttpResponseReader::kMaxChunkLineBytes + 2, '1')}) {
    CHttpResponseReader reader;
    const std::string wire = kChunkedHead + "\r\n\r\n" + chunkLine;
    EXPECT_EQ(reader.Feed(wire.data(), static_cast<int>(wire.size())), Outcome::Error)
        << chunkLine.substr(0, 20);
  }
}

TEST(ResponseReader, ChunkIsHandedOnAsItArrivesAndSizesAre64Bit) {
  // A chunk announced at 4 GiB: each piece is in the body queue as soon as it is fed,
  // and the reader itself holds nothing of it.
  CHttpResponseReader reader;
  // FFFFFFFF is 4294967295, which would turn into -1 in a signed 32-bit size.
  const std::string head = kChunkedHead + "\r\n\r\nFFFFFFFF\r\n";
  EXPECT_EQ(reader.Feed(head.data(), static_cast<int>(head.size())), Outcome::Data);
  const std::string piece(CHttpResponseReader::kSliceBytes, 'p');
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(reader.Feed(piece.data(), static_cast<int>(piece.size())), Outcome::Data);
  }
  // Nothing has been taken yet, so the queue holds all that was fed.
  EXPECT_EQ(reader.BodyQueued(), 100 * int64_t{CHttpResponseReader::kSliceBytes});
  // For a chunked body this counts the bytes received so far, not the size the chunk announced.
  EXPECT_EQ(reader.ContentLength(), 100 * int64_t{CHttpResponseReader::kSliceBytes});

  CHttpResponseReader large;
  const std::string wire = "HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\nab";
  EXPECT_EQ(large.Feed(wire.data(), static_cast<int>(wire.size())), Outcome::Data);
  // With a Content-Length the announced size is reported after only two body bytes. Cut to 32 bits
  // it would be 705032704.
  EXPECT_EQ(large.ContentLength(), 5'000'000'000);
}

TEST(ResponseReader, ResponsesInARowOnOneConnectionEndExactly) {
  // What a kept-alive connection meets: each response is complete with its last byte,
  // not before (trailer lines left unread would be taken for the next head) and not
  // after (a bodiless response must not wait for a body).
  const std::vector<std::pair<std::string, std::string>> exchanges = {
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"},
      {"GET", kChunkedHead + "\r\n\r\n2;e\r\nab\r\n0\r\nT: 1\r\nU: 2\r\n\r\n"},
      {"GET", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n"},
      {"GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n"},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nxyz"},
  };
  // One reader serves all exchanges, so anything left over from one response would show up in the
  // next.
  CHttpResponseReader reader;
  std::string heads;
  std::string body;
  for (const auto& [method, response] : exchanges) {
    reader.StartExchange(method);
    Outcome outcome = Outcome::NoHead;
    for (size_t at = 0; at < response.size(); at += 5) {
      // Checked before each further piece, so a response that completes while bytes are still to
      // come fails here.
      EXPECT_NE(outcome, Outcome::Complete) << "complete before byte " << at << " of " << response;
      outcome = reader.Feed(response.data() + at,
                            static_cast<int>(std::min<size_t>(5, response.size() - at)));
    }
    EXPECT_EQ(outcome, Outcome::Complete) << response;
    // The head and body are taken before StartNextResponse prepares the reader for the next head.
    const std::string head = reader.HeaderText();
    heads += head.substr(0, head.find("\r\n")) + "|";
    body += Drain(reader);
    reader.StartNextResponse();
  }
  EXPECT_EQ(heads,
            "HTTP/1.1 200 OK|HTTP/1.1 200 OK|HTTP/1.1 204 No Content|HTTP/1.1 304 Not Modified|"
            "HTTP/1.1 200 OK|");
  // Only the second and last exchanges have a body, "ab" and "xyz".
  EXPECT_EQ(body, "abxyz");
}

// The finished response's three bytes are never taken. If they stayed queued, they would come out
// in front of the next response's body.
TEST(ResponseReader, StartExchangeDropsBodyBytesLeftUnread) {
  CHttpResponseReader reader;
  const std::string wire = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nold";
  // ASSERT, because an empty queue proves nothing unless a body was read first.
  ASSERT_EQ(reader.Feed(wire.data(), static_cast<int>(wire.size())), Outcome::Complete);
  reader.StartNextResponse();
  reader.StartExchange("GET");
  EXPECT_EQ(reader.BodyQueued(), 0);
}

TEST(ResponseReader, HeadEndSplitOverReadsIsFound) {
  const std::string wire = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
  CHttpResponseReader reader;
  // Feeds all but the last four bytes, so the blank line still lacks its final LF and no head may
  // be reported yet.
  for (size_t i = 0; i + 4 < wire.size(); ++i) {
    EXPECT_EQ(reader.Feed(&wire[i], 1), Outcome::NoHead) << i;
    EXPECT_EQ(reader.HeaderText(), "");
  }
  // These three bytes are the missing LF, 'a' and 'b', so one call ends the head and starts the
  // body.
  EXPECT_EQ(reader.Feed(&wire[wire.size() - 4], 3), Outcome::Data);
  // The head text leaves out the blank line and the line end before it.
  EXPECT_EQ(reader.HeaderText(), "HTTP/1.1 200 OK\r\nContent-Length: 3");
  EXPECT_EQ(reader.Feed(&wire[wire.size() - 1], 1), Outcome::Complete);
  EXPECT_EQ(Drain(reader), "abc");
}

}  // namespace
}  // namespace netvane
