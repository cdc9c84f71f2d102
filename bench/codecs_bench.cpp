// Netvane's MD5 and base64 against OpenSSL's, on the same bytes in the same run.
// Sizes are one less than a power of two so that they are whole base64 groups:
// OpenSSL's block decoder refuses text that ends in padding.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/base64.h"
#include "codec/md5.h"

namespace {

// Times MD5, base64 encoding and base64 decoding through netvane's functions and through OpenSSL's
// EVP calls, at two input sizes. Each benchmark is a template over the byte count, prepares its
// input and any output buffer before the timed loop, and reports throughput in raw bytes, so the
// two sides of a pair compare directly. The netvane side also sets a goal counter.
constexpr int kLarge = (1 << 20) - 1;
// Both sizes divide by three: 1048575 = 3 * 349525 and 16383 = 3 * 5461, so the smaller one
// encodes to 5461 * 4 = 21844 characters with no '='.
constexpr int kSmall = (1 << 14) - 1;

// The fixed seed gives the same bytes on each call for a given size, so both sides of a pair work
// on equal data.
std::vector<uint8_t> Input(int n) {
  std::mt19937 random(42);
  std::vector<uint8_t> bytes(static_cast<size_t>(n));
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// Both decoders get text from netvane's own encoder, made outside the timed loop.
std::string Text(int n) {
  const auto bytes = Input(n);
  return netvane::EncodeBase64(bytes, false);
}

template <int N>
void Md5Netvane(benchmark::State& state) {
  const auto in = Input(N);
  for (auto _ : state) {
    auto digest = netvane::Md5Digest(in.data(), in.size());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * N);
  state.counters["goal"] = 0.8;
}

template <int N>
void Md5OpenSsl(benchmark::State& state) {
  const auto in = Input(N);
  // One context serves all iterations: EVP_DigestInit_ex resets it, so the loop times the hashing
  // and not the allocation.
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const EVP_MD* md5 = EVP_md5();
  for (auto _ : state) {
    unsigned char digest[16];
    unsigned int size = 0;
    EVP_DigestInit_ex(context, md5, nullptr);
    EVP_DigestUpdate(context, in.data(), in.size());
    EVP_DigestFinal_ex(context, digest, &size);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(context);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * N);
}

template <int N>
void EncodeNetvane(benchmark::State& state) {
  const int n = N;
  const auto in = Input(n);
  std::string out(static_cast<size_t>(netvane::Base64EncodedSize(n)), '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(netvane::EncodeBase64(out.data(), in.data(), n, 0));
    // Makes the writes to out count as observable, so the compiler can't drop them although
    // nothing reads the text.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
  state.counters["goal"] = 1.0;
}

template <int N>
void EncodeOpenSsl(benchmark::State& state) {
  const int n = N;
  const auto in = Input(n);
  // EVP_EncodeBlock puts a NUL after the text; in a std::string that byte falls on the terminator
  // behind the last character, where a vector of the same size would have no room.
  std::string out(static_cast<size_t>(netvane::Base64EncodedSize(n)), '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), n));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

template <int N>
void DecodeNetvane(benchmark::State& state) {
  const int n = N;
  const std::string text = Text(n);
  const int size = static_cast<int>(text.size());
  std::vector<uint8_t> out(static_cast<size_t>(netvane::Base64DecodedSize(size)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(netvane::DecodeBase64(out.data(), text.data(), size));
    benchmark::ClobberMemory();
  }
  // Counts decoded bytes, not characters read: for 16383 bytes the decoder reads 21844 characters
  // but is credited with 16383.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
  state.counters["goal"] = 1.0;
}

template <int N>
void DecodeOpenSsl(benchmark::State& state) {
  const int n = N;
  const std::string text = Text(n);
  const int size = static_cast<int>(text.size());
  std::vector<uint8_t> out(static_cast<size_t>(netvane::Base64DecodedSize(size)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), size));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

BENCHMARK(Md5Netvane<kLarge>)->Name("md5_1MB/netvane");
BENCHMARK(Md5OpenSsl<kLarge>)->Name("md5_1MB/openssl");
BENCHMARK(Md5Netvane<kSmall>)->Name("md5_16KB/netvane");
BENCHMARK(Md5OpenSsl<kSmall>)->Name("md5_16KB/openssl");
BENCHMARK(EncodeNetvane<kLarge>)->Name("base64_encode_1MB/netvane");
BENCHMARK(EncodeOpenSsl<kLarge>)->Name("base64_encode_1MB/openssl");
BENCHMARK(EncodeNetvane<kSmall>)->Name("base64_encode_16KB/netvane");
BENCHMARK(EncodeOpenSsl<kSmall>)->Name("base64_encode_16KB/openssl");
BENCHMARK(DecodeNetvane<kLarge>)->Name("base64_decode_1MB/netvane");
BENCHMARK(DecodeOpenSsl<kLarge>)->Name("base64_decode_1MB/openssl");
BENCHMARK(DecodeNetvane<kSmall>)->Name("base64_decode_16KB/netvane");
BENCHMARK(DecodeOpenSsl<kSmall>)->Name("base64_decode_16KB/openssl");

}  // namespace

BENCHMARK_MAIN();
