/*
 * Checks that bytes survive the trip into a byte-array Variant and back out, into a Bytes or onto
 * the end of a CByteQueue, and that a Variant of another type is refused with the destination left
 * as it was. A last test covers the length and the freshness of NewGuidBytes.
 */
#include "http/byte_array_value.h"

#include <gtest/gtest.h>

#include <string>

#include "codec/guid.h"
#include "http/byte_queue.h"

namespace netvane {
namespace {

TEST(ByteArrayValue, RoundTripsBytes) {
  const uint8_t data[] = {0, 1, 0xFF, 'a', 0};
  // Starts as text, so the conversion has to replace the type as well as the content.
  Variant value = "previous";
  ASSERT_TRUE(ToByteArrayValue(value, data, sizeof data));
  ASSERT_TRUE(value.IsByteArray());
  Bytes out = {9, 9};
  ASSERT_TRUE(FromByteArrayValue(value, out));
  EXPECT_EQ(out, Bytes(data, data + sizeof data));

  // A null pointer with length 0 still gives a byte array, and reading it empties `out`.
  ASSERT_TRUE(ToByteArrayValue(value, nullptr, 0));
  EXPECT_TRUE(value.IsByteArray());
  ASSERT_TRUE(FromByteArrayValue(value, out));
  EXPECT_TRUE(out.empty());
}

TEST(ByteArrayValue, OtherTypesCarryNoData) {
  const Variant others[] = {Variant(), Variant("text"), Variant(int32_t{7}), Variant(true),
                            Variant(std::vector<Variant>{Variant(Bytes{1, 2})})};
  for (const Variant& value : others) {
    Bytes out = {5};
    EXPECT_FALSE(FromByteArrayValue(value, out));
    EXPECT_EQ(out, Bytes{5});

    CByteQueue queue;
    queue.Append("ab", 1, 2);
    EXPECT_FALSE(AppendByteArrayValue(value, queue));
    EXPECT_EQ(queue.Size(), 2);
  }
}

TEST(ByteArrayValue, AppendsToQueue) {
  CByteQueue queue;
  queue.Append("head:", 1, 5);
  EXPECT_TRUE(AppendByteArrayValue(Variant(Bytes{'x', 'y'}), queue));
  // An empty array counts as success and adds nothing: 5 + 2 + 0 = 7 bytes.
  EXPECT_TRUE(AppendByteArrayValue(Variant(Bytes{}), queue));
  char buf[16];
  ASSERT_EQ(queue.Take(buf, 1, 16), 7);
  EXPECT_EQ(std::string(buf, 7), "head:xy");
}

TEST(Guid, SixteenFreshBytes) {
  const Bytes a = NewGuidBytes();
  const Bytes b = NewGuidBytes();
  ASSERT_EQ(a.size(), 16u);
  ASSERT_EQ(b.size(), 16u);
  EXPECT_NE(a, b);
  EXPECT_NE(a, Bytes(16, 0));
}

}  // namespace
}  // namespace netvane
