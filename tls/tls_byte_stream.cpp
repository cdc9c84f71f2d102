#include "tls/tls_byte_stream.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>

namespace netvane {
namespace {

bool WouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

// ---- The descriptor BIO: OpenSSL's reads and writes go through the SocketDescriptor, so
// they keep its promise that a closed (and reused) number is never touched.

using BioState = TlsByteStream::BioState;

// Returns 1 with the count, or 0 with errno kept in state->error. The retry flag marks a full
// socket as a pause, which SSL_get_error reports as SSL_ERROR_WANT_WRITE; a flag left from an
// earlier call would make a real failure look like a pause, so the flags are cleared first.
int BioWrite(BIO* bio, const char* data, size_t length, size_t* written) {
  BIO_clear_retry_flags(bio);
  auto* state = static_cast<BioState*>(BIO_get_data(bio));
  for (;;) {
    const ssize_t n = state->descriptor->Send(data, length, 0);
    if (n >= 0) {
      *written = static_cast<size_t>(n);
      return 1;
    }
    if (errno == EINTR) continue;
    state->error = errno;
    if (WouldBlock(errno)) BIO_set_retry_write(bio);
    return 0;
  }
}

int BioRead(BIO* bio, char* buffer, size_t length, size_t* read) {
  BIO_clear_retry_flags(bio);
  auto* state = static_cast<BioState*>(BIO_get_data(bio));
  for (;;) {
    const ssize_t n = state->descriptor->Receive(buffer, length, 0);
    if (n > 0) {
      *read = static_cast<size_t>(n);
      state->taken += static_cast<uint64_t>(n);
      return 1;
    }
    if (n == 0) {
      state->ended = true;
      return 0;
    }
    if (errno == EINTR) continue;
    state->error = errno;
    if (WouldBlock(errno)) BIO_set_retry_read(bio);
    return 0;
  }
}

long BioControl(BIO* bio, int command, long, void*) {
  switch (command) {
    // OpenSSL flushes after sending handshake messages and stops if the answer is not positive, so
    // this command must not fall through to the default 0.
    case BIO_CTRL_FLUSH:
      return 1;  // nothing is held back: every write went to the descriptor
    case BIO_CTRL_EOF:
      return static_cast<BioState*>(BIO_get_data(bio))->ended ? 1 : 0;
    default:
      return 0;
  }
}

BIO_METHOD* DescriptorBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "netvane socket");
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_ctrl(m, BioControl);
    BIO_meth_set_create(m, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// ---- Verification notes

int NoteIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The names a certificate is for: its DNS and IP subject alternative names, else its
// common name.
std::string CertificateNames(X509* certificate) {
  std::string names;
  auto add = [&](const std::string& name) {
    if (!names.empty()) names += ", ";
    names += name;
  };
  auto* alternatives = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  // A certificate without the extension gives a null list, whose count is -1: the loop is skipped
  // and the common name is tried below.
  for (int i = 0; i < sk_GENERAL_NAME_num(alternatives); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives, i);
    if (name->type == GEN_DNS) {
      const ASN1_STRING* text = name->d.dNSName;
      add(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                      static_cast<size_t>(ASN1_STRING_length(text))));
    } else if (name->type == GEN_IPADD && ASN1_STRING_length(name->d.iPAddress) == 4) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, ASN1_STRING_get0_data(name->d.iPAddress), text, sizeof text);
      add(text);
    }
  }
  GENERAL_NAMES_free(alternatives);
  if (names.empty()) {
    char common[256] = {};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, common,
                                  sizeof common) > 0)
      add(common);
  }
  return names.empty() ? "no name" : names;
}

