#include "codec/base64.h"

#include <array>
#include <bit>
#include <cstring>

namespace netvane {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kVariant[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!*";
constexpr uint8_t kForeign = 64;

// Two output characters for every 12 input bits, so three bytes take two lookups.
using PairTable = std::array<std::array<char, 2>, 4096>;

constexpr PairTable MakePairs(const char* alphabet) {
  PairTable t{};
  for (int i = 0; i < 4096; ++i) t[i] = {alphabet[i >> 6], alphabet[i & 63]};
  return t;
}

constexpr PairTable kStandardPairs = MakePairs(kStandard);
constexpr PairTable kVariantPairs = MakePairs(kVariant);

constexpr std::array<uint8_t, 256> MakeValues() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kForeign;
  for (int i = 0; i < 64; ++i) {
    t[static_cast<uint8_t>(kStandard[i])] = static_cast<uint8_t>(i);
    t[static_cast<uint8_t>(kVariant[i])] = static_cast<uint8_t>(i);
  }
  return t;
}

constexpr std::array<uint8_t, 256> kValues = MakeValues();

// Decoding four characters at a time: each table holds one character's value
// already shifted into its place in the three output bytes as they lie in a
// little-endian word, so OR-ing four entries gives the bytes ready to store.
// A foreign byte sets the top byte, which no valid group ever sets.
constexpr uint32_t kForeignBits = 0xFF000000u;

constexpr std::array<uint32_t, 256> MakeShifted(int position) {
  std::array<uint32_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const uint32_t v = kValues[c];
    if (v == kForeign) {
      t[c] = kForeignBits;
      continue;
    }
    switch (position) {
      case 0:
        t[c] = v << 2;
        break;
      case 1:
        t[c] = (v >> 4) | ((v & 15) << 12);
        break;
      case 2:
        t[c] = ((v >> 2) << 8) | ((v & 3) << 22);
        break;
      default:
        t[c] = v << 16;
        break;
    }
  }
  return t;
}

constexpr std::array<uint32_t, 256> kShift0 = MakeShifted(0);
constexpr std::array<uint32_t, 256> kShift1 = MakeShifted(1);
constexpr std::array<uint32_t, 256> kShift2 = MakeShifted(2);
constexpr std::array<uint32_t, 256> kShift3 = MakeShifted(3);

inline uint32_t Group(const uint8_t* p) {
  return kShift0[p[0]] | kShift1[p[1]] | kShift2[p[2]] | kShift3[p[3]];
}

inline uint64_t LoadBigEndian64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

}  // namespace

int Base64EncodedSize(int n) {
  if (n < 0) n = 0;
  return (n + 2) / 3 * 4 + 1;
}

int EncodeBase64(char* out, const uint8_t* in, int n, int variant) {
  const PairTable& pairs = variant == 1 ? kVariantPairs : kStandardPairs;
  const char* alphabet = variant == 1 ? kVariant : kStandard;
  char* o = out;
  int i = 0;
  // Six bytes per step from one 8-byte load, so the loop stops 8 bytes short.
  for (; i + 8 <= n; i += 6, o += 8) {
    const uint64_t v = LoadBigEndian64(in + i);
    std::memcpy(o, pairs[v >> 52].data(), 2);
    std::memcpy(o + 2, pairs[(v >> 40) & 0xFFF].data(), 2);
    std::memcpy(o + 4, pairs[(v >> 28) & 0xFFF].data(), 2);
    std::memcpy(o + 6, pairs[(v >> 16) & 0xFFF].data(), 2);
  }
  for (; i + 3 <= n; i += 3, o += 4) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(o, pairs[v >> 12].data(), 2);
    std::memcpy(o + 2, pairs[v & 0xFFF].data(), 2);
  }
  const int rest = n - i;
  if (rest == 1) {
    const uint8_t b0 = in[i];
    *o++ = alphabet[b0 >> 2];
    *o++ = alphabet[(b0 & 3) << 4];
    *o++ = '=';
    *o++ = '=';
  } else if (rest == 2) {
    const uint8_t b0 = in[i], b1 = in[i + 1];
    *o++ = alphabet[b0 >> 2];
    *o++ = alphabet[((b0 & 3) << 4) | (b1 >> 4)];
    *o++ = alphabet[(b1 & 15) << 2];
    *o++ = '=';
  }
  *o = '\0';
  return static_cast<int>(o - out) + 1;
}

int Base64DecodedSize(int n) {
  if (n < 0) n = 0;
  return (n + 3) / 4 * 3;
}

int DecodeBase64(uint8_t* out, const char* text, int n) {
  const auto* in = reinterpret_cast<const uint8_t*>(text);
  uint8_t* o = out;
  int i = 0;
  uint32_t acc = 0;  // values collected since the last complete group
  int k = 0;         // how many
  while (true) {
    // Fast path, only between groups: whole groups of alphabet characters are
    // stored with word writes that run up to two bytes past the group. Keeping
    // 12 characters in hand guarantees the caller's buffer covers that.
    if constexpr (std::endian::native == std::endian::little) {
      while (k == 0 && i + 12 <= n) {
        const uint32_t a = Group(in + i);
        const uint32_t b = Group(in + i + 4);
        if (((a | b) & kForeignBits) == 0) {
          const uint64_t w = a | (uint64_t{b} << 24);
          std::memcpy(o, &w, 8);
          o += 6;
          i += 8;
        } else if ((a & kForeignBits) == 0) {
          std::memcpy(o, &a, 4);
          o += 3;
          i += 4;
          break;
        } else {
          break;
        }
      }
    }
    if (i >= n) break;
    // Slow path, one character at a time, skipping what is not base64.
    const uint8_t v = kValues[in[i++]];
    if (v == kForeign) continue;
    acc = (acc << 6) | v;
    if (++k == 4) {
      o[0] = static_cast<uint8_t>(acc >> 16);
      o[1] = static_cast<uint8_t>(acc >> 8);
      o[2] = static_cast<uint8_t>(acc);
      o += 3;
      acc = 0;
      k = 0;
    }
  }
  if (k == 2) {
    *o++ = static_cast<uint8_t>(acc >> 4);
  } else if (k == 3) {
    *o++ = static_cast<uint8_t>(acc >> 10);
    *o++ = static_cast<uint8_t>(acc >> 2);
  }
  return static_cast<int>(o - out);
}

std::string EncodeBase64(std::span<const uint8_t> bytes, bool variant) {
  const int n = static_cast<int>(bytes.size());
  std::string text(static_cast<size_t>(Base64EncodedSize(n)), '\0');
  const int written = EncodeBase64(text.data(), bytes.data(), n, variant ? 1 : 0);
  text.resize(static_cast<size_t>(written - 1));
  return text;
}

std::vector<uint8_t> DecodeBase64(std::string_view text) {
  const int n = static_cast<int>(text.size());
  std::vector<uint8_t> bytes(static_cast<size_t>(Base64DecodedSize(n)));
  bytes.resize(static_cast<size_t>(DecodeBase64(bytes.data(), text.data(), n)));
  return bytes;
}

}  // namespace netvane
