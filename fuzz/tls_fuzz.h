// What the TLS fuzz targets share: a TlsByteStream (the stream under test) over a socket
// pair, driven by a small program that the input spells, against a peer whose bytes the
// input chooses: recorded records of a real peer, raw bytes, cuts and closes.
//
// Depth. A peer the fuzzer makes up from nothing never gets past the first alert: it
// cannot sign or encrypt. So each process records, once at start, real sessions between a
// stream and a peer made with OpenSSL itself (several settings: TLS 1.3, TLS 1.2 with GCM
// and with CBC, a key update, certificates that must be refused), cut into records; the
// input names those records by number. OpenSSL's randomness is replaced by a counter
// whose state is put back at the start of every stream under test, so the stream says
// the same words as in the recording and the recorded answers fit: a program that hands
// over the records in order gets through the handshake to the peer's application data
// and its close_notify, and the fuzzer works on what lies around them (records cut at
// any byte, bytes in between, a close in the middle, garbage after the handshake, calls
// in any order). The tokens are recorded anew in every process, so the corpus does not
// depend on the bytes of one OpenSSL version. The recording is checked at start: each
// session that should connect is replayed once and must reach the peer's data.
//
// Input: byte 0 chooses the session (its recording, and the host and trust a client
// uses); then control bytes. c < 0x40: the next (c + 1) bytes are appended to what the
// peer is about to send; c < 0x80: recorded record (c - 0x40) is appended; c >= 0x80:
// one operation of kOps (deliver, Receive, Handshake, Send, Goodbye, the peer's end...).
// What is left pending at the end is delivered, the peer's end follows and the stream is
// read as the select thread would, until it reports its end (the peer, its sending side
// shut, still reads what the stream sends, as a peer that has not gone does).
//
// What each execution checks (std::abort when broken):
// - every byte Receive gives after the handshake is the next byte the recorded peer sent
//   (nothing invented, nothing lost or repeated; before STARTTLS, the plain bytes as sent);
// - Buffered() keeps the readiness loop's promise: when it says bytes are held, Receive
//   gives them (or the end) at once, and when it says none are held and the descriptor is
//   not readable, Receive has nothing (else the select thread would spin or stall);
// - once Receive has reported the end or a failure, it never gives bytes again;
// - a handshake that failed stays failed and says why; one that should not connect (a
//   certificate for another name, an unknown authority) never connects;
// - Send, repeated from its first unsent byte as the socket's callers do, fails only on a
//   broken stream (never OpenSSL's "bad write retry").
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED  // RAND_set_rand_method: the deterministic randomness
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "net/socket_descriptor.h"
#include "tls/tls_byte_stream.h"
#include "tls/tls_context.h"

// Freed memory stays poisoned for 32 MB of later frees rather than 256: an execution frees
// a few MB (OpenSSL's record buffers), so a use after free within it is still caught, and
// the process no longer spends most of its time faulting in fresh pages.
// The name is AddressSanitizer's hook for a program's default options.
extern "C" const char* __asan_default_options() {  // NOLINT(bugprone-reserved-identifier)
  return "quarantine_size_mb=32";
}

