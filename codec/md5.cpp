/*
 * Computes MD5 digests of input that may arrive in pieces of any length. Md5Update tops up the
 * block left open by the previous call, hashes whole blocks and keeps the remainder in the
 * context. Md5Final sends padding and length through Md5Update too, so the last block takes no
 * separate path. A context goes through Md5Init, then updates, then Md5Final; Md5Digest runs that
 * order for one buffer.
 */
#include "codec/md5.h"

#include <bit>
#include <cstring>

namespace netvane {
namespace {

// MD5 words are low byte first, so bytes 01 02 03 04 give 0x04030201 on either byte order. memcpy
// lets p have any alignment, which the caller's data may need.
inline uint32_t Word(const uint8_t* p, size_t i) {
  uint32_t v;
  std::memcpy(&v, p + 4 * i, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline void StoreWord(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

// One step per line, the 64 steps written out so that the compiler sees
// constants and fixed rotations. F and G are written so that the part that
// does not depend on b can start before the previous step has finished.
#define NV_MD5_F(a, b, c, d, x, s, t)             \
  (a) += (x) + (t) + ((((c) ^ (d)) & (b)) ^ (d)); \
  (a) = std::rotl((a), (s)) + (b)
// The masks d and ~d pick disjoint bit positions, so adding the two parts one after the other
// equals adding their OR.
#define NV_MD5_G(a, b, c, d, x, s, t) \
  (a) += (x) + (t) + (~(d) & (c));    \
  (a) += (d) & (b);                   \
  (a) = std::rotl((a), (s)) + (b)
#define NV_MD5_H(a, b, c, d, x, s, t)   \
  (a) += (x) + (t) + ((b) ^ (c) ^ (d)); \
  (a) = std::rotl((a), (s)) + (b)
#define NV_MD5_I(a, b, c, d, x, s, t)      \
  (a) += (x) + (t) + ((c) ^ ((b) | ~(d))); \
  (a) = std::rotl((a), (s)) + (b)

// Runs the compression function over count whole 64-byte blocks at p.
void Md5Blocks(uint32_t state[4], const uint8_t* p, size_t count) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; count > 0; --count, p += 64) {
    const uint32_t x0 = Word(p, 0), x1 = Word(p, 1), x2 = Word(p, 2), x3 = Word(p, 3);
    const uint32_t x4 = Word(p, 4), x5 = Word(p, 5), x6 = Word(p, 6), x7 = Word(p, 7);
    const uint32_t x8 = Word(p, 8), x9 = Word(p, 9), x10 = Word(p, 10), x11 = Word(p, 11);
    const uint32_t x12 = Word(p, 12), x13 = Word(p, 13), x14 = Word(p, 14), x15 = Word(p, 15);
    // The state before this block is added back after the 64 steps; without that, the steps could
    // be run backwards.
    const uint32_t aa = a, bb = b, cc = c, dd = d;

    // Each line updates one register and the names rotate by one place, so the order repeats every
    // four lines. This round takes the words in sequence.
    NV_MD5_F(a, b, c, d, x0, 7, 0xd76aa478);
    NV_MD5_F(d, a, b, c, x1, 12, 0xe8c7b756);
    NV_MD5_F(c, d, a, b, x2, 17, 0x242070db);
    NV_MD5_F(b, c, d, a, x3, 22, 0xc1bdceee);
    NV_MD5_F(a, b, c, d, x4, 7, 0xf57c0faf);
    NV_MD5_F(d, a, b, c, x5, 12, 0x4787c62a);
    NV_MD5_F(c, d, a, b, x6, 17, 0xa8304613);
    NV_MD5_F(b, c, d, a, x7, 22, 0xfd469501);
    NV_MD5_F(a, b, c, d, x8, 7, 0x698098d8);
    NV_MD5_F(d, a, b, c, x9, 12, 0x8b44f7af);
    NV_MD5_F(c, d, a, b, x10, 17, 0xffff5bb1);
    NV_MD5_F(b, c, d, a, x11, 22, 0x895cd7be);
    NV_MD5_F(a, b, c, d, x12, 7, 0x6b901122);
    NV_MD5_F(d, a, b, c, x13, 12, 0xfd987193);
    NV_MD5_F(c, d, a, b, x14, 17, 0xa679438e);
    NV_MD5_F(b, c, d, a, x15, 22, 0x49b40821);

    // From here the word index advances modulo 16: by 5 from 1 in this round (1, 6, 11, 0), by 3
    // from 5 in the next and by 7 from 0 in the last.
    NV_MD5_G(a, b, c, d, x1, 5, 0xf61e2562);
    NV_MD5_G(d, a, b, c, x6, 9, 0xc040b340);
    NV_MD5_G(c, d, a, b, x11, 14, 0x265e5a51);
    NV_MD5_G(b, c, d, a, x0, 20, 0xe9b6c7aa);
    NV_MD5_G(a, b, c, d, x5, 5, 0xd62f105d);
    NV_MD5_G(d, a, b, c, x10, 9, 0x02441453);
    NV_MD5_G(c, d, a, b, x15, 14, 0xd8a1e681);
    NV_MD5_G(b, c, d, a, x4, 20, 0xe7d3fbc8);
    NV_MD5_G(a, b, c, d, x9, 5, 0x21e1cde6);
    NV_MD5_G(d, a, b, c, x14, 9, 0xc33707d6);
    NV_MD5_G(c, d, a, b, x3, 14, 0xf4d50d87);
    NV_MD5_G(b, c, d, a, x8, 20, 0x455a14ed);
    NV_MD5_G(a, b, c, d, x13, 5, 0xa9e3e905);
    NV_MD5_G(d, a, b, c, x2, 9, 0xfcefa3f8);
    NV_MD5_G(c, d, a, b, x7, 14, 0x676f02d9);
    NV_MD5_G(b, c, d, a, x12, 20, 0x8d2a4c8a);

    NV_MD5_H(a, b, c, d, x5, 4, 0xfffa3942);
    NV_MD5_H(d, a, b, c, x8, 11, 0x8771f681);
    NV_MD5_H(c, d, a, b, x11, 16, 0x6d9d6122);
    NV_MD5_H(b, c, d, a, x14, 23, 0xfde5380c);
    NV_MD5_H(a, b, c, d, x1, 4, 0xa4beea44);
    NV_MD5_H(d, a, b, c, x4, 11, 0x4bdecfa9);
    NV_MD5_H(c, d, a, b, x7, 16, 0xf6bb4b60);
    NV_MD5_H(b, c, d, a, x10, 23, 0xbebfbc70);
    NV_MD5_H(a, b, c, d, x13, 4, 0x289b7ec6);
    NV_MD5_H(d, a, b, c, x0, 11, 0xeaa127fa);
    NV_MD5_H(c, d, a, b, x3, 16, 0xd4ef3085);
    NV_MD5_H(b, c, d, a, x6, 23, 0x04881d05);
    NV_MD5_H(a, b, c, d, x9, 4, 0xd9d4d039);
    NV_MD5_H(d, a, b, c, x12, 11, 0xe6db99e5);
    NV_MD5_H(c, d, a, b, x15, 16, 0x1fa27cf8);
    NV_MD5_H(b, c, d, a, x2, 23, 0xc4ac5665);

    NV_MD5_I(a, b, c, d, x0, 6, 0xf4292244);
    NV_MD5_I(d, a, b, c, x7, 10, 0x432aff97);
    NV_MD5_I(c, d, a, b, x14, 15, 0xab9423a7);
    NV_MD5_I(b, c, d, a, x5, 21, 0xfc93a039);
    NV_MD5_I(a, b, c, d, x12, 6, 0x655b59c3);
    NV_MD5_I(d, a, b, c, x3, 10, 0x8f0ccc92);
    NV_MD5_I(c, d, a, b, x10, 15, 0xffeff47d);
    NV_MD5_I(b, c, d, a, x1, 21, 0x85845dd1);
    NV_MD5_I(a, b, c, d, x8, 6, 0x6fa87e4f);
    NV_MD5_I(d, a, b, c, x15, 10, 0xfe2ce6e0);
    NV_MD5_I(c, d, a, b, x6, 15, 0xa3014314);
    NV_MD5_I(b, c, d, a, x13, 21, 0x4e0811a1);
    NV_MD5_I(a, b, c, d, x4, 6, 0xf7537e82);
    NV_MD5_I(d, a, b, c, x11, 10, 0xbd3af235);
    NV_MD5_I(c, d, a, b, x2, 15, 0x2ad7d2bb);
    NV_MD5_I(b, c, d, a, x9, 21, 0xeb86d391);

    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef NV_MD5_F
#undef NV_MD5_G
#undef NV_MD5_H
#undef NV_MD5_I

}  // namespace

void Md5Init(Md5Context& context) {
  context.state[0] = 0x67452301;
  context.state[1] = 0xefcdab89;
  context.state[2] = 0x98badcfe;
  context.state[3] = 0x10325476;
  context.count[0] = 0;
  context.count[1] = 0;
}

void Md5Update(Md5Context& context, const void* data, size_t length) {
  // Nothing to add; `data` may then be null (an empty vector's), which memcpy must not get.
  if (length == 0) return;
  const auto* in = static_cast<const uint8_t*>(data);
  // Must be read before the count advances. The count is in bits, so after 70 bytes it is 560,
  // which gives 70 and, masked, 6 bytes waiting in the buffer. The low word suffices because its
  // wrap is a multiple of the 512-bit block.
  const size_t used = (context.count[0] >> 3) & 63;

  // The bit count is 64 bits kept as two words; it wraps like RFC 1321's.
  const uint64_t bits =
      (uint64_t{context.count[1]} << 32 | context.count[0]) + (static_cast<uint64_t>(length) << 3);
  context.count[0] = static_cast<uint32_t>(bits);
  context.count[1] = static_cast<uint32_t>(bits >> 32);

  if (used != 0) {
    const size_t room = 64 - used;
    // An exact fit goes on to be hashed, so the buffer never holds a full block between calls.
    if (length < room) {
      std::memcpy(context.buffer + used, in, length);
      return;
    }
    std::memcpy(context.buffer + used, in, room);
    Md5Blocks(context.state, context.buffer, 1);
    in += room;
    length -= room;
  }
  // Whole blocks are read straight from the caller's bytes.
  if (length >= 64) {
    Md5Blocks(context.state, in, length / 64);
    in += length & ~size_t{63};
    length &= 63;
  }
  // Any earlier partial block has been hashed by now, so the tail starts at the front of the
  // buffer.
  if (length != 0) std::memcpy(context.buffer, in, length);
}

void Md5Final(uint8_t digest[16], Md5Context& context) {
  uint8_t length[8];
  // The length is saved first because feeding the padding advances the count as well.
  StoreWord(length, context.count[0]);
  StoreWord(length + 4, context.count[1]);

  static constexpr uint8_t kPadding[64] = {0x80};
  const size_t used = (context.count[0] >> 3) & 63;
  // Pads up to byte 56 of a block, leaving 8 for the length. With 10 bytes used it adds 46; with
  // 60 used the length no longer fits, so it adds 60 and ends at byte 56 of the next block. The
  // result is between 1 and 64, so the 0x80 marker is present and kPadding is long enough.
  Md5Update(context, kPadding, used < 56 ? 56 - used : 120 - used);
  // These 8 bytes complete the block and get it hashed, so the state read below is final.
  Md5Update(context, length, 8);

  for (size_t i = 0; i < 4; ++i) StoreWord(digest + 4 * i, context.state[i]);
  // The whole context is cleared, not reset: a later update without an
  // initialisation runs on a zero state, and nothing of the message stays behind.
  volatile uint8_t* bytes = reinterpret_cast<volatile uint8_t*>(&context);
  for (size_t i = 0; i < sizeof context; ++i) bytes[i] = 0;
}

std::array<uint8_t, 16> Md5Digest(const void* data, size_t length) {
  Md5Context context{};
  Md5Init(context);
  Md5Update(context, data, length);
  std::array<uint8_t, 16> digest{};
  Md5Final(digest.data(), context);
  return digest;
}

}  // namespace netvane
