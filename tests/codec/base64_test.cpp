/*
 * Checks the Base64 encoder and decoder against fixed vectors, OpenSSL's output and random data.
 * Most tests go through the Encode and Decode helpers, which give the pointer-based functions a
 * buffer of the size the library asks for plus 16 guard bytes, so each such call also checks the
 * returned count and that nothing was written past the end. The random inputs come from fixed
 * seeds, so a failure repeats on the next run.
 */
#include "codec/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace netvane {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// The standard fixes mt19937's sequence, so the same n and seed give the same bytes everywhere;
// the cast keeps the low 8 bits of each draw.
Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// OpenSSL's encoder as an independent reference for the standard alphabet.
std::string Reference(const Bytes& bytes, bool variant) {
  // EVP_EncodeBlock writes 4 characters per started group of 3 bytes and then a NUL: 4 bytes need
  // 9 characters, and 12 are reserved here.
  std::string text(bytes.size() / 3 * 4 + 8, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  // The returned count leaves out the NUL, so this drops it along with the spare room.
  text.resize(static_cast<size_t>(n));
  if (variant) {
    for (auto& c : text) c = c == '+' ? '!' : c == '/' ? '*' : c;
  }
  return text;
}

// Runs the buffer form with guard bytes behind the documented buffer size.
std::string Encode(const Bytes& bytes, int variant) {
  const int n = static_cast<int>(bytes.size());
  // The size includes the NUL, so even empty input needs a buffer of 1.
  const int size = Base64EncodedSize(n);
  std::string buffer(static_cast<size_t>(size) + 16, '#');
  const int written = EncodeBase64(buffer.data(), bytes.data(), n, variant);
  EXPECT_EQ(written, size) << "the whole buffer is used, NUL included";
  EXPECT_EQ(buffer[static_cast<size_t>(written - 1)], '\0');
  EXPECT_EQ(buffer.substr(static_cast<size_t>(size)), std::string(16, '#')) << "overrun";
  return buffer.substr(0, static_cast<size_t>(written - 1));
}

Bytes Decode(std::string_view text) {
  const int n = static_cast<int>(text.size());
  const int size = Base64DecodedSize(n);
  Bytes buffer(static_cast<size_t>(size) + 16, 0xA5);
  const int written = DecodeBase64(buffer.data(), text.data(), n);
  // The size is only an upper bound, as padding and skipped bytes yield nothing: "Zg==" reserves 3
  // bytes and fills 1.
  EXPECT_LE(written, size);
  EXPECT_EQ(Bytes(buffer.begin() + size, buffer.end()), Bytes(16, 0xA5)) << "overrun";
  buffer.resize(static_cast<size_t>(written));
  return buffer;
}

TEST(Base64, Sizes) {
  // Each row holds n, the encoded size of n bytes and the decoded size of n characters. Both round
  // up to whole groups: 5 bytes take 2 * 4 + 1 = 9, and 5 characters reserve 2 * 3 = 6.
  const int cases[][3] = {{0, 1, 0}, {1, 5, 3}, {2, 5, 3},    {3, 5, 3},
                          {4, 9, 3}, {5, 9, 6}, {16, 25, 12}, {76, 105, 57}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64EncodedSize(c[0]), c[1]) << c[0];
    EXPECT_EQ(Base64DecodedSize(c[0]), c[2]) << c[0];
  }
}

