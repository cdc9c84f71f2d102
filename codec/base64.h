// Base64 text for Netvane's byte values: engine methods that hand binary data to
// scripts as text, and fresh identifiers.
//
// The text is RFC 2045 base64 with no line breaks. On request the two last
// alphabet characters are "!" and "*" (safe in names and URLs); the decoder
// accepts both alphabets at once and skips every byte that is not a base64
// character, so padding, line breaks and spaces never fail a decode.
// Free functions without state: any thread may call them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace netvane {

/// Buffer size EncodeBase64 needs for n input bytes, the terminating NUL included.
int Base64EncodedSize(int n);

/// Writes the text for in[0..n) and a NUL to out (Base64EncodedSize(n) bytes);
/// variant == 1 selects the "!" "*" alphabet. Returns the characters written + 1.
int EncodeBase64(char* out, const uint8_t* in, int n, int variant);

/// Buffer size DecodeBase64 needs for n input characters.
int Base64DecodedSize(int n);

/// Decodes in[0..n) into out (Base64DecodedSize(n) bytes), skipping foreign
/// bytes; a single leftover character at the end is dropped. Returns the bytes written.
int DecodeBase64(uint8_t* out, const char* in, int n);

/// Convenience forms of the above for whole values.
std::string EncodeBase64(std::span<const uint8_t> bytes, bool variant = false);
std::vector<uint8_t> DecodeBase64(std::string_view text);

}  // namespace netvane