namespace tlsfuzz {

using netvane::ByteStream;
using netvane::SocketDescriptor;
using netvane::TlsByteStream;
using netvane::TlsClientContext;
using netvane::TlsServerContext;

[[noreturn]] inline void Fault(const char* what) {
  std::fprintf(stderr, "tls fuzz: %s\n", what);
  std::abort();
}

// ---- Deterministic randomness: two counters, one for the stream under test (put back at
// its start) and one for everything else. Only the fuzzing thread draws.

struct Counter {
  uint64_t state = 0;
  uint64_t Next() {  // splitmix64
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};
inline Counter g_underTest;
inline Counter g_others{0x5EED};
inline Counter* g_drawing = &g_others;

inline int DrawBytes(unsigned char* out, int length) {
  for (int i = 0; i < length; i += 8) {
    const uint64_t word = g_drawing->Next();
    std::memcpy(out + i, &word, static_cast<size_t>(std::min(8, length - i)));
  }
  return 1;
}
inline int AlwaysSeeded() {
  return 1;
}
inline const RAND_METHOD kCounterMethod = {nullptr, DrawBytes, nullptr,
                                           nullptr, DrawBytes, AlwaysSeeded};

/// Calls on the stream under test draw from its own counter.
class UnderTest {
 public:
  UnderTest() { g_drawing = &g_underTest; }
  ~UnderTest() { g_drawing = &g_others; }
  UnderTest(const UnderTest&) = delete;
  UnderTest& operator=(const UnderTest&) = delete;
};
inline void RestartUnderTestCounter() {
  g_underTest.state = 0x7E57;
}

// ---- Certificates, made once per process into a private folder that is removed as soon
// as the contexts have read it.

inline void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (extension == nullptr || X509_add_ext(certificate, extension, -1) != 1)
    Fault("certificate extension");
  X509_EXTENSION_free(extension);
}

inline X509* MakeCertificate(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* name,
                             long serial) {
  X509* certificate = X509_new();
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -86400);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 86400L * 3650);
  X509_set_pubkey(certificate, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509* by = issuer != nullptr ? issuer : certificate;
  X509_set_issuer_name(certificate, X509_get_subject_name(by));
  if (issuer == nullptr) {
    AddExtension(certificate, by, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(certificate, by, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(certificate, by, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(certificate, by, NID_ext_key_usage, "serverAuth");
    AddExtension(certificate, by, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  if (X509_sign(certificate, signer, EVP_sha256()) == 0) Fault("certificate signature");
  return certificate;
}

inline void WritePem(const std::filesystem::path& path, X509* certificate, EVP_PKEY* key) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  FILE* file = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
  if (file == nullptr) Fault("cannot write the certificates");
  const bool ok = certificate != nullptr
                      ? PEM_write_X509(file, certificate) == 1
                      : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(file);
  if (!ok) Fault("cannot write the certificates");
}

struct Contexts {
  std::shared_ptr<const TlsServerContext> server;
  std::shared_ptr<const TlsClientContext> trusting;  // the system store and the test authority
  std::shared_ptr<const TlsClientContext> system;    // the system store alone
  SSL_CTX* peerClient = nullptr;                     // the recorded clients: verify nothing
};

inline Contexts MakeContexts() {
  char folderName[] = "/tmp/netvane-tls-fuzz-XXXXXX";
  if (::mkdtemp(folderName) == nullptr) Fault("mkdtemp");
  const std::filesystem::path folder(folderName);
  EVP_PKEY* authorityKey = EVP_EC_gen("P-256");
  EVP_PKEY* serverKey = EVP_EC_gen("P-256");
  if (authorityKey == nullptr || serverKey == nullptr) Fault("key generation");
  X509* authority = MakeCertificate(authorityKey, authorityKey, nullptr, "Netvane fuzz CA", 1);
  X509* server = MakeCertificate(serverKey, authorityKey, authority, "localhost", 2);
  WritePem(folder / "ca.pem", authority, nullptr);
  WritePem(folder / "server.pem", server, nullptr);
  WritePem(folder / "server.key", nullptr, serverKey);
  Contexts contexts;
  std::string error;
  contexts.server = TlsServerContext::Make(folder / "server.pem", folder / "server.key", error);
  contexts.trusting = TlsClientContext::Make({folder / "ca.pem"}, error);
  contexts.system = TlsClientContext::Make({}, error);
  std::filesystem::remove_all(folder);
  if (contexts.server == nullptr || contexts.trusting == nullptr || contexts.system == nullptr)
    Fault(error.c_str());
  contexts.peerClient = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(contexts.peerClient, SSL_VERIFY_NONE, nullptr);
  X509_free(authority);
  X509_free(server);
  EVP_PKEY_free(authorityKey);
  EVP_PKEY_free(serverKey);
  return contexts;
}

// ---- Sessions: how the stream under test is made, and the recorded peer's records.

enum class Role { Server, Client, StartTls };

/// One recorded session and the settings its replay needs.
struct Session {
  // Settings of the stream under test (a client's host and trust).
  std::string host;
  bool trustAuthority = true;
  // Settings of the recorded peer.
  int peerMaxVersion = 0;        // 0: TLS 1.3
  const char* peerCiphers = "";  // TLS 1.2 cipher list, "" for OpenSSL's own
  const char* peerSuites = "";   // TLS 1.3 suites, "" for OpenSSL's own
  bool keyUpdate = false;        // the peer asks for a key update between its writes
  bool connects = true;          // whether the stream under test may ever finish its handshake
  // Recorded.
  std::vector<std::string> records{};  // what the peer sent, record by record
  std::string plain{};                 // the application bytes the peer sent, in order
};

inline std::vector<Session> SessionsFor(Role role) {
  std::vector<Session> sessions;
  auto add = [&](Session session) { sessions.push_back(std::move(session)); };
  if (role == Role::Server) {
    add({.host = "localhost"});
    add({.host = "localhost", .peerMaxVersion = TLS1_2_VERSION});
    add({.host = "", .peerMaxVersion = TLS1_2_VERSION, .peerCiphers = "ECDHE-ECDSA-AES128-SHA"});
    add({.host = "localhost", .peerSuites = "TLS_CHACHA20_POLY1305_SHA256", .keyUpdate = true});
    return sessions;
  }
  add({.host = "localhost"});
  add({.host = "127.0.0.1", .peerMaxVersion = TLS1_2_VERSION});
  add({.host = "localhost",
       .peerMaxVersion = TLS1_2_VERSION,
       .peerCiphers = "ECDHE-ECDSA-AES128-SHA"});
  add({.host = "localhost", .peerSuites = "TLS_AES_256_GCM_SHA384", .keyUpdate = true});
  add({.host = "example.org", .connects = false});
  add({.host = "127.0.0.2", .connects = false});
  add({.host = "localhost", .trustAuthority = false, .connects = false});
  add({.host = "", .connects = false});
  return sessions;
}

/// The peer's side of a recording: an SSL object on memory BIOs, moved to and from the
/// socket pair by hand.
class RecordedPeer {
 public:
  RecordedPeer(SSL_CTX* context, bool server, const Session& session) : ssl_(SSL_new(context)) {
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, rbio_, wbio_);
    if (server) {
      SSL_set_accept_state(ssl_);
    } else {
      SSL_set_connect_state(ssl_);
      if (!session.host.empty()) SSL_set_tlsext_host_name(ssl_, session.host.c_str());
    }
    if (session.peerMaxVersion != 0) SSL_set_max_proto_version(ssl_, session.peerMaxVersion);
    if (*session.peerCiphers != '\0') SSL_set_cipher_list(ssl_, session.peerCiphers);
    if (*session.peerSuites != '\0') SSL_set_ciphersuites(ssl_, session.peerSuites);
  }
  ~RecordedPeer() { SSL_free(ssl_); }
  RecordedPeer(const RecordedPeer&) = delete;
  RecordedPeer& operator=(const RecordedPeer&) = delete;
  SSL* ssl() { return ssl_; }

  // What the stream under test sent, from the peer's end of the pair into the SSL object.
  void Take(int fd) {
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      BIO_write(rbio_, buffer, static_cast<int>(n));
  }
  // What the SSL object wrote, kept and sent to the stream under test.
  void Give(int fd, std::string& sent) {
    char buffer[65536];
    for (int n; (n = BIO_read(wbio_, buffer, sizeof buffer)) > 0;) {
      sent.append(buffer, static_cast<size_t>(n));
      for (int at = 0; at < n;) {
        const ssize_t put = ::write(fd, buffer + at, static_cast<size_t>(n - at));
        if (put <= 0) Fault("the recording's socket pair is full");
        at += static_cast<int>(put);
      }
    }
  }

 private:
  SSL* ssl_;
  BIO* rbio_;
  BIO* wbio_;
};

/// A socket pair: the stream under test's end (owned by a SocketDescriptor) and the peer's.
struct Pair {
  SocketDescriptor descriptor;
  int peer = -1;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
      Fault("socketpair");
    descriptor.Store(fds[0]);
    peer = fds[1];
  }
  ~Pair() { ::close(peer); }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
};

inline std::vector<std::string> CutIntoRecords(const std::string& bytes) {
  std::vector<std::string> records;
  for (size_t at = 0; at < bytes.size();) {
    size_t length = bytes.size() - at;
    if (length >= 5) {
      const size_t body =
          (static_cast<uint8_t>(bytes[at + 3]) << 8) | static_cast<uint8_t>(bytes[at + 4]);
      length = std::min(length, 5 + body);
    }
    records.push_back(bytes.substr(at, length));
    at += length;
  }
  return records;
}

inline std::unique_ptr<TlsByteStream> MakeStream(Role role, const Contexts& contexts,
                                                 const Session& session,
                                                 const SocketDescriptor& descriptor) {
  RestartUnderTestCounter();
  UnderTest drawing;
  switch (role) {
    case Role::Server:
      return TlsByteStream::Server(descriptor, contexts.server);
    case Role::Client:
      return TlsByteStream::Client(
          descriptor, session.trustAuthority ? contexts.trusting : contexts.system, session.host);
    case Role::StartTls:
      return TlsByteStream::PlainUntilStarted(descriptor);
  }
  return nullptr;
}

inline bool StartClient(TlsByteStream& stream, const Contexts& contexts, const Session& session) {
  RestartUnderTestCounter();
  UnderTest drawing;
  return stream.StartClient(session.trustAuthority ? contexts.trusting : contexts.system,
                            session.host);
}

/// Records one session: the stream under test against a real peer, the handshake, then
/// the peer's application data (with a key update between its writes where asked) and its
/// close_notify.
inline void Record(Role role, const Contexts& contexts, Session& session) {
  Pair pair;
  std::unique_ptr<TlsByteStream> stream = MakeStream(role, contexts, session, pair.descriptor);
  if (role == Role::StartTls) StartClient(*stream, contexts, session);
  const bool peerIsServer = role != Role::Server;
  RecordedPeer peer(peerIsServer ? contexts.server->Native() : contexts.peerClient, peerIsServer,
                    session);
  std::string sent;
  ByteStream::Step step = ByteStream::Step::WantRead;
  int peerResult = 0;
  for (int round = 0; round < 32; ++round) {
    if (step == ByteStream::Step::WantRead || step == ByteStream::Step::WantWrite) {
      UnderTest drawing;
      step = stream->Handshake();
    }
    peer.Take(pair.peer);
    if (peerResult != 1) {
      peerResult = SSL_do_handshake(peer.ssl());
      if (peerResult != 1 && SSL_get_error(peer.ssl(), peerResult) != SSL_ERROR_WANT_READ) break;
    }
    peer.Give(pair.peer, sent);
    if (peerResult == 1 && step == ByteStream::Step::Done) break;
  }
  if (session.connects != (peerResult == 1 && step == ByteStream::Step::Done))
    Fault("a recorded session did not end as it should");
  if (session.connects) {
    for (const size_t length : {1, 300, 17000, 10}) {
      // Bytes no one would type: plain text slipped in before a STARTTLS switch and
      // passed on as if decrypted would not match them by chance.
      std::string data(length, '\0');
      for (size_t i = 0; i < length; ++i) {
        Counter position{session.plain.size() + i};
        data[i] = static_cast<char>(position.Next());
      }
      if (session.keyUpdate && length == 10) SSL_key_update(peer.ssl(), SSL_KEY_UPDATE_REQUESTED);
      // Netvane's server context writes one record at a time (partial writes).
      for (size_t at = 0; at < length;) {
        size_t written = 0;
        if (SSL_write_ex(peer.ssl(), data.data() + at, length - at, &written) != 1)
          Fault("the recorded peer's write");
        at += written;
      }
      session.plain += data;
    }
    SSL_shutdown(peer.ssl());
    peer.Give(pair.peer, sent);
  }
  session.records = CutIntoRecords(sent);
}

// ---- The program

constexpr int kReceiveLengths[] = {1, 2, 5, 64, 1000, 4096, 16384, 65536};
constexpr int kDeliverLengths[] = {1, 2, 3, 5, 6, 64, 300};
constexpr int kSendLengths[] = {1, 100, 5000, 70000};

enum Op : uint8_t {
  kDeliverAll,
  kDeliverSome,                 // + 7: a prefix of what is pending
  kReceive = kDeliverSome + 7,  // + 8 lengths
  kHandshakeStep = kReceive + 8,
  kRunHandshake,  // steps while the descriptor is ready for what the step wants
  kSend,          // + 4 lengths
  kGoodbye = kSend + 4,
  kBuffered,
  kPeerEnd,    // the pending bytes are delivered, then the peer's sending side shuts
  kPeerDrain,  // the peer reads what the stream sent
  kSqueeze,    // the stream's send buffer shrinks to its least: sends block soon
  kStartTls,   // a plain-until-started stream turns to TLS (the STARTTLS reply came)
  kStartTwice,
  kOpCount,
};

class Run {
 public:
  // Bounds that keep an execution cheap: what the peer has waiting, and what the stream's
  // caller offers to send (a blocked send is repeated with more bytes after it, up to this).
  static constexpr size_t kMaxPending = 256 * 1024;
  static constexpr size_t kMaxOwed = 256 * 1024;

  Run(Role role, const Contexts& contexts, const Session& session)
      : role_(role), contexts_(contexts), session_(session) {
    const int room = 1 << 20;
    ::setsockopt(pair_.peer, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    stream_ = MakeStream(role, contexts, session, pair_.descriptor);
    secure_ = role != Role::StartTls;
  }
  ~Run() {
    UnderTest drawing;
    stream_.reset();
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  void Execute(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size;) {
      const uint8_t c = data[i++];
      if (c < 0x40) {
        const size_t n = std::min<size_t>(size - i, c + 1u);
        if (pending_.size() < kMaxPending)
          pending_.append(reinterpret_cast<const char*>(data + i), n);
        i += n;
      } else if (c < 0x80) {
        if (!session_.records.empty() && pending_.size() < kMaxPending)
          pending_ += session_.records[(c - 0x40) % session_.records.size()];
      } else {
        Do(static_cast<Op>((c - 0x80) % kOpCount), (c - 0x80) / kOpCount);
      }
    }
    Finish();
  }

  bool Connected() const { return handshake_ == ByteStream::Step::Done && secure_; }
  const std::string& Received() const { return received_; }

 private:
  void Do(Op op, int variant) {
    if (op >= kDeliverSome && op < kDeliverSome + 7) {
      Deliver(static_cast<size_t>(kDeliverLengths[op - kDeliverSome]));
    } else if (op >= kReceive && op < kReceive + 8) {
      Receive(kReceiveLengths[op - kReceive]);
    } else if (op >= kSend && op < kSend + 4) {
      Send(static_cast<size_t>(kSendLengths[op - kSend]));
    } else {
      switch (op) {
        case kDeliverAll:
          Deliver(pending_.size());
          break;
        case kHandshakeStep:
          Handshake();
          break;
        case kRunHandshake:
          RunHandshake();
          break;
        case kGoodbye: {
          UnderTest drawing;
          stream_->Goodbye();
          saidGoodbye_ = true;
          break;
        }
        case kBuffered: {
          UnderTest drawing;
          (void)stream_->Buffered();
          break;
        }
        case kPeerEnd:
          PeerEnd();
          break;
        case kPeerDrain:
          Drain();
          break;
        case kSqueeze: {
          const int least = variant == 0 ? 1 : 4096 * variant;
          ::setsockopt(pair_.descriptor.Number(), SOL_SOCKET, SO_SNDBUF, &least, sizeof least);
          break;
        }
        case kStartTls:
        case kStartTwice:
          Start();
          break;
        default:
          break;
      }
    }
  }

  void Deliver(size_t n) {
    n = std::min(n, pending_.size());
    if (n == 0 || peerEnded_) return;
    const ssize_t put = ::send(pair_.peer, pending_.data(), n, MSG_NOSIGNAL);
    if (put > 0) {
      if (!secure_) delivered_.append(pending_, 0, static_cast<size_t>(put));
      pending_.erase(0, static_cast<size_t>(put));
    }
  }

  void PeerEnd() {
    Deliver(pending_.size());
    pending_.clear();
    ::shutdown(pair_.peer, SHUT_WR);
    peerEnded_ = true;
  }

  void Drain() {
    char buffer[65536];
    while (::read(pair_.peer, buffer, sizeof buffer) > 0) {
    }
  }

  bool DescriptorReady(short events) const {
    pollfd entry{pair_.descriptor.Number(), static_cast<short>(events), 0};
    return ::poll(&entry, 1, 0) > 0 && entry.revents != 0;
  }

  void Start() {
    if (role_ != Role::StartTls) return;
    const bool started = StartClient(*stream_, contexts_, session_);
    if (started == secure_)
      Fault("StartClient took a stream that is TLS already, or refused a plain one");
    if (started) {
      secure_ = true;
      plainPart_ = received_.size();
      handshake_ = ByteStream::Step::WantRead;
    }
  }

  void Handshake() {
    UnderTest drawing;
    const ByteStream::Step step = stream_->Handshake();
    if (!secure_) {
      if (step != ByteStream::Step::Done) Fault("a plain stream has a handshake");
      return;
    }
    if (handshake_ == ByteStream::Step::Failed && step != ByteStream::Step::Failed)
      Fault("a failed handshake went on");
    if (handshake_ == ByteStream::Step::Done && step != ByteStream::Step::Done)
      Fault("a finished handshake started again");
    if (step == ByteStream::Step::Failed && stream_->FailureReason().empty())
      Fault("a failed handshake does not say why");
    if (step == ByteStream::Step::Done && !session_.connects)
      Fault("a certificate that must be refused was accepted");
    if ((step == ByteStream::Step::Done) != stream_->Secure()) Fault("Secure() disagrees");
    handshake_ = step;
  }

  // As CSelectSocket::RunHandshake, without the waits: a step that wants what the
  // descriptor cannot give now ends it.
  void RunHandshake() {
    for (int steps = 0; steps < 64; ++steps) {
      Handshake();
      if (handshake_ == ByteStream::Step::WantRead && DescriptorReady(POLLIN | POLLRDHUP)) continue;
      if (handshake_ == ByteStream::Step::WantWrite && DescriptorReady(POLLOUT)) continue;
      return;
    }
  }

  bool ReadyForData() const { return !secure_ || handshake_ == ByteStream::Step::Done; }

  // One Receive as the readiness loop makes it; returns its result.
  int Receive(int length) {
    UnderTest drawing;
    const bool checked = ReadyForData();
    const bool buffered = stream_->Buffered();
    const bool readable = DescriptorReady(POLLIN | POLLRDHUP);
    if (!secure_ && buffered) Fault("a plain stream holds bytes");
    static char buffer[65536];
    errno = 0;
    const int got = stream_->Receive(buffer, length, 0);
    const int error = errno;
    if (!checked) {
      if (got >= 0) Fault("Receive before the handshake gave bytes");
      return got;
    }
    const bool wouldBlock = got < 0 && (error == EAGAIN || error == EWOULDBLOCK);
    if (got > length) Fault("Receive overran its buffer");
    if (ended_) {
      // The select thread reads no more after the end; a repeat must not give bytes.
      if (got > 0) Fault("bytes after the end");
      return got;
    }
    if (buffered && wouldBlock) Fault("Buffered() promised bytes that Receive did not give");
    if (!buffered && !readable && !wouldBlock)
      Fault("Receive gave something the readiness loop could not have seen");
    if (got > 0) {
      received_.append(buffer, static_cast<size_t>(got));
      if (secure_) {
        const std::string_view secured(received_.data() + plainPart_,
                                       received_.size() - plainPart_);
        if (!std::string_view(session_.plain).starts_with(secured))
          Fault("Receive gave bytes the peer never sent");
      } else if (!std::string_view(delivered_).starts_with(received_)) {
        Fault("a plain Receive changed the bytes");
      }
    } else if (!wouldBlock) {
      ended_ = true;
    }
    return got;
  }

  void Send(size_t length) {
    UnderTest drawing;
    // What a blocked send left is repeated first, from its first unsent byte.
    owed_ = std::min(owed_ + length, kMaxOwed);
    if (!ReadyForData() || owed_ == 0) return;
    // A failure met after decrypted bytes is held until a Receive reports it.
    const bool mayHoldFailure = stream_->Buffered();
    // The bytes stand at another address at every other call: the socket's callers repeat
    // a send from a buffer that may have moved.
    static const std::string bytes(kMaxOwed + 1, 's');
    const char* data = bytes.data() + (++sends_ % 2);
    errno = 0;
    const int sent = stream_->Send(data, static_cast<int>(owed_), 0);
    const int error = errno;
    if (sent > static_cast<int>(owed_)) Fault("Send took more than it was given");
    if (sent > 0) {
      owed_ -= static_cast<size_t>(sent);
    } else if (sent < 0 && error != EAGAIN && error != EWOULDBLOCK) {
      // A stream that nothing has ended sends, or waits: a refusal here is OpenSSL's
      // answer to a repeat the stream did not make the way it must.
      if (secure_ && !ended_ && !mayHoldFailure && !saidGoodbye_ && error == EPROTO)
        Fault("Send failed on a live stream");
      owed_ = 0;
    }
  }

  void Finish() {
    PeerEnd();
    if (secure_ && handshake_ != ByteStream::Step::Done && handshake_ != ByteStream::Step::Failed)
      RunHandshake();
    if (!ReadyForData()) return;
    // The select thread's reading: while the descriptor or the stream has something.
    // Reading may wait on sending: a TLS 1.3 stream answers the peer's key update before it
    // reads on, and an answer the socket has not taken (behind a blocked Send) holds every
    // Receive at "would block" until the peer reads. A peer that has ended its sending
    // side still reads, so it takes what the stream sent whenever a Receive would block;
    // one that has gone altogether makes the answer fail, and Receive reports that.
    for (int passes = 0; passes < 256 && !ended_; ++passes) {
      bool buffered = false;
      {
        UnderTest drawing;
        buffered = stream_->Buffered();
      }
      if (!buffered && !DescriptorReady(POLLIN | POLLRDHUP)) break;
      if (Receive(65536) < 0 && !ended_) Drain();
    }
    if (!ended_) Fault("the stream did not report the peer's end");
  }

  Role role_;
  const Contexts& contexts_;
  const Session& session_;
  Pair pair_;
  std::unique_ptr<TlsByteStream> stream_;
  bool secure_ = true;  // TLS now (false for a STARTTLS stream before its switch)
  ByteStream::Step handshake_ = ByteStream::Step::WantRead;
  std::string pending_;    // what the peer sends next
  std::string delivered_;  // what the peer has sent
  std::string received_;   // what Receive gave
  size_t plainPart_ = 0;   // how much of received_ came before STARTTLS
  size_t owed_ = 0;        // bytes a blocked Send still has to repeat
  unsigned sends_ = 0;
  bool ended_ = false;  // Receive reported the end or a failure
  bool saidGoodbye_ = false;
  bool peerEnded_ = false;
};

/// Everything a target keeps for its process: the contexts and the recorded sessions.
struct Harness {
  Role role;
  Contexts contexts;
  std::vector<Session> sessions;

  explicit Harness(Role r) : role(r) {
    RAND_set_rand_method(&kCounterMethod);
    contexts = MakeContexts();
    sessions = SessionsFor(role);
    for (Session& session : sessions) Record(role, contexts, session);
    // Each session is replayed once, its records in order. One that connects must get
    // through to the peer's close_notify: if the stream
    // under test no longer says what it said in the recording, the fuzzing would only
    // ever reach the first alert.
    for (const Session& session : sessions) {
      std::vector<uint8_t> program;
      if (role == Role::StartTls) program.push_back(0x80 + kStartTls);
      for (size_t i = 0; i < session.records.size(); ++i)
        program.push_back(static_cast<uint8_t>(0x40 + i));
      program.push_back(0x80 + kDeliverAll);
      program.push_back(0x80 + kRunHandshake);
      Run run(role, contexts, session);
      run.Execute(program.data(), program.size());
      if (session.connects && (!run.Connected() || run.Received() != session.plain))
        Fault("the replay of a recorded session did not get through");
      // NETVANE_FUZZ_SEEDS=<folder>: the replays are written there as inputs, the seeds
      // of a new corpus.
      if (const char* seeds = std::getenv("NETVANE_FUZZ_SEEDS")) {
        program.insert(program.begin(), static_cast<uint8_t>(&session - sessions.data()));
        const std::string path =
            std::string(seeds) + "/replay-" + std::to_string(&session - sessions.data());
        if (FILE* file = std::fopen(path.c_str(), "wb")) {
          std::fwrite(program.data(), 1, program.size(), file);
          std::fclose(file);
        }
      }
    }
  }

  void RunOne(const uint8_t* data, size_t size) {
    if (size == 0) return;
    const Session& session = sessions[data[0] % sessions.size()];
    Run run(role, contexts, session);
    run.Execute(data + 1, size - 1);
  }
};

}  // namespace tlsfuzz
