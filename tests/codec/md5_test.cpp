#include "codec/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "codec/hex_text.h"

namespace netvane {
namespace {

struct DigestCase {
  std::string message;
  const char* digest;
};

// RFC 1321's test suite, plus a message long enough for many whole blocks.
std::vector<DigestCase> Suite() {
  return {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
}

std::string Hex(const uint8_t* digest) {
  return HexText(digest, 16);
}

TEST(Md5, OneShotGivesTheKnownDigests) {
  for (const auto& c : Suite()) {
    EXPECT_EQ(Hex(Md5Digest(c.message.data(), c.message.size()).data()), c.digest)
        << c.message.size() << " bytes";
  }
}

TEST(Md5, PiecesOfAnySizeGiveTheSameDigest) {
  // Odd sizes make pieces straddle block boundaries and leave whole blocks at
  // unaligned addresses inside the caller's bytes.
  const size_t pieceSizes[] = {1, 3, 7, 13, 55, 56, 63, 64, 65, 127, 200};
  for (const auto& c : Suite()) {
    for (size_t first : pieceSizes) {
      Md5Context context;
      Md5Init(context);
      size_t offset = 0;
      for (size_t k = 0; offset < c.message.size(); ++k) {
        const size_t size =
            std::min(pieceSizes[(first + k) % std::size(pieceSizes)], c.message.size() - offset);
        Md5Update(context, c.message.data() + offset, size);
        offset += size;
      }
      // Empty pieces change nothing, one without bytes behind it (an empty vector's data())
      // included.
      Md5Update(context, "", 0);
      Md5Update(context, nullptr, 0);
      uint8_t digest[16];
      Md5Final(digest, context);
      EXPECT_EQ(Hex(digest), c.digest) << c.message.size() << " bytes, first piece " << first;
    }
  }
}

TEST(Md5, FinalClearsTheContextToZeros) {
  Md5Context context;
  Md5Init(context);
  Md5Update(context, "abc", 3);
  uint8_t digest[16];
  Md5Final(digest, context);
  EXPECT_EQ(Hex(digest), "900150983cd24fb0d6963f7d28e17f72");

  const Md5Context zero{};
  EXPECT_EQ(std::memcmp(&context, &zero, sizeof context), 0);

  // A second Final without Init digests the empty message over a zero state,
  // which is not the usual empty-message digest.
  Md5Final(digest, context);
  EXPECT_EQ(Hex(digest), "b0e641c998cc3eae6fa2f8726d98cddd");
  EXPECT_NE(Hex(digest), "d41d8cd98f00b204e9800998ecf8427e");

  // Likewise an Update straight after Final works on the zero state.
  Md5Update(context, "abc", 3);
  Md5Final(digest, context);
  EXPECT_EQ(Hex(digest), "c974bc19183bcf1b909e7f07ea1e8fbb");

  // Init starts afresh.
  Md5Init(context);
  Md5Update(context, "abc", 3);
  Md5Final(digest, context);
  EXPECT_EQ(Hex(digest), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace netvane
