// TlsByteStream: TLS over a socket's descriptor, behind CSelectSocket's byte stream.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "net/byte_stream.h"
#include "net/socket_descriptor.h"
#include "tls/tls_context.h"

struct ssl_st;

namespace netvane {

/// A connection's bytes, encrypted with OpenSSL on the thread that sends or receives them.
/// The client side verifies its peer (the context's authorities, the host name or IP
/// address it was given, which also goes out as the server name); the server side
/// presents its context's chain. A stream made plain-until-started passes the bytes as
/// they are until StartClient (STARTTLS). Every OpenSSL call is made under the stream's
/// lock, so Send from one thread and Receive from another are safe; each call is
/// non-blocking. Owned by its socket (CSelectSocket::SetByteStream); the socket's owner
/// may keep a plain pointer to read FailureReason.
class TlsByteStream final : public ByteStream {
 public:
  /// TLS from the first byte, as a client of `host`.
  static std::unique_ptr<TlsByteStream> Client(const SocketDescriptor& descriptor,
                                               std::shared_ptr<const TlsClientContext> context,
                                               const std::string& host);
  /// TLS from the first byte, as a server.
  static std::unique_ptr<TlsByteStream> Server(const SocketDescriptor& descriptor,
                                               std::shared_ptr<const TlsServerContext> context);
  /// Plain bytes until StartClient.
  static std::unique_ptr<TlsByteStream> PlainUntilStarted(const SocketDescriptor& descriptor);
  ~TlsByteStream() override;

  /// A plain-until-started stream turns to TLS as a client of `host`; the handshake
  /// follows (CSelectSocket::RunHandshake). False when it is TLS already or no
  /// connection state could be made.
  bool StartClient(std::shared_ptr<const TlsClientContext> context, const std::string& host);
  /// Whether the bytes are encrypted now (the handshake done).
  bool Secure();
  /// Why the handshake failed, for a person: "certificate has expired", "host name
  /// mismatch: certificate is for example.org", "handshake failed: ..."; "" when it has not.
  std::string FailureReason();

  int Send(const char* data, int length, int flags) override;
  int Receive(char* buffer, int length, int flags) override;
  Step Handshake() override;
  bool Buffered() override;
  bool ReceiveWaitsForRoom() override;
  void Goodbye() override;

  // The stream's OpenSSL callbacks reach these (tls_byte_stream.cpp only).
  /// What the descriptor BIO (the OpenSSL side of the descriptor) shares with the stream.
  struct BioState {
    const SocketDescriptor* descriptor = nullptr;
    bool ended = false;  // the peer's end was read
    uint64_t taken = 0;  // bytes read from the descriptor, in all
    int error = 0;       // the last failed system call's errno
  };
  /// What verification learnt of the peer; filled in by the verify callback.
  struct VerifyNote {
    int error = 0;      // the first X509_V_ERR_* met, 0 when none
    std::string names;  // the names the peer's certificate is for, on a name mismatch
  };

 private:
  explicit TlsByteStream(const SocketDescriptor& descriptor);
  /// Under lock_: a new connection state on the descriptor from `context`.
  bool MakeConnection(std::shared_ptr<const void> owner, struct ssl_ctx_st* context);
  /// Under lock_: a client of `host` (server name, host name or IP address check).
  bool AimAt(const std::string& host);
  /// Under lock_: errno for a failed call of OpenSSL; -1, or 0 at the peer's orderly end.
  int Failed(int result);
  /// Under lock_: reason_ for a handshake that failed.
  void NoteHandshakeFailure(int result);

  const SocketDescriptor& descriptor_;
  std::mutex lock_;  // guards everything below and every call on ssl_
  BioState bio_;
  VerifyNote verify_;
  ssl_st* ssl_ = nullptr;
  std::shared_ptr<const void> context_;  // keeps the SSL_CTX alive as long as ssl_
  bool handshakeDone_ = false;
  bool handshakeFailed_ = false;
  bool goodbyeSent_ = false;
  // The last Receive read nothing from the descriptor: OpenSSL must first send (a record
  // of its own, such as the KeyUpdate answer a TLS 1.3 peer asked for) and the socket
  // takes nothing now.
  bool receiveWaitsForRoom_ = false;
  // A failure or the peer's end met after bytes were moved: the next Receive reports it
  // (and every one after it). Until reported it counts as readable: the descriptor may have
  // nothing more to say (a close_notify read, the TCP end not yet come).
  int deferredResult_ = 1;
  int deferredErrno_ = 0;
  bool deferredUnreported_ = false;
  std::string reason_;
};

}  // namespace netvane
