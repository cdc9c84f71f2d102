// MD5 message digest (RFC 1321) with the classic three-step context.
//
// Each engine object keeps one context for its clients' incremental digests.
// A context belongs to whoever holds it; the functions keep no other state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace netvane {

/// Running digest: chaining state, message length in bits (low word first) and
/// the bytes of an incomplete 64-byte block.
struct Md5Context {
  uint32_t state[4];
  uint32_t count[2];
  uint8_t buffer[64];
};

/// Sets the initial chaining state and a zero length.
void Md5Init(Md5Context& context);
/// Feeds length bytes.
void Md5Update(Md5Context& context, const void* data, size_t length);
/// Pads, appends the length and writes the digest; then clears the whole
/// context to zeros (it must be initialised again for a fresh digest).
void Md5Final(uint8_t digest[16], Md5Context& context);

/// Digest of one buffer.
std::array<uint8_t, 16> Md5Digest(const void* data, size_t length);

}  // namespace netvane
