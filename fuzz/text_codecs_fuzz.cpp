// Fuzz target: the text codecs a client's strings go through (the engine's Base64Decode,
// UrlDecode and CrackUrl methods take whatever text a client passes): base64 decoding into
// a buffer of exactly Base64DecodedSize bytes, against a plain reference decoder, and the
// round trips of base64 (both alphabets) and form encoding; the URL splitter's parts are
// pieces of the URL in order.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "codec/base64.h"
#include "codec/form_encoding.h"
#include "hostutil/host_util.h"

namespace {

// Each base64 character's value in either alphabet, -1 for a byte the decoder skips.
int ValueOf(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '!') return 62;
  if (c == '/' || c == '*') return 63;
  return -1;
}

std::vector<uint8_t> ReferenceDecode(std::string_view text) {
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int count = 0;
  for (const unsigned char c : text) {
    const int value = ValueOf(c);
    if (value < 0) continue;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    if (++count == 4) {
      out.push_back(static_cast<uint8_t>(bits >> 16));
      out.push_back(static_cast<uint8_t>(bits >> 8));
      out.push_back(static_cast<uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }
  // Two characters carry one byte, three carry two; a single one carries nothing.
  if (count == 2) out.push_back(static_cast<uint8_t>(bits >> 4));
  if (count == 3) {
    out.push_back(static_cast<uint8_t>(bits >> 10));
    out.push_back(static_cast<uint8_t>(bits >> 2));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace netvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const int n = static_cast<int>(size);

  // The raw decoder writes into exactly the size it asks for: ASan sees any byte beyond.
  std::vector<uint8_t> out(static_cast<size_t>(Base64DecodedSize(n)));
  const int written = DecodeBase64(out.data(), text.data(), n);
  if (written < 0 || static_cast<size_t>(written) > out.size()) std::abort();
  out.resize(static_cast<size_t>(written));
  if (out != ReferenceDecode(text)) std::abort();
  if (DecodeBase64(text) != out) std::abort();

  const std::span<const uint8_t> bytes(data, size);
  for (const bool variant : {false, true}) {
    const std::string encoded = EncodeBase64(bytes, variant);
    if (encoded.size() + 1 != static_cast<size_t>(Base64EncodedSize(n))) std::abort();
    const std::vector<uint8_t> back = DecodeBase64(encoded);
    if (back.size() != size || !std::equal(back.begin(), back.end(), data)) std::abort();
  }

  if (FormDecode(FormEncode(text)) != text) std::abort();
  (void)FormDecode(text);

  std::string scheme, host, path, extra, user, password;
  int port = -1;
  if (CrackUrlParts(text, scheme, host, path, extra, user, password, port)) {
    if (!text.starts_with(scheme + ":") || port < 0 || port > 65535) std::abort();
    if (!text.ends_with(path + extra)) std::abort();
    for (const std::string* part : {&host, &user, &password})
      if (text.find(*part) == std::string_view::npos) std::abort();
  } else if (!scheme.empty() || !host.empty() || !path.empty() || port != 0) {
    std::abort();
  }
  return 0;
}
