// HTTPS requests of the client table against nginx with TLS on loopback, with
// certificates made by the test: bodies whole into memory and into a descriptor, one
// handshake for a kept-alive connection, every bad certificate refused with its reason.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "component/notify_codes.h"
#include "http/http_client_socket.h"
#include "http/http_client_table.h"
#include "loop/main_loop.h"
#include "tests/http/tls_peers.h"
#include "tests/support/bytes.h"

namespace netvane {
namespace {

using namespace std::chrono_literals;
using testing::BytesOf;
using testing::NginxTlsPeer;

// Runs whole HTTPS requests through the client table on a main loop the test drives by hand, and
// checks the order of events, the body and the error text. Engine submits a request, turns the
// loop and answers each notification; what it sees goes into an Exchange keyed by slot index,
// which the test reads once Finish returns. The certificates, the served folder, the large body
// and nginx are made once and shared by the suite, so log counts are compared before and after a
// step, not as totals. A test that uses a slot again clears the exchanges first, because Finish
// would take the earlier response for the new one.
struct Exchange {
  std::vector<std::string> events;  // adjacent repeats collapsed
  std::string body;
  std::string head;
  std::string lastError;  // as LastError gave it at the final event
  bool responded = false;
  void Add(const std::string& event) {
    // How often data is announced depends on how the body arrives, so 202, jit0, jit0, jit0,
    // response is kept as 202, jit0, response and can be compared with a fixed list.
    if (events.empty() || events.back() != event) events.push_back(event);
  }
};

// Plays the engine for the table, as the engine does with each notification.
class Engine final : public NotifyReceiver {
 public:
  Engine() {
    EngineLink link;
    link.mainThread = &loop;
    link.clock = &loop.TestClock();
    table = new CHttpClientTable(std::move(link));
    // The handle is set before any request is submitted, so that the first notification already
    // has a receiver.
    table->SetNotifyHandle(loop.AddReceiver(*this));
  }
  // The destructor body runs before the members are destroyed, so the loop and the exchanges still
  // exist while the table is disposed of.
  ~Engine() override { table->Dispose(); }

  void OnNotify(int code, int index) override {
    // Creates the record at a slot's first notification. References into the map stay valid while
    // other slots are added, but not after clear().
    Exchange& x = exchanges[index];
    switch (code) {
      case NotifyClientConnected:
        x.Add("202");
        // Handed over while the connection waits for the event, as a client does.
        if (sinkFd >= 0) EXPECT_EQ(table->AttachBody(index, sinkFd, true), "");
        break;
      case NotifyClientConnectFailed:
        x.Add("203");
        // Read before MarkIdle, which gives the slot up for other requests.
        x.lastError = table->LastError(index);
        table->MarkIdle(index);  // the request's final event: the engine frees the instance
        break;
      case NotifyClientWantsData:
        table->ReleaseUploadWait(index);
        break;
      case NotifyClientData:
      case NotifyClientComplete:
        // Data and completion share one event name, so a body that arrives with the completion
        // alone looks the same as one announced in pieces. Only completion has a wait to release,
        // and it is released after the drain.
        x.Add("jit0");
        Drain(index);
        if (code == NotifyClientComplete) table->ReleaseCompleteWait(index);
        break;
      case NotifyClientResponse:
        x.Add("response");
        // Takes whatever is left since the last data notification; this has to happen while the
        // slot still belongs to the request.
        Drain(index);
        x.head = table->HeaderText(index);
        x.responded = true;
        table->MarkIdle(index);
        break;
      default:
        break;
    }
  }
  void OnTick() override {}

  void Drain(int index) {
    // Reads up to 1 MiB at a time until nothing is left. A negative result ends the loop just as 0
    // does.
    for (int n; (n = table->ReadBody(index, drained.data(), static_cast<int>(drained.size()))) > 0;)
      exchanges[index].body.append(drained.data(), static_cast<size_t>(n));
  }
  // One buffer for every drain: a fresh megabyte per notification costs a sanitizer build
  // a mapping and its page faults each time.
  std::vector<char> drained = std::vector<char>(1 << 20);
  bool RunUntil(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    // The limit is real time, not the loop's test clock. The condition is tested before the first
    // wait, and each wait is at most 20 ms, so both the condition and the limit are looked at
    // again even when no work arrives.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      loop.WaitForWork(20ms);
      loop.RunPending();
    }
    return true;
  }
  // Submits a GET; the slot it took.
  int Get(const std::string& host, int port, const std::string& path, int reserved = 1,
          int keepAlive = 0) {
    int index = -1;
    // An idle connection to the same host and port is preferred to a free slot. Bit 0 of reserved
    // asks for TLS and has to match too, so a TLS request does not pick up a plain connection.
    if (!table->FindIdle(host, port, index, reserved & 1) && !table->FindFree(index)) return -1;
    const bool submitted =
        table->Submit(host, port, BytesOf("GET " + path + " HTTP/1.1\r\nHost: " + host),
                      BytesOf(""), reserved, keepAlive);
    return submitted ? index : -1;
  }
  // Waits until the slot's request has ended: a response, or a failed connection.
  Exchange& Finish(int index) {
    // Running into the limit records a failure but does not stop the test, so the checks that
    // follow may see a partial record. An index of -1 from Get ends that way, since no request
    // stands behind it.
    EXPECT_TRUE(RunUntil([&] {
      const Exchange& x = exchanges[index];
      return x.responded || (!x.events.empty() && x.events.back() == "203");
    })) << index;
    return exchanges[index];
  }