TEST(Base64, EncodesKnownValuesInBothAlphabets) {
  struct Case {
    Bytes bytes;
    const char* standard;
    const char* variant;
  };
  // The bytes FB FF split into the values 62, 63 and 60, which reaches both characters that differ
  // between the alphabets.
  const Case cases[] = {
      {{}, "", ""},
      {B("f"), "Zg==", "Zg=="},
      {B("fo"), "Zm8=", "Zm8="},
      {B("abc"), "YWJj", "YWJj"},
      {B("foobar"), "Zm9vYmFy", "Zm9vYmFy"},
      {{0xFB, 0xFF}, "+/8=", "!*8="},
      {Bytes(12, 0xFB), "+/v7+/v7+/v7+/v7", "!*v7!*v7!*v7!*v7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.bytes, 0), c.standard);
    EXPECT_EQ(Encode(c.bytes, 1), c.variant);
    EXPECT_EQ(Encode(c.bytes, 2), c.standard) << "only exactly 1 selects the variant";
    EXPECT_EQ(Encode(c.bytes, -1), c.standard);
    EXPECT_EQ(Decode(c.standard), c.bytes);
    EXPECT_EQ(Decode(c.variant), c.bytes);
  }
  EXPECT_EQ(Encode({}, 0).size(), 0u);

  // 16 bytes are five full groups (20 characters) and one byte over, which gives 2 characters and
  // "==".
  const std::string id = Encode(RandomBytes(16, 1), 1);
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(id.substr(22), "==");
}

TEST(Base64, DecoderSkipsForeignBytesAndDropsALoneTrailingCharacter) {
  struct Case {
    std::string text;
    Bytes bytes;
  };
  // Each character carries 6 bits, so a lone one cannot fill a byte. The text with an embedded NUL
  // needs its explicit length of 7, or it would end after "YW".
  const Case cases[] = {
      {"YQ", B("a")},       // two values left over
      {"YWI", B("ab")},     // three
      {"YWJjZ", B("abc")},  // one: dropped
      {"Z", {}},
      {"====", {}},
      {"=Y=W=J=j=", B("abc")},  // padding anywhere is skipped
      {"Y W\r\nJ\tj", B("abc")},
      {std::string("YW\0\x80\xFFJj", 7), B("abc")},
      {"+*8", {0xFB, 0xFF}},  // the two alphabets mixed
      {"!/8=", {0xFB, 0xFF}},
      {"Zm9v\r\nYmFy", B("foobar")},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.text), c.bytes) << c.text;
}

TEST(Base64, LineBreaksDecodeLikeTheSameTextWithout) {
  const Bytes bytes = RandomBytes(1000, 2);
  const std::string text = Encode(bytes, 0);
  std::string wrapped;
  // 1000 bytes encode to 1336 characters, so this makes 17 full lines and one of 44, each ending
  // in a line break.
  for (size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
  EXPECT_EQ(Decode(wrapped), bytes);
}

TEST(Base64, AForeignByteAtAnyPositionIsSkipped) {
  // The decoder takes whole groups at once; a foreign byte at every offset
  // makes it fall back and pick up again at each alignment.
  const Bytes bytes = RandomBytes(60, 3);
  const std::string text = Encode(bytes, 1);
  // The bound is inclusive so that junk after the last character is tried too.
  for (size_t at = 0; at <= text.size(); ++at) {
    for (const char* junk : {"\n", "==", "\r\n ", "\x80\x80\x80\x80\x80"}) {
      std::string dirty = text;
      dirty.insert(at, junk);
      EXPECT_EQ(Decode(dirty), bytes) << "at " << at;
    }
  }
  std::mt19937 random(4);
  std::string dirty;
  for (char c : text) {
    if (random() % 3 == 0) dirty += static_cast<char>(random() % 2 ? ' ' : '\xC3');
    dirty += c;
  }
  EXPECT_EQ(Decode(dirty), bytes);
}

TEST(Base64, RoundTripOfEveryLengthInBothAlphabets) {
  for (size_t n = 0; n <= 300; ++n) {
    const Bytes bytes = RandomBytes(n, static_cast<uint32_t>(n));
    for (int variant : {0, 1}) {
      const std::string text = Encode(bytes, variant);
      EXPECT_EQ(text, Reference(bytes, variant)) << n << " bytes, variant " << variant;
      EXPECT_EQ(Decode(text), bytes) << n << " bytes, variant " << variant;
      // The overloads that take no caller's buffer are not reached by the helpers above, so they
      // are checked here.
      EXPECT_EQ(DecodeBase64(EncodeBase64(bytes, variant == 1)), bytes);
    }
  }
}

}  // namespace
}  // namespace netvane
