// CByteQueue against a flat buffer doing the same work: how much the block layout costs
// a connection's receive path (append a slice, take it again) and its head search.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "http/byte_queue.h"

namespace {

constexpr int kPiece = 8760;    // one receive slice of the HTTP client
constexpr int kBacklog = 3000;  // bytes a connection leaves queued between slices

std::vector<char> Bytes(size_t size) {
  std::vector<char> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

// The usual contiguous receive buffer: append at the end, take from the front with a
// read offset, rewind when empty, and move the unread bytes to the front when the end
// has no room.
class FlatBuffer {
 public:
  void Append(const char* data, size_t n) {
    if (end_ + n > bytes_.size()) {
      if (begin_ > 0) {
        std::memmove(bytes_.data(), bytes_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      if (end_ + n > bytes_.size()) bytes_.resize(end_ + n);
    }
    std::memcpy(bytes_.data() + end_, data, n);
    end_ += n;
  }
  size_t Take(char* out, size_t n) {
    n = std::min(n, end_ - begin_);
    std::memcpy(out, bytes_.data() + begin_, n);
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
    return n;
  }
  std::string_view View() const { return {bytes_.data() + begin_, end_ - begin_}; }

 private:
  std::vector<char> bytes_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

void AppendTakeNetvane(benchmark::State& state) {
  const std::vector<char> in = Bytes(kPiece);
  std::vector<char> out(kPiece);
  netvane::CByteQueue queue;
  queue.Append(in.data(), 1, kBacklog);
  for (auto _ : state) {
    queue.Append(in.data(), 1, kPiece);
    benchmark::DoNotOptimize(queue.Take(out.data(), 1, kPiece));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kPiece);
  state.counters["goal"] = 0.8;
}
BENCHMARK(AppendTakeNetvane)->Name("append_take_8760/netvane");

void AppendTakeFlat(benchmark::State& state) {
  const std::vector<char> in = Bytes(kPiece);
  std::vector<char> out(kPiece);
  FlatBuffer buffer;
  buffer.Append(in.data(), kBacklog);
  for (auto _ : state) {
    buffer.Append(in.data(), kPiece);
    benchmark::DoNotOptimize(buffer.Take(out.data(), kPiece));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kPiece);
}
BENCHMARK(AppendTakeFlat)->Name("append_take_8760/flat");

// 1 MB of head-like lines (single CR LF every 64 bytes, so the first byte of the
// pattern is met often) with the blank line at the very end.
std::vector<char> HeadBytes() {
  constexpr size_t kSize = 1 << 20;
  std::vector<char> bytes = Bytes(kSize);
  for (size_t i = 62; i + 2 < kSize; i += 64) {
    bytes[i] = '\r';
    bytes[i + 1] = '\n';
  }
  std::memcpy(bytes.data() + kSize - 4, "\r\n\r\n", 4);
  return bytes;
}

void FindNetvane(benchmark::State& state) {
  const std::vector<char> bytes = HeadBytes();
  netvane::CByteQueue queue;
  queue.Append(bytes.data(), 1, static_cast<int>(bytes.size()));
  for (auto _ : state) {
    int64_t position = 0;
    benchmark::DoNotOptimize(queue.Find("\r\n\r\n", position));
    benchmark::DoNotOptimize(position);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
  state.counters["goal"] = 0.8;
}
BENCHMARK(FindNetvane)->Name("find_crlfcrlf_1MB/netvane");

void FindFlat(benchmark::State& state) {
  const std::vector<char> bytes = HeadBytes();
  FlatBuffer buffer;
  buffer.Append(bytes.data(), bytes.size());
  for (auto _ : state) {
    const std::string_view view = buffer.View();
    benchmark::DoNotOptimize(view.find("\r\n\r\n"));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(FindFlat)->Name("find_crlfcrlf_1MB/flat");

}  // namespace

BENCHMARK_MAIN();
