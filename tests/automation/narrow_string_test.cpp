#include "automation/narrow_string.h"

#include <gtest/gtest.h>

namespace netvane {
namespace {

struct Utf8Case {
  std::string in;
  std::string out;
};

TEST(NarrowString, InvalidBytesBecomeTheirLatin1Character) {
  const Utf8Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},                // valid 2-byte sequence kept
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},      // valid 4-byte sequence kept
      {"caf\xE9", "caf\xC3\xA9"},                    // lone Latin-1 byte
      {"\xC3", "\xC3\x83"},                          // truncated sequence at the end
      {"\xC0\xAF", "\xC3\x80\xC2\xAF"},              // overlong form
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},  // surrogate
      {"\xFF\xFE", "\xC3\xBF\xC3\xBE"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},  // NUL is carried, not cut
  };
  for (const auto& c : cases) {
    const std::string got = ToAutomationString(c.in);
    EXPECT_EQ(got, c.out) << "input of " << c.in.size() << " bytes";
    EXPECT_TRUE(IsValidUtf8(got));
    EXPECT_EQ(ToNarrowString(got), got) << "valid text passes through unchanged";
  }
}

TEST(NarrowString, ValidityCheck) {
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8("\xE2\x82\xAC"));
  EXPECT_FALSE(IsValidUtf8("\xE2\x82"));
  EXPECT_FALSE(IsValidUtf8("\xF4\x90\x80\x80"));  // above U+10FFFF
}

}  // namespace
}  // namespace netvane
