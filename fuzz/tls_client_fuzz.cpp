// Fuzz target: TlsByteStream as a client (the HTTP client's HTTPS and mail on port 465),
// fed what a hostile server sends: its handshake and records, recorded from a real server
// (TLS 1.3, TLS 1.2 with GCM and with CBC, a key update) cut and mixed with raw bytes,
// closes in the middle, garbage after the handshake; and servers that must be refused (a
// certificate for another name or address, an unknown authority, no host to check). See
// tls_fuzz.h for the input and what each execution checks.
#include "fuzz/tls_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* harness = new tlsfuzz::Harness(tlsfuzz::Role::Client);
  harness->RunOne(data, size);
  return 0;
}