  ManualMainLoop loop;
  CHttpClientTable* table = nullptr;
  std::map<int, Exchange> exchanges;
  // While this is 0 or more, each connection that reports in is given it as the target of its
  // body; -1 leaves the body in memory. The test opens and closes the descriptor.
  int sinkFd = -1;
};

class Https : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(testing::ScratchDir("https-client"));
    testing::MakeTestCertificates(*dir_ / "certs");
    std::filesystem::create_directories(*dir_ / "root");
    // 100 MiB is 104857600 bytes, a multiple of 4, so the last 4-byte copy below ends exactly at
    // the end of the string. The fixed seed gives the same bytes on each run.
    body_ = new std::string(100 << 20, '\0');
    std::mt19937 random(7);
    for (size_t i = 0; i < body_->size(); i += 4) {
      const uint32_t v = random();
      std::memcpy(&(*body_)[i], &v, 4);
    }
    // The temporary stream closes at the end of the statement, so the file is complete before
    // nginx starts.
    std::ofstream(*dir_ / "root" / "big.bin", std::ios::binary) << *body_;
    std::ofstream(*dir_ / "root" / "small.txt") << "hello over tls\n";
    nginx_ = new NginxTlsPeer(*dir_ / "nginx", *dir_ / "root", *dir_ / "certs");
  }
  static void TearDownTestSuite() {
    // The server goes first, as its configuration, log and served files lie in the folder removed
    // below.
    delete nginx_;
    delete body_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  static std::string Ca() { return (*dir_ / "certs" / "ca.pem").string(); }

  static std::filesystem::path* dir_;
  static std::string* body_;
  static NginxTlsPeer* nginx_;
};
std::filesystem::path* Https::dir_ = nullptr;
std::string* Https::body_ = nullptr;
NginxTlsPeer* Https::nginx_ = nullptr;

const std::vector<std::string> kExchange = {"202", "jit0", "response"};

