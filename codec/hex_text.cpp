/*
 * Writes each byte as two digits into a string sized beforehand: 0x3f at index 1 becomes text[2] =
 * '3' and text[3] = 'f'.
 */
#include "codec/hex_text.h"

#include <cstdint>

namespace netvane {

std::string HexText(const void* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* in = static_cast<const uint8_t*>(bytes);
  std::string text(2 * n, '\0');
  for (size_t i = 0; i < n; ++i) {
    text[2 * i] = kDigits[in[i] >> 4];
    text[2 * i + 1] = kDigits[in[i] & 15];
  }
  return text;
}

}  // namespace netvane