// Keeps OpenSSL's verdict; only notes the first failure and, on a name mismatch, the names
// the peer's certificate is for.
int NoteVerification(int ok, X509_STORE_CTX* store) {
  if (ok == 1) return ok;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* note = ssl != nullptr
                   ? static_cast<TlsByteStream::VerifyNote*>(SSL_get_ex_data(ssl, NoteIndex()))
                   : nullptr;
  // A nonzero error means an earlier failure is already noted; a later one must not replace it,
  // since the reason given to the user comes from here.
  if (note == nullptr || note->error != 0) return ok;
  note->error = X509_STORE_CTX_get_error(store);
  if (note->error == X509_V_ERR_HOSTNAME_MISMATCH ||
      note->error == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    if (X509* leaf = X509_STORE_CTX_get_current_cert(store)) note->names = CertificateNames(leaf);
  }
  return ok;
}

}  // namespace

// The descriptor is held by reference and must outlive the stream. MakeConnection hands OpenSSL
// the addresses of bio_ and verify_, so the object must also stay where it is; its mutex member
// rules out moving it.
TlsByteStream::TlsByteStream(const SocketDescriptor& descriptor) : descriptor_(descriptor) {
  bio_.descriptor = &descriptor_;
}

TlsByteStream::~TlsByteStream() {
  SSL_free(ssl_);
}

std::unique_ptr<TlsByteStream> TlsByteStream::Client(
    const SocketDescriptor& descriptor, std::shared_ptr<const TlsClientContext> context,
    const std::string& host) {
  std::unique_ptr<TlsByteStream> stream(new TlsByteStream(descriptor));
  if (!stream->StartClient(std::move(context), host)) {
    // A stream that cannot be made fails its handshake with the reason.
    stream->handshakeFailed_ = true;
  }
  return stream;
}

std::unique_ptr<TlsByteStream> TlsByteStream::Server(
    const SocketDescriptor& descriptor, std::shared_ptr<const TlsServerContext> context) {
  std::unique_ptr<TlsByteStream> stream(new TlsByteStream(descriptor));
  std::lock_guard hold(stream->lock_);
  // The raw pointer is taken before the shared pointer is moved into MakeConnection, which stores
  // it in context_.
  SSL_CTX* native = context != nullptr ? context->Native() : nullptr;
  if (native == nullptr || !stream->MakeConnection(std::move(context), native)) {
    stream->handshakeFailed_ = true;
    stream->reason_ = "handshake failed: no TLS connection could be made";
  } else {
    SSL_set_accept_state(stream->ssl_);
  }
  return stream;
}

std::unique_ptr<TlsByteStream> TlsByteStream::PlainUntilStarted(
    const SocketDescriptor& descriptor) {
  return std::unique_ptr<TlsByteStream>(new TlsByteStream(descriptor));
}

bool TlsByteStream::MakeConnection(std::shared_ptr<const void> owner, SSL_CTX* context) {
  ERR_clear_error();
  SSL* ssl = SSL_new(context);
  BIO* bio = ssl != nullptr ? BIO_new(DescriptorBioMethod()) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl);
    ERR_clear_error();
    return false;
  }
  BIO_set_data(bio, &bio_);
  // One BIO serves both directions, and the SSL takes over its single reference. SSL_free in the
  // destructor therefore frees the BIO too; freeing it separately would be a double free.
  SSL_set_bio(ssl, bio, bio);
  SSL_set_ex_data(ssl, NoteIndex(), &verify_);
  ssl_ = ssl;
  context_ = std::move(owner);
  return true;
}

bool TlsByteStream::StartClient(std::shared_ptr<const TlsClientContext> context,
                                const std::string& host) {
  std::lock_guard hold(lock_);
  if (ssl_ != nullptr) return false;
  SSL_CTX* native = context != nullptr ? context->Native() : nullptr;
  if (native == nullptr || !MakeConnection(std::move(context), native)) {
    reason_ = "handshake failed: no TLS connection could be made";
    return false;
  }
  SSL_set_connect_state(ssl_);
  SSL_set_verify(ssl_, SSL_VERIFY_PEER, NoteVerification);
  // Without a usable name the stream still turns to TLS and the call returns true. The flag makes
  // the next Handshake return Failed before anything is sent, with this reason ready.
  if (!AimAt(host)) {
    reason_ = "handshake failed: no host name to verify the certificate against";
    handshakeFailed_ = true;
  }
  return true;
}

