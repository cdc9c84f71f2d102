// Fuzz target: TlsByteStream as a server (the web server's HTTPS connections), fed what a
// hostile client sends: a client hello and what follows, recorded records of real
// clients (TLS 1.3, TLS 1.2 with GCM and with CBC, a key update) cut and mixed with raw
// bytes, closes in the middle, garbage after the handshake, the stream's calls in any
// order. See tls_fuzz.h for the input and what each execution checks.
#include "fuzz/tls_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* harness = new tlsfuzz::Harness(tlsfuzz::Role::Server);
  harness->RunOne(data, size);
  return 0;
}