TEST_F(Https, LargeBodyArrivesWholeIntoMemoryAndIntoADescriptor) {
  Engine engine;
  ASSERT_EQ(engine.table->SetTrust(Ca()), "");
  const int memory = engine.Get("127.0.0.1", nginx_->Port(), "/big.bin");
  Exchange& x = engine.Finish(memory);
  EXPECT_EQ(x.events, kExchange);
  EXPECT_EQ(engine.table->BodySize(memory), static_cast<int>(body_->size()));
  // Compared inside EXPECT_TRUE so that a failure prints the size received, not two bodies of 100
  // MiB.
  EXPECT_TRUE(x.body == *body_) << x.body.size();

  // Into a file through the descriptor path: decrypted on the connection's thread.
  const std::string path = (*dir_ / "received.bin").string();
  // Must be set before Get, because the descriptor is handed over at the connected event.
  engine.sinkFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(engine.sinkFd, 0);
  // The second request may get the same slot, and a record already marked as responded would end
  // Finish at once. The reference x is dead from here on.
  engine.exchanges.clear();
  const int file = engine.Get("localhost", nginx_->Port(), "/big.bin");
  Exchange& y = engine.Finish(file);
  ::close(engine.sinkFd);
  engine.sinkFd = -1;
  // With a descriptor attached no data is announced, so jit0 is missing.
  EXPECT_EQ(y.events, (std::vector<std::string>{"202", "response"}));
  std::ifstream in(path, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(written == *body_) << written.size();
  std::filesystem::remove(path);
}

TEST_F(Https, KeptAliveConnectionTakesOneHandshakeForManyRequestsToOneHost) {
  Engine engine;
  ASSERT_EQ(engine.table->SetTrust(Ca()), "");
  int before = 0;
  const int connectionsBefore = nginx_->ConnectionsLogged(&before);
  for (int i = 0; i < 5; ++i) {
    // The previous Finish has marked the slot idle, so from the second round on FindIdle can
    // return the open connection.
    const int index = engine.Get("localhost", nginx_->Port(), "/small.txt", 1, 5);
    ASSERT_GE(index, 0);
    Exchange& x = engine.Finish(index);
    EXPECT_EQ(x.body, "hello over tls\n");
    engine.exchanges.clear();
  }
  int after = 0;
  // Five requests add five lines to the log, but all five carry the same connection number.
  EXPECT_EQ(nginx_->ConnectionsLogged(&after), connectionsBefore + 1);
  EXPECT_EQ(after, before + 5);
  int found = -1;
  EXPECT_TRUE(engine.table->FindIdle("localhost", nginx_->Port(), found, true));
  // Never carried for plain HTTP, nor for another name of the same host.
  EXPECT_FALSE(engine.table->FindIdle("localhost", nginx_->Port(), found, false));
  EXPECT_FALSE(engine.table->FindIdle("127.0.0.1", nginx_->Port(), found, true));
}

TEST_F(Https, EveryBadCertificateIsRefusedWithItsReason) {
  const struct {
    std::string certificate;
    std::string host;
    bool trustTestAuthority;
    std::string reason;
  } cases[] = {
      {"expired", "localhost", true, "certificate has expired"},
      {"other", "localhost", true, "host name mismatch: certificate is for other.example"},
      {"other", "127.0.0.1", true, "host name mismatch: certificate is for other.example"},
      {"self", "localhost", true, "self-signed certificate"},
      // The system store alone does not know the test authority.
      {"server", "localhost", false, "unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.certificate + " " + c.host);
    // A new table for each case, so trust set in one case cannot carry over to the next.
    Engine engine;
    if (c.trustTestAuthority) ASSERT_EQ(engine.table->SetTrust(Ca()), "");
    int before = 0;
    nginx_->ConnectionsLogged(&before);
    const int index = engine.Get(c.host, nginx_->PortOf(c.certificate), "/small.txt");
    Exchange& x = engine.Finish(index);
    // The refusal comes in place of the connected event, not after it.
    EXPECT_EQ(x.events, std::vector<std::string>{"203"});
    EXPECT_EQ(x.lastError, c.reason);
    int after = 0;
    nginx_->ConnectionsLogged(&after);
    EXPECT_EQ(after, before) << "a request went to a server that failed verification";
  }
}

TEST_F(Https, TrustFileMakesTheTestAuthoritysSiteWorkAndABadOneChangesNothing) {
  Engine engine;
  EXPECT_NE(engine.table->SetTrust((*dir_ / "missing.pem").string()), "");
  // This file exists but holds no certificate, so reading and parsing are both covered. The good
  // file is loaded last to show that the failed attempts leave the table usable.
  EXPECT_NE(engine.table->SetTrust((*dir_ / "root" / "small.txt").string()), "");
  ASSERT_EQ(engine.table->SetTrust(Ca()), "");
  const int index = engine.Get("localhost", nginx_->Port(), "/small.txt");
  Exchange& x = engine.Finish(index);
  EXPECT_EQ(x.events, kExchange);
  EXPECT_EQ(x.body, "hello over tls\n");
  EXPECT_EQ(engine.table->LastError(index), "");  // after a complete exchange
}

TEST_F(Https, TlsSpokenToAPlainServerFailsItsHandshake) {
  // A server that answers in plain text: a failed handshake, not a response. Port 443
  // speaks TLS without the reserved bit.
  for (const bool wellKnownPort : {false, true}) {
    SCOPED_TRACE(wellKnownPort ? "port 443, reserved 0" : "reserved bit 0");
    Engine engine;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname then writes back into address
    // for Get to use.
    address.sin_port = htons(wellKnownPort ? 443 : 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    // Listening starts before the thread and the request, so a connection made before accept runs
    // is queued, not refused. The assertions also stand before the thread: returning while it is
    // joinable would end the process.
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::thread plain([listener] {
      const int fd = ::accept(listener, nullptr, nullptr);
      const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
      (void)::write(fd, reply, sizeof reply - 1);
      ::close(fd);
    });
    const int index = engine.Get("127.0.0.1", ntohs(address.sin_port), "/", wellKnownPort ? 0 : 1);
    Exchange& x = engine.Finish(index);
    // The thread uses the listener in accept, so it is joined before the listener is closed.
    plain.join();
    ::close(listener);
    EXPECT_EQ(x.events, std::vector<std::string>{"203"});
    // A search with rfind from position 0 can match only at the start, so this checks the prefix
    // and leaves the rest of the reason open.
    EXPECT_EQ(x.lastError.rfind("handshake failed: ", 0), 0u) << x.lastError;
  }
}

}  // namespace
}  // namespace netvane
