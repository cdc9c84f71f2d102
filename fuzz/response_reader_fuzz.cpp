// Fuzz target: the HTTP client's response reader (head finder, interim and bodiless
// responses, Content-Length, chunked decoding with extensions and trailers, the head,
// line and trailer bounds) fed the bytes a hostile server could send, cut at arbitrary
// points, several responses in a row as on a kept-alive connection. The same bytes fed
// whole and fed in pieces must give the same responses: cuts never change what is
// decoded or where the next response starts.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http/http_response_reader.h"

using netvane::CHttpResponseReader;
using Outcome = CHttpResponseReader::Outcome;

namespace {

struct Response {
  std::string head;
  std::string body;
  bool chunked = false;
  int64_t size = 0;
  // A Content-Length body takes every byte that came in the same read, even beyond its
  // length; then where the next response starts depends on the cuts.
  bool Exact() const { return chunked || static_cast<int64_t>(body.size()) == size; }
};

struct Result {
  std::vector<Response> done;  // completed responses, in order
  Response open;               // what the reader holds when the bytes run out
  Outcome last = Outcome::NoHead;
};

std::string Drain(CHttpResponseReader& reader) {
  std::string body;
  char buffer[1000];
  for (int got; (got = reader.TakeBody(buffer, sizeof buffer)) > 0;) body.append(buffer, got);
  return body;
}

Response Current(CHttpResponseReader& reader) {
  Response response;
  response.head = reader.HeaderText();
  response.chunked = reader.Chunked();
  response.size = reader.ContentLength();
  response.body = Drain(reader);
  if (response.size < 0 || reader.BodyQueued() != 0) std::abort();
  return response;
}

// Feeds `wire` in pieces whose lengths come from `cuts` (cycled). After each complete
// response the reader starts the next one on what it still holds, as the connection does
// once the engine has delivered ClientResponse; a broken response ends the connection.
Result Run(const std::string& wire, const uint8_t* cuts, size_t cutCount, const char* method) {
  CHttpResponseReader reader;
  reader.StartExchange(method);
  Result result;
  size_t at = 0;
  size_t k = 0;
  while (at < wire.size()) {
    size_t n = wire.size() - at;
    if (cutCount > 0) n = std::min<size_t>(n, 1 + cuts[k++ % cutCount] % 64);
    result.last = reader.Feed(wire.data() + at, static_cast<int>(n));
    at += n;
    while (result.last == Outcome::Complete) {
      if (reader.ResponseState() != CHttpResponseReader::RespComplete) std::abort();
      result.done.push_back(Current(reader));
      reader.StartNextResponse();
      result.last = reader.Feed(nullptr, 0);  // a response already held is read at once
    }
    if (result.last == Outcome::Error) break;
  }
  result.open = Current(reader);
  return result;
}

// The wire may be padded at one point with a run of one byte, so that the 64 KiB and
// 4 KiB bounds are met at their edges without inputs of that size.
std::string Expand(const uint8_t* data, size_t size, bool pad, uint8_t where, uint8_t lengthByte) {
  std::string wire(reinterpret_cast<const char*>(data), size);
  if (!pad) return wire;
  const size_t at = size == 0 ? 0 : where % (size + 1);
  const int base = (lengthByte & 0x80) ? CHttpResponseReader::kMaxHeadBytes
                                       : CHttpResponseReader::kMaxChunkLineBytes;
  const auto run = static_cast<size_t>(base + (lengthByte & 0x7F) - 64);
  const char fill = at < size ? wire[at] : 'a';
  wire.insert(at, run, fill == '\r' || fill == '\n' ? 'a' : fill);
  return wire;
}

void Compare(const Result& whole, const Result& split) {
  const size_t common = std::min(whole.done.size(), split.done.size());
  for (size_t i = 0; i < common; ++i) {
    const Response& a = whole.done[i];
    const Response& b = split.done[i];
    if (a.head != b.head || a.chunked != b.chunked) std::abort();
    if (!a.Exact() || !b.Exact()) {
      // Bytes beyond a length came along with one read: the rest is cut-dependent, but
      // the reader read at least what the length says, the same in both.
      if (a.size != b.size) std::abort();
      const size_t shorter = std::min(a.body.size(), b.body.size());
      if (a.body.compare(0, shorter, b.body, 0, shorter) != 0) std::abort();
      return;
    }
    if (a.body != b.body || a.size != b.size) std::abort();
  }
  // Every response so far ended exactly: both readers stand at the same byte.
  if (whole.done.size() != split.done.size()) std::abort();
  if (whole.last != split.last) std::abort();
  if (whole.open.head != split.open.head) std::abort();
  if (whole.open.body != split.open.body) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // Byte 0: cut count (low 4 bits), method (2 bits), padding (both high bits); bytes 1, 2: where
  // the padding goes and how long it is; then the cut lengths, then the wire.
  const uint8_t control = data[0];
  static const char* const kMethods[] = {"GET", "HEAD", "CONNECT", "POST"};
  const char* method = kMethods[(control >> 4) & 3];
  const size_t cutCount = std::min<size_t>(control % 16, size - 3);
  const uint8_t* cuts = data + 3;
  const std::string wire =
      Expand(data + 3 + cutCount, size - 3 - cutCount, (control & 0xC0) == 0xC0, data[1], data[2]);

  const Result whole = Run(wire, nullptr, 0, method);
  const Result split = Run(wire, cuts, cutCount, method);
  Compare(whole, split);
  for (const Response& response : whole.done) {
    if (response.head.find("\r\n\r\n") != std::string::npos) std::abort();
    if (response.head.size() + 4 > CHttpResponseReader::kMaxHeadBytes) std::abort();
  }

  // The chunk-size field and line readers against plain references.
  const std::string_view text(wire.data(), std::min<size_t>(wire.size(), 24));
  const int length = static_cast<int>(std::min<size_t>(text.size(), 18));
  const int64_t size64 = CHttpResponseReader::ChunkSizeOf(text.data(), length);
  bool valid = length >= 1 && length <= 16;
  for (int i = 0; valid && i < length; ++i) {
    valid = std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
  }
  const uint64_t expected =
      valid ? std::strtoull(std::string(text.substr(0, length)).c_str(), nullptr, 16) : 0;
  valid = valid && expected <= static_cast<uint64_t>(INT64_MAX);
  if (valid != (size64 >= 0)) std::abort();
  if (valid && static_cast<uint64_t>(size64) != expected) std::abort();

  size_t digits = 0;
  while (digits < text.size() && std::isxdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  const int64_t fieldSize =
      digits <= 16 ? CHttpResponseReader::ChunkSizeOf(text.data(), static_cast<int>(digits)) : -1;
  size_t after = digits;
  while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) ++after;
  const bool lineValid = fieldSize >= 0 && (after == text.size() || text[after] == ';');
  if (CHttpResponseReader::ChunkSizeLineOf(text) != (lineValid ? fieldSize : -1)) std::abort();
  return 0;
}
