// TlsClientContext, TlsServerContext: the OpenSSL settings a TLS connection is made from.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct ssl_ctx_st;

namespace netvane {

/// What every client connection of one owner (an engine, a mail object) verifies its
/// peers with: the system's trust store (ca-certificates) and the owner's extra
/// authorities, TLS 1.2 at least, no renegotiation. There is no way to turn verification
/// off. Immutable once made, shared by the connections made from it; any thread.
class TlsClientContext {
 public:
  /// The system store plus the PEM files of authorities in `caFiles`. Null, with a
  /// sentence in `error`, when one of them cannot be read or holds no certificate.
  static std::shared_ptr<const TlsClientContext> Make(const std::vector<std::string>& caFiles,
                                                      std::string& error);
  ~TlsClientContext();
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;
  ssl_ctx_st* Native() const { return ctx_; }

 private:
  explicit TlsClientContext(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ssl_ctx_st* ctx_;
};

/// What the connections of one TLS listener present: a certificate chain and its key, TLS
/// 1.2 at least, no renegotiation. Immutable once made; any thread.
class TlsServerContext {
 public:
  /// Null, with a sentence in `error`, when the key file can be read by others than its
  /// owner, a file cannot be read or parsed, or the key does not match the chain's
  /// certificate.
  static std::shared_ptr<const TlsServerContext> Make(const std::string& chainFile,
                                                      const std::string& keyFile,
                                                      std::string& error);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;
  ssl_ctx_st* Native() const { return ctx_; }

 private:
  explicit TlsServerContext(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ssl_ctx_st* ctx_;
};

/// The oldest error OpenSSL queued on this thread, as text ("" when none); clears the queue.
std::string TakeTlsError();

}  // namespace netvane
