// Fuzz target: the HTTP client's response reader (head finder, Content-Length and
// chunked decoding) fed the bytes a hostile server could send, cut at arbitrary points.
// The same bytes fed whole and fed in pieces must give the same head and a consistent
// body: cuts never change what is decoded.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/http_response_reader.h"

using netvane::CHttpResponseReader;

namespace {

struct Result {
  std::string head;
  std::string body;
  CHttpResponseReader::Outcome last = CHttpResponseReader::Outcome::NoHead;
  bool chunked = false;
};

// Feeds `wire` in pieces whose lengths come from `cuts` (cycled), stopping, like the
// connection does, once the response is complete or malformed.
Result Run(const uint8_t* wire, size_t size, const uint8_t* cuts, size_t cutCount) {
  CHttpResponseReader reader;
  Result result;
  size_t at = 0;
  size_t k = 0;
  while (at < size) {
    size_t n = size - at;
    if (cutCount > 0) n = std::min<size_t>(n, 1 + cuts[k++ % cutCount] % 64);
    result.last = reader.Feed(reinterpret_cast<const char*>(wire + at), static_cast<int>(n));
    at += n;
    if (result.last == CHttpResponseReader::Outcome::Complete ||
        result.last == CHttpResponseReader::Outcome::Error) {
      break;
    }
  }
  result.head = reader.HeaderText();
  result.chunked = reader.Chunked();
  char buffer[1000];
  for (int got; (got = reader.TakeBody(buffer, sizeof buffer)) > 0;)
    result.body.append(buffer, got);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte says how many of the following bytes are cut lengths.
  const size_t cutCount = std::min<size_t>(data[0] % 16, size - 1);
  const uint8_t* cuts = data + 1;
  const uint8_t* wire = data + 1 + cutCount;
  const size_t wireSize = size - 1 - cutCount;

  const Result whole = Run(wire, wireSize, nullptr, 0);
  const Result split = Run(wire, wireSize, cuts, cutCount);
  if (split.head != whole.head) std::abort();
  // Fed whole, bytes beyond a complete body arrive in the same read and are kept;
  // fed in pieces, the reading stops at the end of the body.
  if (whole.body.compare(0, split.body.size(), split.body) != 0) std::abort();
  if (whole.chunked && whole.last == CHttpResponseReader::Outcome::Complete &&
      split.last == CHttpResponseReader::Outcome::Complete && whole.body != split.body) {
    std::abort();
  }

  // The chunk-size field reader against a plain reference.
  const int length = static_cast<int>(std::min<size_t>(wireSize, 10));
  const int64_t size64 =
      CHttpResponseReader::ChunkSizeOf(reinterpret_cast<const char*>(wire), length);
  bool valid = length >= 1 && length <= 8;
  for (int i = 0; valid && i < length; ++i) valid = std::isxdigit(wire[i]) != 0;
  if (valid != (size64 >= 0)) std::abort();
  if (valid && size64 != static_cast<int64_t>(std::strtoull(
                             std::string(reinterpret_cast<const char*>(wire), length).c_str(),
                             nullptr, 16))) {
    std::abort();
  }
  return 0;
}
