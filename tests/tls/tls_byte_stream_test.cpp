// TlsByteStream behind a CSelectSocket, against a TLS peer made with OpenSSL in the test,
// over a socket pair. Waits are "until it happens, with a generous deadline"; nothing here
// asserts how fast an event arrives.
#include "tls/tls_byte_stream.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "net/select_socket.h"
#include "net/socket_startup.h"
#include "tests/http/tls_peers.h"
#include "tests/support/thread_cpu.h"
#include "tls/tls_context.h"

namespace netvane {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

// The server side of one TLS connection, handled as the protocol classes handle theirs: it
// sends `outgoing` as soon as it can, then answers whatever arrives with the same bytes;
// OnSend sends what is left until a send would block, OnReceive re-arms at once on EAGAIN,
// and the peer's end (a Receive of 0) mutes reading.
class TlsProbe : public CSelectSocket {
 public:
  /// What the select thread has seen so far.
  struct Seen {
    bool allSent = false;  // nothing waits to be sent
    std::string received;
    bool ended = false;   // a Receive returned 0
    bool closed = false;  // OnClose
    int failure = 0;      // the errno of a Receive or Send that failed other than EAGAIN
  };

  TlsProbe(std::shared_ptr<const TlsServerContext> context, std::string outgoing)
      : outgoing_(std::move(outgoing)) {
    SetByteStream(TlsByteStream::Server(Descriptor(), std::move(context)));
  }

  bool OnThreadStart() override {
    selectTid.store(::gettid());
    return RunHandshake(ClockNow() + kDeadline) == Handshake::Done;
  }
  void OnSend(int error) override {
    SendWhatIsLeft();
    CSelectSocket::OnSend(error);
  }
  void OnReceive(int error) override {
    char buffer[65536];
    const int got = Receive(buffer, sizeof buffer);
    const int failure = got < 0 ? GetLastSocketError() : 0;
    Note([&](Seen& seen) {
      if (got > 0) seen.received.append(buffer, static_cast<size_t>(got));
      if (got == 0) seen.ended = true;
      if (got < 0 && failure != EAGAIN) seen.failure = failure;
    });
    if (got > 0) {
      outgoing_.append(buffer, static_cast<size_t>(got));
      SendWhatIsLeft();
    }
    if (got != 0) CSelectSocket::OnReceive(error);
  }
  void OnClose(int error) override {
    Note([](Seen& seen) { seen.closed = true; });
    CSelectSocket::OnClose(error);
  }

  bool WaitFor(const std::function<bool(const Seen&)>& condition) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, kDeadline, [&] { return condition(seen_); });
  }
  Seen Now() {
    std::lock_guard hold(lock_);
    return seen_;
  }

  std::atomic<pid_t> selectTid{0};

 private:
  void Note(const std::function<void(Seen&)>& change) {
    {
      std::lock_guard hold(lock_);
      change(seen_);
    }
    changed_.notify_all();
  }

  void SendWhatIsLeft() {
    while (sent_ < outgoing_.size()) {
      const int n = Send(outgoing_.data() + sent_, static_cast<int>(outgoing_.size() - sent_));
      if (n < 0 && GetLastSocketError() != EAGAIN) {
        Note([&](Seen& seen) { seen.failure = GetLastSocketError(); });
      }
      if (n <= 0) break;
      sent_ += static_cast<size_t>(n);
    }
    const bool allSent = sent_ == outgoing_.size();
    Note([&](Seen& seen) { seen.allSent = allSent; });
  }

  std::string outgoing_;  // select thread only, as sent_
  size_t sent_ = 0;
  std::mutex lock_;
  std::condition_variable changed_;
  Seen seen_;  // guarded by lock_
};

struct DisposeDeleter {
  void operator()(CSelectSocket* socket) const { socket->Dispose(); }
};

// A blocking TLS 1.3 client on its end of the socket pair, driven by hand from the test's
// thread.
struct TlsPeer {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  int fd = -1;
  ~TlsPeer() {
    SSL_free(ssl);
    SSL_CTX_free(context);
    if (fd >= 0) ::close(fd);
  }
};

class TlsByteStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new std::filesystem::path(testing::ScratchDir("tls-stream") / "certs");
    testing::MakeTestCertificates(*certs_);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(certs_->parent_path());
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    SetSocketWarningHandler(nullptr);
    ASSERT_TRUE(StartSockets());
  }
  static std::shared_ptr<const TlsServerContext> ServerContext() {
    std::string error;
    auto context = TlsServerContext::Make((*certs_ / "server.pem").string(),
                                          (*certs_ / "server.key").string(), error);
    EXPECT_NE(context, nullptr) << error;
    return context;
  }

  static std::filesystem::path* certs_;
};

std::filesystem::path* TlsByteStreamTest::certs_ = nullptr;

// A peer that stops reading until our send buffer is full, then asks for a key update and
// sends on: our answer to its first record must carry OpenSSL's KeyUpdate first, which
// cannot go, and until it has gone OpenSSL reads nothing further, so every Receive finds
// the descriptor readable and takes nothing. The select thread must wait for
// writability rather than spin, and go on once the peer reads again.
TEST_F(TlsByteStreamTest, KeyUpdateAnswerThatCannotBeSentWaitsWithoutSpinning) {
  // A socket pair: the bytes one end sends count against its send buffer until the other
  // end reads them.
  int ends[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  TlsPeer peer;
  peer.fd = ends[1];
  SSL_CTX_set_min_proto_version(peer.context, TLS1_3_VERSION);
  SSL_CTX_set_verify(peer.context, SSL_VERIFY_NONE, nullptr);
  const int roomy = 1 << 20;
  ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &roomy, sizeof roomy);

  const std::string outgoing(256 << 10, 'o');  // taken at once: the buffer is roomy
  std::unique_ptr<TlsProbe, DisposeDeleter> ours(new TlsProbe(ServerContext(), outgoing));
  ASSERT_TRUE(ours->Attach(ends[0]));
  ASSERT_TRUE(ours->StartSelectThread(SockEventAll, kPriorityNormal));
  peer.ssl = SSL_new(peer.context);
  SSL_set_fd(peer.ssl, peer.fd);
  ASSERT_EQ(SSL_connect(peer.ssl), 1);
  ASSERT_TRUE(ours->WaitFor([](const TlsProbe::Seen& seen) { return seen.allSent; }));
  // The send buffer is now smaller than what waits in it: the socket takes nothing more
  // until the peer reads, as when a peer that stopped reading has let it fill.
  const int least = 1;
  ASSERT_TRUE(ours->SetSockOpt(SO_SNDBUF, &least, sizeof least));

  ASSERT_EQ(SSL_key_update(peer.ssl, SSL_KEY_UPDATE_REQUESTED), 1);
  std::string records;
  for (const char mark : {'a', 'b', 'c'}) {
    const std::string record(1000, mark);
    ASSERT_EQ(SSL_write(peer.ssl, record.data(), static_cast<int>(record.size())), 1000);
    records += record;
    if (mark == 'a') {  // read, and answered with a send that waits for room
      ASSERT_TRUE(ours->WaitFor([](const TlsProbe::Seen& seen) { return !seen.allSent; }));
    }
  }
  std::this_thread::sleep_for(200ms);  // the later records have arrived
  const double cpuBefore = testing::ThreadCpuSeconds(ours->selectTid.load());
  std::this_thread::sleep_for(1s);
  EXPECT_LT(testing::ThreadCpuSeconds(ours->selectTid.load()) - cpuBefore, 0.3);

  // The peer reads again: our bytes and the answers to its records, then it says goodbye
  // and ends its sending side.
  const std::string expected = outgoing + records;
  std::string echoed;
  std::string buffer(65536, '\0');
  while (echoed.size() < expected.size()) {
    const int got = SSL_read(peer.ssl, buffer.data(), static_cast<int>(buffer.size()));
    ASSERT_GT(got, 0) << SSL_get_error(peer.ssl, got);
    echoed.append(buffer.data(), static_cast<size_t>(got));
  }
  EXPECT_TRUE(echoed == expected);
  (void)SSL_shutdown(peer.ssl);
  ::shutdown(peer.fd, SHUT_WR);
  ASSERT_TRUE(ours->WaitFor([](const TlsProbe::Seen& seen) { return seen.ended && seen.closed; }));
  const TlsProbe::Seen seen = ours->Now();
  EXPECT_EQ(seen.received, records);
  EXPECT_EQ(seen.failure, 0);
}

}  // namespace
}  // namespace netvane