bool TlsByteStream::AimAt(const std::string& host) {
  // OpenSSL gets the name as a C string, which ends at the first zero byte: "example.org\0.test"
  // would be checked as plain "example.org", so such a name is refused.
  if (host.empty() || host.find('\0') != std::string::npos) return false;
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) == 1) {
    // An address is checked against the certificate's IP names, and sent as no server
    // name (server names are host names only).
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) == 1;
  }
  SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1 &&
         SSL_set1_host(ssl_, host.c_str()) == 1;
}

bool TlsByteStream::Secure() {
  std::lock_guard hold(lock_);
  return ssl_ != nullptr && handshakeDone_;
}

std::string TlsByteStream::FailureReason() {
  std::lock_guard hold(lock_);
  return reason_;
}

ByteStream::Step TlsByteStream::Handshake() {
  std::lock_guard hold(lock_);
  // Tested before ssl_, because a stream whose connection could not be made has a null ssl_ and
  // would otherwise be reported as Done, like a plain one.
  if (handshakeFailed_) return Step::Failed;
  if (ssl_ == nullptr || handshakeDone_) return Step::Done;
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    handshakeDone_ = true;
    return Step::Done;
  }
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return Step::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return Step::WantWrite;
    default:
      // Must run before anything clears OpenSSL's error queue, since it calls SSL_get_error again
      // and may take its text from that queue.
      NoteHandshakeFailure(result);
      handshakeFailed_ = true;
      return Step::Failed;
  }
}

void TlsByteStream::NoteHandshakeFailure(int result) {
  const int kind = SSL_get_error(ssl_, result);
  // The verification note is looked at first: a refused certificate also ends as SSL_ERROR_SSL,
  // whose general text would hide the cause, such as an expired date or the wrong host. The
  // remaining branches go from OpenSSL's own error to the peer's end and last to the system call's
  // errno.
  if (verify_.error == X509_V_ERR_HOSTNAME_MISMATCH ||
      verify_.error == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    reason_ = "host name mismatch: certificate is for " + verify_.names;
  } else if (verify_.error != 0) {
    reason_ = X509_verify_cert_error_string(verify_.error);
  } else if (kind == SSL_ERROR_SSL) {
    const std::string detail = TakeTlsError();
    reason_ = "handshake failed: " + (detail.empty() ? std::string("protocol error") : detail);
  } else if (bio_.ended || kind == SSL_ERROR_ZERO_RETURN) {
    reason_ = "handshake failed: the peer closed the connection";
  } else {
    reason_ = std::string("handshake failed: ") +
              (bio_.error != 0 ? std::strerror(bio_.error) : "connection lost");
  }
  ERR_clear_error();
}

int TlsByteStream::Failed(int result) {
  // SSL_get_error examines the error queue, so the kind is read before the queue is cleared. Each
  // branch that returns -1 then sets errno last, for the caller to read.
  const int kind = SSL_get_error(ssl_, result);
  ERR_clear_error();
  switch (kind) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      return 0;  // the peer's close_notify, or its end of the connection
    case SSL_ERROR_SYSCALL:
      if (bio_.ended && bio_.error == 0) return 0;
      errno = bio_.error != 0 ? bio_.error : ECONNRESET;
      return -1;
    default:
      errno = EPROTO;  // a record that does not decrypt, an alert: the stream is broken
      return -1;
  }
}

