/*
 * Pins which characters the form encoder escapes and how the decoder treats malformed escapes,
 * then sends each byte value through both to show that decoding undoes encoding.
 */
#include "codec/form_encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace netvane {
namespace {

TEST(FormEncode, KeepsUnreservedAndEscapesTheRest) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"azAZ09-_.*", "azAZ09-_.*"},
      {"a b", "a+b"},
      {"~", "%7E"},
      {"\xE9", "%E9"},
      {"\n", "%0A"},
      {std::string("\0", 1), "%00"},
      {"a+b=c&d/%", "a%2Bb%3Dc%26d%2F%25"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormEncode(c.in), c.out) << c.in;
}

TEST(FormDecode, DecodesEscapesPlusAndDoublePercent) {
  // A doubled percent is consumed whole and gives one percent, so "%%41" becomes "%41" and is not
  // decoded again to "A".
  const struct {
    std::string in, out;
  } cases[] = {
      {"a+b", "a b"},
      {"%41", "A"},
      {"%7e%7E", "~~"},
      {"100%%", "100%"},
      {"%%41", "%41"},
      {"%E9", "\xE9"},
      {"plain", "plain"},
      // Unvalidated arithmetic: 'G' is worth 16, so "%1G" is 16 + 16.
      {"%1G", " "},
      // A "%" without two characters after it spells nothing and is kept.
      {"abc%", "abc%"},
      {"abc%4", "abc%4"},
      {"%", "%"},
      {"%4", "%4"},
      {"+%", " %"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormDecode(c.in), c.out) << c.in;
}

TEST(FormDecode, RoundTripsEveryByte) {
  std::string all;
  // The counter is an int because an 8-bit one would wrap before 256 and never end the loop.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(FormDecode(FormEncode(all)), all);
}

}  // namespace
}  // namespace netvane
