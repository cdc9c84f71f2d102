/*
 * Compares HexText with fixed strings, from empty input to a run using all sixteen digits; 0x0f
 * giving "0f" shows that a leading zero is kept.
 */
#include "codec/hex_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace netvane {
namespace {

TEST(HexText, TwoLowerCaseDigitsPerByteHighNibbleFirst) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* text;
  };
  const Case cases[] = {
      {{}, ""},
      {{0x00}, "00"},
      {{0x0f, 0xf0, 0xa5, 0x5a, 0xff}, "0ff0a55aff"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, "0123456789abcdef"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexText(c.bytes.data(), c.bytes.size()), c.text);
}

}  // namespace
}  // namespace netvane
