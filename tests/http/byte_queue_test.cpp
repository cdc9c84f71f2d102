/*
 * Drives CByteQueue, a first-in first-out store of bytes kept in blocks. Append and Take count in
 * items of a given size, while Peek, Discard and Find work in bytes from the current front. Many
 * cases place data around multiples of kBlock, where a read or a match has to carry on from one
 * block into the next. Find takes its start through `position` and overwrites it only on a match.
 */
#include "http/byte_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace netvane {
namespace {

constexpr int kBlock = 16384;  // the queue's block size; cases straddle its boundaries

// The i / 251 term breaks the 26-byte cycle that i * 7 alone would have. Bytes one block apart
// always differ, by 15 or 16 letters, so a skipped or repeated block shows up in a comparison.
std::string Pattern(size_t length) {
  std::string s(length, '\0');
  for (size_t i = 0; i < length; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Returns void because ASSERT_EQ requires it; a failure leaves only this helper, and the calling
// test goes on.
void AppendText(CByteQueue& queue, const std::string& text) {
  ASSERT_EQ(queue.Append(text.data(), 1, static_cast<int>(text.size())),
            static_cast<int>(text.size()));
}

std::string TakeAll(CByteQueue& queue) {
  std::string out(static_cast<size_t>(queue.Size()), '\0');
  EXPECT_EQ(queue.Take(out.data(), 1, queue.Size()), static_cast<int64_t>(out.size()));
  return out;
}

TEST(ByteQueue, AppendAndTakeKeepOrderAcrossManyBlocks) {
  // Items of 12 bytes in uneven batches, taken in other uneven batches, with bytes left
  // queued between rounds as a connection leaves them.
  const std::string data = Pattern(12 * 20000);  // ~15 blocks
  CByteQueue queue;
  std::string out;
  size_t appended = 0;
  // 1365 items are 16380 bytes, four short of a block, so items come to straddle block boundaries.
  // Appends use three times these counts, so the queue grows over several blocks until the data
  // runs out and then drains.
  const int batches[] = {1, 700, 1365, 3001, 37};
  int round = 0;
  while (appended < data.size() || !queue.IsEmpty()) {
    if (appended < data.size()) {
      // The data is a whole number of 12-byte items, so the last batch uses it up; a remainder
      // would give batches of 0 items and a loop without end.
      const int items =
          std::min<int>(batches[round % 5] * 3, static_cast<int>((data.size() - appended) / 12));
      EXPECT_EQ(queue.Append(data.data() + appended, 12, items), items);
      appended += static_cast<size_t>(items) * 12;
    }
    std::vector<char> buf(12 * 4096);
    const int want = batches[(round + 2) % 5];
    const int64_t available = queue.Size() / 12;
    const int64_t got = queue.Take(buf.data(), 12, want);
    EXPECT_EQ(got, std::min<int64_t>(want, available));
    out.append(buf.data(), static_cast<size_t>(got) * 12);
    ++round;
  }
  EXPECT_EQ(out, data);
  EXPECT_EQ(queue.Size(), 0);
}

TEST(ByteQueue, TakeStopsAtWholeItems) {
  CByteQueue queue;
  AppendText(queue, "abcdefg");
  char buf[16] = {};
  // The result counts items, not bytes: 7 bytes hold two items of 3.
  EXPECT_EQ(queue.Take(buf, 3, 10), 2);
  EXPECT_EQ(std::string(buf, 6), "abcdef");
  EXPECT_EQ(queue.Take(buf, 3, 10), 0);  // one byte left, less than an item
  EXPECT_EQ(queue.Size(), 1);
  // The leftover byte stayed queued and comes out once the item size is 1.
  EXPECT_EQ(queue.Take(buf, 1, 10), 1);
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(queue.Take(buf, 1, 10), 0);
  EXPECT_EQ(queue.Append(buf, 1, 0), 0);
  EXPECT_TRUE(queue.IsEmpty());
}

TEST(ByteQueue, PeekDiscardAndClear) {
  CByteQueue queue;
  const std::string data = Pattern(3 * kBlock + 5);
  AppendText(queue, data);
  std::string buf(100, '\0');
  EXPECT_EQ(queue.Peek(buf.data(), 100, kBlock - 50), 100);  // spans a boundary
  EXPECT_EQ(buf, data.substr(kBlock - 50, 100));
  // A Peek that runs past the end returns the short count, and one that starts exactly at the end
  // returns 0.
  EXPECT_EQ(queue.Peek(buf.data(), 100, static_cast<int>(data.size()) - 10), 10);
  EXPECT_EQ(queue.Peek(buf.data(), 100, static_cast<int>(data.size())), 0);
  EXPECT_EQ(queue.Size(), static_cast<int>(data.size()));

  EXPECT_EQ(queue.Discard(kBlock + 3), kBlock + 3);
  EXPECT_EQ(TakeAll(queue), data.substr(kBlock + 3));
  AppendText(queue, "xyz");
  EXPECT_EQ(queue.Discard(10), 3);
  AppendText(queue, data);
  queue.Clear();
  EXPECT_TRUE(queue.IsEmpty());
  AppendText(queue, "after");
  EXPECT_EQ(TakeAll(queue), "after");
}

// `start` and `position` both shift by `filler` in the test. The filler is all 'x', which no
// pattern contains, so it cannot match by itself.
struct FindCase {
  const char* name;
  size_t filler;     // bytes of filler before the text (to straddle block boundaries)
  std::string text;  // appended after the filler
  std::string pattern;
  int start;  // relative to the text
  bool found;
  int position;  // relative to the text
};

void PrintTo(const FindCase& c, std::ostream* os) {
  *os << c.name;
}

class ByteQueueFind : public testing::TestWithParam<FindCase> {};

TEST_P(ByteQueueFind, FindsFirstMatchAtOrAfterStart) {
  const FindCase& c = GetParam();
  CByteQueue queue;
  AppendText(queue, std::string(c.filler, 'x'));
  AppendText(queue, c.text);
  const int64_t size = queue.Size();
  int64_t position = static_cast<int64_t>(c.filler) + c.start;
  EXPECT_EQ(queue.Find(c.pattern, position), c.found);
  // On a miss `position` must still hold the start it was given.
  EXPECT_EQ(position, static_cast<int>(c.filler) + (c.found ? c.position : c.start));
  EXPECT_EQ(queue.Size(), size);  // the queue is not changed
}

// Each name becomes part of a test name, so it must be unique and made of letters, digits or
// underscores. With a filler of kBlock - 3, "\r\n\r" ends the first block and the '\r' that opens
// the next one breaks that attempt; the match starts at this '\r', position 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, ByteQueueFind,
    testing::Values(
        FindCase{"HeadEnd", 0, "ab\r\n\r\ncd", "\r\n\r\n", 0, true, 2},
        FindCase{"StartSkipsEarlierMatch", 0, "\r\n1\r\n2", "\r\n", 1, true, 3},
        FindCase{"StartAtMatch", 0, "ab\r\n", "\r\n", 2, true, 2},
        FindCase{"NoMatch", 0, "ab\r\n\rcd\n\r", "\r\n\r\n", 0, false, 0},
        FindCase{"PatternLongerThanQueue", 0, "ab", "abc", 0, false, 0},
        FindCase{"StartBeyondEnd", 0, "ab\r\n", "\r\n", 9, false, 0},
        FindCase{"EmptyPattern", 0, "abc", "", 0, false, 0},
        FindCase{"OverlappingPrefix", 0, "\r\r\n\r\r\n\r\n", "\r\n\r\n", 0, true, 4},
        FindCase{"MatchAtEnd", 0, "abcd\r\n\r\n", "\r\n\r\n", 0, true, 4},
        FindCase{"AcrossBlockBoundary", kBlock - 2, "\r\n\r\nz", "\r\n\r\n", 0, true, 0},
        FindCase{"AcrossBoundaryAfterFalseStart", kBlock - 3, "\r\n\r\r\n\r\n", "\r\n\r\n", 0, true,
                 3},
        FindCase{"NearMissAtBoundary", kBlock - 2, "\r\n\rx", "\r\n\r\n", 0, false, 0},
        FindCase{"EndsWellBeforeBlockEnd", kBlock - 9, "\r\n\r\n", "\r\n\r\n", 0, true, 0},
        FindCase{"EndsJustBeforeBlockEnd", kBlock - 5, "\r\n\r\n", "\r\n\r\n", 0, true, 0},
        FindCase{"EndsAtBlockEnd", kBlock - 4, "\r\n\r\n", "\r\n\r\n", 0, true, 0},
        FindCase{"InLaterBlock", 2 * kBlock + 100, "....\r\n\r\n", "\r\n\r\n", 0, true, 4}),
    [](const testing::TestParamInfo<FindCase>& info) { return std::string(info.param.name); });

TEST(ByteQueue, FindCountsFromTheFrontAfterTakes) {
  // After bytes are taken the front is no longer at a block start; positions still
  // count from the current front.
  CByteQueue queue;
  AppendText(queue, std::string(kBlock + 10, 'x'));
  AppendText(queue, "ab\r\n\r\n");
  std::string sink(kBlock, '\0');
  // Leaves 11 filler bytes, one of them in the first block; with "ab" after them the match is at
  // 11 + 2 = 13.
  ASSERT_EQ(queue.Take(sink.data(), 1, kBlock - 1), kBlock - 1);
  int64_t position = 0;
  EXPECT_TRUE(queue.Find("\r\n\r\n", position));
  EXPECT_EQ(position, 13);
}

TEST(ByteQueue, FindIgnoresBytesOnceTaken) {
  // A reused block still holds earlier bytes beyond the queued ones; they must not
  // complete a match.
  CByteQueue queue;
  AppendText(queue, "ab\r\n\r\n");
  TakeAll(queue);
  AppendText(queue, "ab\r\n");
  int64_t position = 0;
  EXPECT_FALSE(queue.Find("\r\n\r\n", position));
  // The failed search left `position` at 0, so this one starts from the front as well.
  EXPECT_TRUE(queue.Find("\r\n", position));
  EXPECT_EQ(position, 2);
}

TEST(ByteQueue, FindsPatternLongerThanABlock) {
  const std::string pattern = Pattern(kBlock + 300);
  CByteQueue queue;
  AppendText(queue, "zz");
  // These 500 bytes match the pattern's beginning, then the real copy starts and breaks the match.
  // The search has to fall back and find it at 2 + 500 = 502.
  AppendText(queue, pattern.substr(0, 500));  // false start
  AppendText(queue, pattern);
  int64_t position = 0;
  EXPECT_TRUE(queue.Find(pattern, position));
  EXPECT_EQ(position, 502);
}

TEST(ByteQueue, SizesAndPositionsBeyondTwoGiBDoNotWrap) {
  // A body passing through a connection's queue may exceed 2 GiB: its size, a match
  // found past 2 GiB and the offsets that reach it are exact (2 GiB of real memory).
  constexpr int64_t kTwoGiB = int64_t{1} << 31;
  const std::string piece(1 << 20, 'x');
  CByteQueue queue;
  for (int64_t n = 0; n < kTwoGiB; n += static_cast<int64_t>(piece.size())) {
    ASSERT_EQ(queue.Append(piece.data(), 1, static_cast<int64_t>(piece.size())),
              static_cast<int64_t>(piece.size()));
  }
  AppendText(queue, "ab\r\n\r\ncd");
  EXPECT_EQ(queue.Size(), kTwoGiB + 8);
  // Starts among the filler bytes just below 2 GiB, so the search crosses the point where a 32-bit
  // signed offset would overflow. The text's 'a' is at kTwoGiB, which puts the match at kTwoGiB +
  // 2.
  int64_t position = kTwoGiB - 5;
  ASSERT_TRUE(queue.Find("\r\n\r\n", position));
  EXPECT_EQ(position, kTwoGiB + 2);
  char tail[4] = {};
  EXPECT_EQ(queue.Peek(tail, 4, kTwoGiB + 4), 4);
  EXPECT_EQ(std::string(tail, 4), "\r\ncd");
  // Removes the filler and the 'a', so 'b' becomes the front.
  EXPECT_EQ(queue.Discard(kTwoGiB + 1), kTwoGiB + 1);
  EXPECT_EQ(TakeAll(queue), "b\r\n\r\ncd");
}

TEST(ByteQueue, MovedFromQueueIsEmptyAndUsable) {
  CByteQueue a;
  AppendText(a, "hello");
  CByteQueue b(std::move(a));
  EXPECT_TRUE(a.IsEmpty());  // NOLINT(bugprone-use-after-move)
  // Refills the source before the target is read, which would show up any storage the two still
  // shared.
  AppendText(a, "again");
  EXPECT_EQ(TakeAll(a), "again");
  EXPECT_EQ(TakeAll(b), "hello");
}

}  // namespace
}  // namespace netvane
