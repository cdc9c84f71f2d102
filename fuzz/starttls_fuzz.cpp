// Fuzz target: the mail session's STARTTLS stream (TlsByteStream made plain until
// started): plain bytes passed as they are, then the switch to TLS as a client wherever
// the input puts it, with the server's bytes already waiting on the socket at the switch
// (the records of a real server, or bytes a man in the middle slipped in before the
// handshake), then the handshake and the records as for tls_client_fuzz. Bytes read
// before the switch never come out as bytes of the secure stream. See tls_fuzz.h for the
// input and what each execution checks.
#include "fuzz/tls_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* harness = new tlsfuzz::Harness(tlsfuzz::Role::StartTls);
  harness->RunOne(data, size);
  return 0;
}