int TlsByteStream::Receive(char* buffer, int length, int flags) {
  std::lock_guard hold(lock_);
  receiveWaitsForRoom_ = false;
  if (ssl_ == nullptr)
    return static_cast<int>(descriptor_.Receive(buffer, static_cast<size_t>(length), flags));
  if (!handshakeDone_) {
    errno = handshakeFailed_ ? EPROTO : ENOTCONN;
    return -1;
  }
  if (deferredResult_ <= 0) {
    deferredUnreported_ = false;
    errno = deferredErrno_;
    return deferredResult_;
  }
  // As many records as fit: one receive of the socket's own gives all it has, and so
  // does this one, rather than one record of at most 16 KiB per call.
  const uint64_t takenBefore = bio_.taken;
  size_t total = 0;
  while (total < static_cast<size_t>(length)) {
    ERR_clear_error();
    size_t got = 0;
    const int result = SSL_read_ex(ssl_, buffer + total, static_cast<size_t>(length) - total, &got);
    if (result == 1) {
      total += got;
      continue;
    }
    const int outcome = Failed(result);
    if (total == 0) {
      // A record that arrived in part was taken (progress: the rest makes the descriptor
      // readable again); a write that would block took nothing and left the peer's bytes
      // queued.
      receiveWaitsForRoom_ =
          outcome < 0 && WouldBlock(errno) && SSL_want_write(ssl_) && bio_.taken == takenBefore;
      return outcome;
    }
    if (outcome == 0 || !WouldBlock(errno)) {
      deferredResult_ = outcome;
      deferredErrno_ = errno;
      deferredUnreported_ = true;
    }
    break;
  }
  return static_cast<int>(total);
}

int TlsByteStream::Send(const char* data, int length, int flags) {
  std::lock_guard hold(lock_);
  if (ssl_ == nullptr)
    return static_cast<int>(descriptor_.Send(data, static_cast<size_t>(length), flags));
  if (!handshakeDone_) {
    errno = handshakeFailed_ ? EPROTO : ENOTCONN;
    return -1;
  }
  // Record after record until the socket takes no more. A record that would block stays
  // with OpenSSL; the caller repeats the send from the first byte not counted, which is
  // that record's first byte.
  size_t total = 0;
  // Partial writes are enabled on the context, so a pass ends after one record. For 40000 bytes,
  // if the socket fills during the second record, the result is 16384 and the caller goes on from
  // offset 16384.
  while (total < static_cast<size_t>(length)) {
    ERR_clear_error();
    size_t put = 0;
    const int result = SSL_write_ex(ssl_, data + total, static_cast<size_t>(length) - total, &put);
    if (result == 1) {
      total += put;
      continue;
    }
    const int outcome = Failed(result);
    // Failed returns 0 for the peer's end, but a send that moved nothing must not look like a
    // success of zero bytes, so that case becomes -1 with EPIPE.
    if (total == 0) return outcome < 0 ? -1 : (errno = EPIPE, -1);
    break;
  }
  return static_cast<int>(total);
}

bool TlsByteStream::Buffered() {
  std::lock_guard hold(lock_);
  // Bytes OpenSSL has already decrypted have left the socket, so waiting on the descriptor alone
  // could stall with data at hand. Before the handshake is done there is nothing to report.
  return ssl_ != nullptr && handshakeDone_ && (deferredUnreported_ || SSL_pending(ssl_) > 0);
}

bool TlsByteStream::ReceiveWaitsForRoom() {
  std::lock_guard hold(lock_);
  return receiveWaitsForRoom_;
}

void TlsByteStream::Goodbye() {
  std::lock_guard hold(lock_);
  if (ssl_ == nullptr || !handshakeDone_ || goodbyeSent_) return;
  // Set before the attempt, so close_notify is tried once even if the socket does not take it. The
  // check above also skips streams that are plain or still in their handshake.
  goodbyeSent_ = true;
  ERR_clear_error();
  (void)SSL_shutdown(ssl_);  // close_notify, if the socket takes it now; no wait for the peer's
  ERR_clear_error();
}

}  // namespace netvane
