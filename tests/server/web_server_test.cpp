// The web server against real sockets on loopback, with in-process servlets whose
// calls are journalled. The test thread is the main thread: it runs the loop that
// carries the servlets' engine calls.
#include "server/web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "component/notify_codes.h"
#include "cookies/cookie_directory.h"
#include "loop/main_loop.h"
#include "net/socket_startup.h"
#include "server/class_registry.h"
#include "server/file_stream.h"
#include "tests/http/tls_peers.h"
#include "tls/tls_context.h"

namespace netvane {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::ElementsAre;

// What one test servlet does; shared by every object of its class.
struct ServletScript {
  int32_t switchResult = 1;
  int32_t initFlags = 0;
  int32_t keepAlive = 0;
  std::string responseHead = "HTTP/1.0 200 OK";
  std::vector<std::string> bodyWrites{"hello"};
  bool takeBody = true;
  bool leaveHeader = false;
  std::string jitEngineCall;  // an engine method JIT(0) calls before it takes the body
  size_t bigBytes = 4 << 20;  // the body of a request for "/big"
  // ServerSwitch waits for one of these releases before it answers (when holdSwitch).
  bool holdSwitch = false;
  std::condition_variable released;
  int releases = 0;
  void Release(int count) {
    {
      std::lock_guard<std::mutex> hold(lock);
      releases += count;
    }
    released.notify_all();
  }

  std::mutex lock;
  std::vector<std::string> journal;
  std::vector<std::string> requestLines;  // the first line of every head ServerInit saw
  std::string bodyTaken;
  void Log(std::string entry) {
    std::lock_guard<std::mutex> hold(lock);
    journal.push_back(std::move(entry));
  }
  std::vector<std::string> Journal() {
    std::lock_guard<std::mutex> hold(lock);
    return journal;
  }
};

class ScriptedServlet final : public Dispatch {
 public:
  explicit ScriptedServlet(ServletScript& script) : script_(script) {}

  bool Invoke(std::string_view name, VariantList& args, Variant* result) override {
    if (name == "ServerInit") {
      engine_ = args[3].AsObject().local;
      script_.Log("Init");
      const Bytes& head = args[1].AsBytes();
      std::string line(head.begin(), head.end());
      line = line.substr(0, line.find("\r\n"));
      big_ = line.find(" /big") != std::string::npos;
      {
        std::lock_guard<std::mutex> hold(script_.lock);
        script_.requestLines.push_back(line);
      }
      args[4] = Variant(script_.initFlags);
    } else if (name == "ServerJIT") {
      script_.Log("JIT" + std::to_string(args[1].AsInt32()));
      if (args[1].AsInt32() == 0 && !script_.jitEngineCall.empty()) {
        VariantList call;
        if (!engine_->Invoke(script_.jitEngineCall, call, nullptr))
          script_.Log(script_.jitEngineCall + " failed");
      }
      if (args[1].AsInt32() == 0 && script_.takeBody) TakeBody(args[0].AsInt32());
    } else if (name == "ServerSwitch") {
      script_.Log("Switch" + std::to_string(args[2].AsInt32()));
      if (script_.holdSwitch) {
        std::unique_lock<std::mutex> hold(script_.lock);
        script_.released.wait(hold, [this] { return script_.releases > 0; });
        --script_.releases;
      }
      if (script_.takeBody) TakeBody(args[3].AsInt32());
      for (const std::string& text : script_.bodyWrites) {
        VariantList call{Variant(args[3].AsInt32()), Variant(Bytes(text.begin(), text.end()))};
        engine_->Invoke("ServerWrite", call, nullptr);
      }
      if (big_) {
        VariantList call{Variant(args[3].AsInt32()), Variant(Bytes(script_.bigBytes, 'B'))};
        engine_->Invoke("ServerWrite", call, nullptr);
      }
      if (!script_.leaveHeader)
        args[1] = Variant(Bytes(script_.responseHead.begin(), script_.responseHead.end()));
      args[6] = Variant(script_.keepAlive);
      *result = Variant(script_.switchResult);
      return true;
    } else {
      return false;
    }
    if (result != nullptr) *result = Variant();
    return true;
  }

 private:
  void TakeBody(int32_t id) {
    for (;;) {
      VariantList call{Variant(id), Variant(int32_t{1 << 20})};
      if (!engine_->Invoke("ServerRead", call, nullptr)) {
        script_.Log("ServerRead failed");
        return;
      }
      if (call.size() < 4) return;
      const Bytes& bytes = call[2].AsBytes();
      if (bytes.empty()) return;
      std::lock_guard<std::mutex> hold(script_.lock);
      script_.bodyTaken.append(bytes.begin(), bytes.end());
    }
  }

  ServletScript& script_;
  std::shared_ptr<Dispatch> engine_;
  bool big_ = false;
};

class Notifications final : public NotifyReceiver {
 public:
  void OnNotify(int code, int index) override { seen.emplace_back(code, index); }
  void OnTick() override {}
  int Count(int code) const {
    int n = 0;
    for (auto& [c, i] : seen) n += c == code ? 1 : 0;
    return n;
  }
  std::vector<std::pair<int, int>> seen;
};

// A blocking client socket on loopback.
class Client {
 public:
  /// receiveBuffer > 0: a small receive buffer, so that a reader that takes nothing
  /// soon leaves the server waiting to send.
  explicit Client(int port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval timeout{15, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  bool SendText(std::string_view text) {
    size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  /// Everything until the peer closes (or the 15 s receive bound passes).
  std::string ReadAll() {
    std::string all;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return all;
      all.append(buffer, static_cast<size_t>(n));
    }
  }
  /// Reads until `text` has been seen (or the peer closes).
  std::string ReadUntil(std::string_view text) {
    std::string all;
    char buffer[4096];
    while (all.find(text) == std::string::npos) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      all.append(buffer, static_cast<size_t>(n));
    }
    return all;
  }
  /// Reads until `text` has been seen `count` times (or the peer closes, or 3 s pass).
  std::string ReadUntilCount(std::string_view text, int count) {
    std::string all;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    auto seen = [&] {
      int n = 0;
      for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
      return n;
    };
    while (seen() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd ready = {fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) != 1) continue;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      all.append(buffer, static_cast<size_t>(n));
    }
    return all;
  }
  /// Takes up to max bytes that have arrived, without waiting.
  size_t TakeSome(size_t max) {
    std::vector<char> buffer(max);
    const ssize_t n = ::recv(fd_, buffer.data(), max, MSG_DONTWAIT);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  void Close() {
    ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartSockets());
    RegisterInProcessClass("Test.Scripted",
                           [this] { return std::make_shared<ScriptedServlet>(script_); });
    notifications_ = loop_.AddReceiver(seen_);
    EngineLink link;
    link.mainThread = &loop_;
    link.acceptingWork = [this] { return accepting_.load(); };
    link.clock = &clock_;  // idle seconds pass only when a test moves the clock
    server_ = new CWebServer(link);
  }
  void TearDown() override {
    if (server_ != nullptr) server_->Dispose();
    loop_.RemoveReceiver(notifications_);
    RegisterInProcessClass("Test.Scripted", nullptr);
    StopSockets();
  }

  void Open(const std::string& progId = "Test.Scripted") {
    ASSERT_TRUE(server_->Open(progId, 0, notifications_,
                              [this](std::string_view m, const VariantList& in, VariantList& out) {
                                return EngineMethod(m, in, out);
                              }));
    port_ = server_->LocalPort();
    ASSERT_GT(port_, 0);
  }

  // The engine's other methods, as a servlet reaches them on the main thread: its calls
  // on its connection never come here.
  bool EngineMethod(std::string_view method, const VariantList&, VariantList& out) {
    if (method != "Version") return false;
    out = {Variant("1.0.0")};
    return true;
  }

  // Runs the main loop on this thread until done() holds or the generous deadline passes.
  template <class F>
  bool RunUntil(F done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      loop_.WaitForWork(5ms);
      loop_.RunPending();
    }
    return true;
  }

  // Runs the loop until the server's end of the client's connection (a descriptor of this
  // process) has been unable to take another byte for a while: its sender then waits for
  // the client to read.
  bool WaitUntilServerCannotSend(const Client& client) {
    sockaddr_in mine{};
    socklen_t length = sizeof mine;
    ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&mine), &length);
    int server = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::atoi(entry.path().filename().c_str());
      sockaddr_in peer{};
      socklen_t peerLength = sizeof peer;
      if (fd != client.fd() &&
          ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
          peer.sin_family == AF_INET && peer.sin_port == mine.sin_port &&
          peer.sin_addr.s_addr == mine.sin_addr.s_addr)
        server = fd;
    }
    int blockedPolls = 0;
    return server >= 0 && RunUntil([&] {
             pollfd writable = {server, POLLOUT, 0};
             blockedPolls = ::poll(&writable, 1, 0) == 0 ? blockedPolls + 1 : 0;
             return blockedPolls >= 30;
           });
  }

  // Runs the client's work on its own thread while this thread serves the loop.
  template <class F>
  auto Serve(F work) {
    auto future = std::async(std::launch::async, std::move(work));
    EXPECT_TRUE(RunUntil([&] { return future.wait_for(0s) == std::future_status::ready; }));
    return future.get();
  }

  ManualClock clock_;
  ServletScript script_;
  MainLoop loop_;
  Notifications seen_;
  NotifyHandle notifications_;
  std::atomic<bool> accepting_{true};
  CWebServer* server_ = nullptr;
  int port_ = 0;
};

TEST_F(WebServerTest, GetInOnePacketCallsInitJitSwitchAndSendsHeadThenBody) {
  script_.responseHead = "HTTP/1.0 200 OK\r\n\r\n\r\n\r\n";  // extra blank lines are dropped
  Open();
  const std::string reply = Serve([this] {
    Client client(port_);
    client.SendText("GET /x HTTP/1.0\r\nHost: a\r\n\r\n");
    return client.ReadAll();
  });
  EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\n\r\nhello");
  const auto journal = script_.Journal();
  ASSERT_GE(journal.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(journal.begin(), journal.begin() + 4),
              ElementsAre("Init", "JIT0", "Switch0", "JIT1"));
  EXPECT_TRUE(RunUntil([&] { return seen_.Count(NotifyConnClosed) == 1; }));
  EXPECT_EQ(seen_.Count(NotifyConnAccepted), 1);
}

TEST_F(WebServerTest, LeftHeaderEchoesTheRequestHead) {
  script_.leaveHeader = true;
  script_.bodyWrites.clear();
  Open();
  const std::string reply = Serve([this] {
    Client client(port_);
    client.SendText("GET /echo HTTP/1.0\r\nX: 1\r\n\r\n");
    return client.ReadAll();
  });
  EXPECT_EQ(reply, "GET /echo HTTP/1.0\r\nX: 1\r\n\r\n");
}

TEST_F(WebServerTest, BodyInThreeReceivesGetsOneJitPerReceiveThenSwitch) {
  Open();
  const std::string body(20000, 'b');
  const std::string reply = Serve([&] {
    Client client(port_);
    client.SendText("POST /u HTTP/1.0\r\nContent-Length: 20000\r\n\r\n");
    // Each piece is sent once the previous one was announced, so each is one receive.
    size_t jits = 1;
    for (int piece = 0; piece < 3; ++piece) {
      auto jitCount = [&] {
        const auto journal = script_.Journal();
        return static_cast<size_t>(std::count(journal.begin(), journal.end(), "JIT0"));
      };
      while (jitCount() < jits) std::this_thread::sleep_for(1ms);
      const size_t from = piece * 6667;
      client.SendText(std::string_view(body).substr(from, piece == 2 ? body.size() - from : 6667));
      ++jits;
    }
    return client.ReadAll();
  });
  EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\n\r\nhello");
  const auto journal = script_.Journal();
  ASSERT_GE(journal.size(), 6u);
  EXPECT_THAT(std::vector<std::string>(journal.begin(), journal.begin() + 6),
              ElementsAre("Init", "JIT0", "JIT0", "JIT0", "JIT0", "Switch20000"));
  EXPECT_EQ(script_.bodyTaken, body);
}

TEST_F(WebServerTest, HeadSplitOverReceivesCallsNothingBeforeItEnds) {
  Open();
  const std::string reply = Serve([&] {
    Client client(port_);
    client.SendText("GET / HTTP/1.0\r\n");
    std::this_thread::sleep_for(50ms);
    const bool early = !script_.Journal().empty();
    client.SendText("Host: a\r\n\r");
    std::this_thread::sleep_for(50ms);
    const bool early2 = !script_.Journal().empty();
    client.SendText("\n");
    std::string all = client.ReadAll();
    return (early || early2 ? "early " : "") + all;
  });
  EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\n\r\nhello");
}

struct FailureCase {
  const char* name;
  const char* progId;
  int32_t switchResult;
};
void PrintTo(const FailureCase& c, std::ostream* out) {
  *out << c.name;
}

class ServletFailureTest : public WebServerTest,
                           public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ServletFailureTest, AnswersExactly500AndShutsDown) {
  script_.switchResult = GetParam().switchResult;
  Open(GetParam().progId);
  const std::string reply = Serve([this] {
    Client client(port_);
    client.SendText("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    return client.ReadAll();
  });
  EXPECT_EQ(reply, std::string(kServlet500Reply));
  EXPECT_EQ(reply.size(), 128u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServletFailureTest,
                         ::testing::Values(FailureCase{"SwitchReturnsZero", "Test.Scripted", 0},
                                           FailureCase{"NoSuchClass", "Test.NoSuchClass", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebServerTest, ChunkedBodyIsFramedExactlyAndEnded) {
  script_.initFlags = 1;
  script_.responseHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked";
  script_.bodyWrites = {"abc", "", std::string(26, 'z')};
  Open();
  const std::string reply = Serve([this] {
    Client client(port_);
    client.SendText("GET / HTTP/1.1\r\n\r\n");
    return client.ReadAll();
  });
  EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1A\r\n" +
                       std::string(26, 'z') + "\r\n0\r\n\r\n");
}

TEST_F(WebServerTest, KeepAliveServesASecondRequestThenClosesWhenIdle) {
  script_.keepAlive = 5;
  script_.responseHead = "HTTP/1.1 200 OK\r\nContent-Length: 5";
  Open();
  const std::string reply = Serve([this] {
    Client client(port_);
    client.SendText("GET /1 HTTP/1.1\r\n\r\n");
    std::string first = client.ReadUntil("hello");
    client.SendText("POST /2 HTTP/1.1\r\nContent-Length: 4\r\n\r\nab");
    std::this_thread::sleep_for(30ms);
    client.SendText("cd");
    std::string second = client.ReadUntil("hello");
    // Idle seconds pass until the keep-alive rule (5 ticks) closes the connection.
    pollfd closed = {client.fd(), POLLIN, 0};
    for (int idle = 0; idle < 60 && ::poll(&closed, 1, 0) == 0; ++idle) {
      clock_.Advance(1s);
      ::poll(&closed, 1, 100);
    }
    return first + "|" + second + client.ReadAll();
  });
  const std::string one = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  EXPECT_EQ(reply, one + "|" + one);
  EXPECT_EQ(script_.bodyTaken, "abcd");
  auto journal = script_.Journal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "Switch4"), 1);
}

// A request whose framing the server cannot follow is answered and the connection closed
// without any servlet call, so that the bytes behind its head are never read as a request
// (here one that would be served if they were).
struct RefusedCase {
  const char* name;
  std::string_view head;  // may hold a NUL
  std::string_view reply;
};
void PrintTo(const RefusedCase& c, std::ostream* out) {
  *out << c.name;
}

class RefusedFramingTest : public WebServerTest,
                           public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedFramingTest, IsAnsweredAndClosedWithoutAServletCall) {
  script_.keepAlive = 5;
  Open();
  const std::string smuggled = "1b\r\nGET /smuggled HTTP/1.1\r\n\r\n\r\n0\r\n\r\n";
  const std::string reply = Serve([&] {
    Client client(port_);
    client.SendText(std::string(GetParam().head) + smuggled);
    return client.ReadAll();
  });
  EXPECT_EQ(reply, GetParam().reply);
  EXPECT_TRUE(script_.Journal().empty());
  EXPECT_TRUE(RunUntil([&] { return seen_.Count(NotifyConnClosed) == 1; }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedFramingTest,
    ::testing::Values(
        RefusedCase{"NegativeLength", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
                    kBadRequestReply},
        RefusedCase{"LengthNotANumber", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n",
                    kBadRequestReply},
        RefusedCase{"DifferingLengths",
                    "POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 6\r\n\r\n",
                    kBadRequestReply},
        RefusedCase{"Chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                    kNotImplementedReply},
        RefusedCase{"ChunkedWithLength",
                    "POST / HTTP/1.1\r\nContent-Length: 40\r\nTransfer-Encoding: chunked\r\n\r\n",
                    kNotImplementedReply},
        // Field forms two parsers may read differently: a proxy in front may have framed
        // the request by a length this server would not see, or the other way round.
        RefusedCase{"SpaceBeforeColon", "POST / HTTP/1.1\r\nContent-Length : 40\r\n\r\n",
                    kBadRequestReply},
        RefusedCase{"FoldedLine", "POST / HTTP/1.1\r\nX-Note: a\r\n Content-Length: 40\r\n\r\n",
                    kBadRequestReply},
        RefusedCase{"NameStartsWithTab", "POST / HTTP/1.1\r\n\tContent-Length: 40\r\n\r\n",
                    kBadRequestReply},
        RefusedCase{
            "NulInValue",
            std::string_view("POST / HTTP/1.1\r\nX-Note: a\0\r\nContent-Length: 40\r\n\r\n", 51),
            kBadRequestReply}),
    [](const auto& info) { return std::string(info.param.name); });

// On a kept-alive connection each request ends at its own Content-Length: body bytes the
// servlet left are dropped, never read as a request nor handed to ServerRead, and a
// request already waiting behind them is served without the peer sending another byte.
struct PipelineCase {
  const char* name;
  bool takeBody;
  std::string sent;  // all in one send
  std::vector<std::string> requestLines;
  std::string bodyTaken;
};
void PrintTo(const PipelineCase& c, std::ostream* out) {
  *out << c.name;
}

class PipelineTest : public WebServerTest, public ::testing::WithParamInterface<PipelineCase> {};

TEST_P(PipelineTest, EachRequestEndsAtItsLength) {
  script_.keepAlive = 5;
  script_.takeBody = GetParam().takeBody;
  script_.responseHead = "HTTP/1.1 200 OK\r\nContent-Length: 5";
  Open();
  const size_t count = GetParam().requestLines.size();
  const std::string reply = Serve([&] {
    Client client(port_);
    client.SendText(GetParam().sent);
    return client.ReadUntilCount("hello", static_cast<int>(count));
  });
  std::string expected;
  for (size_t i = 0; i < count; ++i)
    expected += "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  EXPECT_EQ(reply, expected);
  EXPECT_EQ(script_.requestLines, GetParam().requestLines);
  EXPECT_EQ(script_.bodyTaken, GetParam().bodyTaken);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipelineTest,
    ::testing::Values(
        PipelineCase{"TwoGetsInOnePacket",
                     true,
                     "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n",
                     {"GET /1 HTTP/1.1", "GET /2 HTTP/1.1"},
                     ""},
        PipelineCase{"UnreadBodyIsSkipped",
                     false,
                     "POST /1 HTTP/1.1\r\nContent-Length: 19\r\n\r\nGET /x HTTP/1.1\r\n\r\n"
                     "GET /2 HTTP/1.1\r\n\r\n",
                     {"POST /1 HTTP/1.1", "GET /2 HTTP/1.1"},
                     ""},
        PipelineCase{"ServerReadStopsAtTheBody",
                     true,
                     "POST /1 HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcdGET /2 HTTP/1.1\r\n\r\n",
                     {"POST /1 HTTP/1.1", "GET /2 HTTP/1.1"},
                     "abcd"}),
    // (A head with a NUL byte is refused: RefusedFramingTest's NulInValue.)
    [](const auto& info) { return std::string(info.param.name); });

// The time limits run on the connection's clock (the test's ManualClock): a slow peer's
// connection closes at its limit and not before.
struct SlowPeerCase {
  const char* name;
  std::string first;    // sent at once
  std::string trickle;  // then one byte of it every 20 s
  int receiveBuffer;    // > 0: a reader that takes nothing of a large response
  int limitSeconds;
};
void PrintTo(const SlowPeerCase& c, std::ostream* out) {
  *out << c.name;
}

class ClockedServerTest : public WebServerTest {
 protected:
  // Moves the clock a second at a time, giving the connection threads a moment each time.
  void StepClock(int seconds, const std::function<void(int)>& eachSecond = {}) {
    for (int i = 0; i < seconds; ++i) {
      clock_.Advance(1s);
      ++now_;
      if (eachSecond) eachSecond(now_);
      RunUntil([] { return false; }, 3ms);
    }
  }
  int now_ = 0;
};

class SlowPeerTest : public ClockedServerTest,
                     public ::testing::WithParamInterface<SlowPeerCase> {};

TEST_P(SlowPeerTest, IsClosedAtItsLimitAndNotBefore) {
  const SlowPeerCase& c = GetParam();
  Open();
  Client client(port_, c.receiveBuffer);
  client.SendText(c.first);
  if (c.receiveBuffer > 0) {
    // The response is under way once the servlet has switched; its sends then block.
    ASSERT_TRUE(RunUntil([&] { return script_.Journal().size() >= 3; }));
    ASSERT_TRUE(WaitUntilServerCannotSend(client));
  }
  RunUntil([] { return false; }, 200ms);
  size_t sent = 0;
  auto trickle = [&](int second) {
    if (second % 20 == 0 && sent < c.trickle.size()) client.SendText(c.trickle.substr(sent++, 1));
  };
  StepClock(c.limitSeconds - 1, trickle);
  RunUntil([] { return false; }, 200ms);
  EXPECT_EQ(seen_.Count(NotifyConnClosed), 0) << "closed before its limit";
  StepClock(2, trickle);
  EXPECT_TRUE(RunUntil([&] { return seen_.Count(NotifyConnClosed) == 1; }, 10s))
      << "not closed at its limit";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SlowPeerTest,
    ::testing::Values(
        SlowPeerCase{"HeadOneByteEveryTwentySeconds", "G", "ET / HTTP/1.1\r\n\r\n", 0, 30},
        // However long the body is announced to be, it must keep arriving: 30 s plus one
        // millisecond per 8 bytes that came.
        SlowPeerCase{"BodyOneByteEveryTwentySeconds",
                     "POST / HTTP/1.1\r\nContent-Length: 80000000000\r\n\r\n",
                     std::string(100, 'b'), 0, 30},
        SlowPeerCase{"ReaderTakingNothing", "GET /big HTTP/1.1\r\n\r\n", "", 4096, 60}),
    [](const auto& info) { return std::string(info.param.name); });

// Peers that hold their connections without asking anything of the server (heads or
// bodies that trickle in, readers that take nothing, kept-alive connections between
// requests, connections opened and held without a byte, or closed after being held)
// leave every serving place free: another client is answered within a second.
struct AttackCase {
  const char* name;
  int peers;
  std::string first;  // what each peer sends at once
  int receiveBuffer;  // > 0: a reader that takes nothing of a large response
  bool closeThem;     // the peers close before the other client comes
};
void PrintTo(const AttackCase& c, std::ostream* out) {
  *out << c.name;
}

class AttackTest : public WebServerTest, public ::testing::WithParamInterface<AttackCase> {};

TEST_P(AttackTest, AnotherClientIsAnsweredWithinASecond) {
  const AttackCase& c = GetParam();
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 4000) GTEST_SKIP() << "needs 4000 descriptors";
  if (std::string(c.name) == "KeepAliveClientsBetweenRequests") script_.keepAlive = 30;
  Open();
  std::vector<std::unique_ptr<Client>> peers;
  for (int i = 0; i < c.peers; ++i) {
    peers.push_back(std::make_unique<Client>(port_, c.receiveBuffer));
    ASSERT_TRUE(peers.back()->connected()) << i;
    if (!c.first.empty()) peers.back()->SendText(c.first);
    // Paced now and then, so that the listener has taken them before the next burst.
    if (i % 100 == 99) {
      ASSERT_TRUE(RunUntil([&] { return seen_.Count(NotifyConnAccepted) >= std::min(i, 1000); }));
    }
  }
  ASSERT_TRUE(RunUntil([&] { return seen_.Count(NotifyConnAccepted) >= c.peers; }));
  if (c.receiveBuffer > 0) {
    ASSERT_TRUE(RunUntil([&] {
      const auto journal = script_.Journal();
      return std::count(journal.begin(), journal.end(), "Switch0") == c.peers;
    }));
    for (auto& peer : peers) ASSERT_TRUE(WaitUntilServerCannotSend(*peer));
  }
  if (c.first.find("keep-alive") != std::string::npos) {
    for (auto& peer : peers) ASSERT_NE(peer->ReadUntil("hello"), "");
  }
  if (c.closeThem) peers.clear();
  RunUntil([] { return false; }, 300ms);

  const auto start = std::chrono::steady_clock::now();
  const std::string reply = Serve([&] {
    Client other(port_);
    other.SendText("GET /other HTTP/1.0\r\n\r\n");
    return other.ReadUntil("hello");
  });
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\n\r\nhello");
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
  EXPECT_LE(server_->ActiveCount(), CWebServer::kMaxActive);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AttackTest,
    ::testing::Values(AttackCase{"SlowHeads", 40, "GET / HT", 0, false},
                      AttackCase{"SlowBodies", 40,
                                 "POST / HTTP/1.1\r\nContent-Length: 100000000000\r\n\r\nb", 0,
                                 false},
                      AttackCase{"SlowReaders", 20, "GET /big HTTP/1.1\r\n\r\n", 4096, false},
                      AttackCase{"KeepAliveClientsBetweenRequests", 20,
                                 "GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", 0, false},
                      AttackCase{"HeldWithoutAByte", 1100, "", 0, false},
                      AttackCase{"HeldThenClosed", 1000, "", 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Ending the server while connections wait for readers that take nothing: the waits end
// at once, so the engine's release is not held up by its connections' sends.
TEST_F(WebServerTest, DisposeWithStalledReadersEndsWithinTwoSeconds) {
  Open();
  std::vector<std::unique_ptr<Client>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::make_unique<Client>(port_, 4096));
    readers.back()->SendText("GET /big HTTP/1.1\r\n\r\n");
  }
  ASSERT_TRUE(RunUntil([&] {
    const auto journal = script_.Journal();
    return std::count(journal.begin(), journal.end(), "Switch0") == 3;
  }));
  for (auto& reader : readers) ASSERT_TRUE(WaitUntilServerCannotSend(*reader));
  CWebServer* server = server_;
  server_ = nullptr;
  const auto start = std::chrono::steady_clock::now();
  std::thread disposer([server] { server->Dispose(); });
  disposer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// The accept fails while the process has no descriptor left: the listener neither spins
// nor reports anything for it, and takes the connection once descriptors free up.
class AcceptWithoutDescriptorsTest : public WebServerTest,
                                     public ::testing::WithParamInterface<bool> {};

// Seconds the process's lowest-priority threads (the select threads: here only the
// listener's) spent running or waiting for a processor. A thread asleep in poll adds next
// to nothing; one that spins adds the whole time, however busy the machine is. The
// counters are opened at once, so they can be read while no descriptor is left.
// The nice value of the lowest select-thread priority: two steps below the main thread's.
int LowestNice() {
  return std::min(::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid())) + 2, 19);
}

class SelectThreadsBusy {
 public:
  SelectThreadsBusy() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream statFile(task.path() / "stat");
      const std::string stat((std::istreambuf_iterator<char>(statFile)),
                             std::istreambuf_iterator<char>());
      if (stat.rfind(')') == std::string::npos) continue;  // a thread that ended meanwhile
      std::istringstream fields(stat.substr(stat.rfind(')') + 2));
      std::string field;
      for (int i = 3; i <= 19 && fields >> field; ++i) {
      }
      if (field == std::to_string(LowestNice()))  // the nice value
        counters_.push_back(::open((task.path() / "schedstat").c_str(), O_RDONLY | O_CLOEXEC));
    }
  }
  ~SelectThreadsBusy() {
    for (const int fd : counters_) ::close(fd);
  }
  double Seconds() const {
    double seconds = 0;
    for (const int fd : counters_) {
      char text[128] = {};
      if (::pread(fd, text, sizeof text - 1, 0) <= 0) continue;
      double running = 0, waiting = 0;
      std::istringstream(text) >> running >> waiting;
      seconds += (running + waiting) / 1e9;
    }
    return seconds;
  }
  size_t Threads() const { return counters_.size(); }

 private:
  std::vector<int> counters_;
};

TEST_P(AcceptWithoutDescriptorsTest, BacksOffAndRecovers) {
  const bool accepting = GetParam();
  accepting_ = accepting;
  Open();
  // The listener's thread lowers its own priority as it starts.
  std::unique_ptr<SelectThreadsBusy> counters;
  ASSERT_TRUE(RunUntil([&] {
    counters = std::make_unique<SelectThreadsBusy>();
    return counters->Threads() == 1;
  }));
  const SelectThreadsBusy& listener = *counters;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The client's socket is made first; then no descriptor is left above it.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  const int lowestFree = ::dup(client);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  const double busyBefore = listener.Seconds();
  RunUntil([] { return false; }, 1s);
  const double busy = listener.Seconds() - busyBefore;
  const size_t noticesWhileOut = seen_.seen.size();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(connected);
  EXPECT_LT(busy, 0.3) << "the listener spun while out of descriptors";
  EXPECT_EQ(noticesWhileOut, 0u);

  if (accepting) {
    ASSERT_TRUE(RunUntil([&] { return seen_.Count(NotifyConnAccepted) == 1; }));
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    ::send(client, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    EXPECT_TRUE(RunUntil([&] {
      char buffer[256];
      const ssize_t n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) reply.append(buffer, static_cast<size_t>(n));
      return n == 0;
    }));
    EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\n\r\nhello");
  } else {
    ASSERT_TRUE(RunUntil([&] { return seen_.Count(NotifyConnRejected) == 1; }));
    RunUntil([] { return false; }, 300ms);
    EXPECT_EQ(seen_.Count(NotifyConnRejected), 1);
  }
  ::close(client);
}

INSTANTIATE_TEST_SUITE_P(Cases, AcceptWithoutDescriptorsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Accepting" : "Refusing"; });

// Twenty requests being served take every serving place: the next ones wait, each
// without a servlet call, and get the places in the order they asked as they free up.
TEST_F(WebServerTest, RequestsWaitingForAPlaceAreServedInTurn) {
  script_.holdSwitch = true;
  Open();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < CWebServer::kMaxActive; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    clients.back()->SendText("GET /busy HTTP/1.0\r\n\r\n");
  }
  ASSERT_TRUE(RunUntil([&] { return server_->ActiveCount() == CWebServer::kMaxActive; }));
  for (const char* path : {"/first", "/second"}) {
    clients.push_back(std::make_unique<Client>(port_));
    clients.back()->SendText("GET "s + path + " HTTP/1.0\r\n\r\n");
    const int waiting = static_cast<int>(clients.size()) - CWebServer::kMaxActive;
    ASSERT_TRUE(RunUntil([&] { return server_->WaitingCount() == waiting; }));
  }
  auto lastLine = [&] {
    std::lock_guard<std::mutex> hold(script_.lock);
    return script_.requestLines.size() == CWebServer::kMaxActive ? std::string()
                                                                 : script_.requestLines.back();
  };
  RunUntil([] { return false; }, 100ms);
  EXPECT_EQ(lastLine(), "") << "a waiting request was served without a place";
  script_.Release(1);
  ASSERT_TRUE(RunUntil([&] { return !lastLine().empty(); }));
  EXPECT_EQ(lastLine(), "GET /first HTTP/1.0");
  EXPECT_EQ(server_->WaitingCount(), 1);
  script_.Release(1);
  ASSERT_TRUE(RunUntil([&] { return lastLine() == "GET /second HTTP/1.0"; }));
  script_.Release(100);
  for (auto& client : clients)
    EXPECT_EQ(Serve([&] { return client->ReadAll(); }), "HTTP/1.0 200 OK\r\n\r\nhello");
  EXPECT_EQ(server_->ActiveCount(), 0);
}

// A request that waits for a place longer than its head may take is answered 503.
TEST_F(WebServerTest, RequestWaitingPastItsTimeIsAnsweredUnavailable) {
  script_.holdSwitch = true;
  Open();
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < CWebServer::kMaxActive; ++i) {
    busy.push_back(std::make_unique<Client>(port_));
    busy.back()->SendText("GET /busy HTTP/1.0\r\n\r\n");
  }
  ASSERT_TRUE(RunUntil([&] { return server_->ActiveCount() == CWebServer::kMaxActive; }));
  Client late(port_);
  late.SendText("GET /late HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(RunUntil([&] { return server_->WaitingCount() == 1; }));
  clock_.Advance(CServletSocket::kHeadTime + 1s);
  EXPECT_EQ(Serve([&] { return late.ReadAll(); }), std::string(kUnavailableReply));
  EXPECT_EQ(server_->WaitingCount(), 0);
  script_.Release(100);
}

// A servlet that answers on the head alone: its answer goes out at once, nothing of the
// body reaches it, and the connection closes after the answer (a request behind the body
// is never served).
TEST_F(WebServerTest, AnswerOnTheHeadAloneSkipsTheBodyAndCloses) {
  script_.initFlags = 2;
  script_.responseHead = "HTTP/1.1 413 Content Too Large\r\nContent-Length: 5";
  Open();
  Client client(port_);
  client.SendText("POST /up HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n" +
                  std::string(1000, 'b'));
  EXPECT_EQ(Serve([&] { return client.ReadUntil("hello"); }),
            "HTTP/1.1 413 Content Too Large\r\nContent-Length: 5\r\n\r\nhello");
  client.SendText(std::string(5000, 'b') + "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Serve([&] { return client.ReadAll(); }), "");
  const auto journal = script_.Journal();
  ASSERT_GE(journal.size(), 2u);
  EXPECT_THAT(std::vector(journal.begin(), journal.begin() + 2),
              ElementsAre("Init", "Switch100000000"));
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "JIT0"), 0);
  EXPECT_EQ(script_.bodyTaken, "");
}

TEST_F(WebServerTest, RefusedWhileNotAcceptingAndTheListenerGoesOn) {
  Open();
  accepting_ = false;
  const std::string refused = Serve([this] {
    Client client(port_);
    return client.ReadAll();
  });
  EXPECT_EQ(refused, "");
  ASSERT_TRUE(RunUntil([&] { return seen_.Count(NotifyConnRejected) == 1; }));
  EXPECT_EQ(seen_.seen.back(), std::make_pair(NotifyConnRejected, -1));
  accepting_ = true;
  const std::string reply = Serve([this] {
    Client client(port_);
    client.SendText("GET / HTTP/1.0\r\n\r\n");
    return client.ReadAll();
  });
  EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\n\r\nhello");
}

// A full table makes room by closing the connection that has waited longest for a
// request head; with every connection in the middle of a request, the next is refused.
TEST_F(WebServerTest, FullTableClosesTheLongestWaitingOrRefuses) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 4000) GTEST_SKIP() << "needs 4000 descriptors";
  Open();
  std::vector<std::unique_ptr<Client>> clients;
  auto connect = [&](const std::string& first) {
    clients.push_back(std::make_unique<Client>(port_));
    if (!first.empty()) clients.back()->SendText(first);
  };
  connect("");  // the longest waiting for a head
  const std::string midBody = "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
  for (int i = 1; i < CWebServer::kMaxConnections; ++i) {
    connect(midBody);
    if (i % 100 == 99) {
      ASSERT_TRUE(RunUntil([&] { return seen_.Count(NotifyConnAccepted) >= i; }));
    }
  }
  ASSERT_TRUE(RunUntil([&] {
    std::lock_guard<std::mutex> hold(script_.lock);
    return seen_.Count(NotifyConnAccepted) == CWebServer::kMaxConnections &&
           script_.requestLines.size() == CWebServer::kMaxConnections - 1;
  }));
  EXPECT_EQ(server_->ConnectionCount(), CWebServer::kMaxConnections);

  Client extra(port_);
  extra.SendText("GET /extra HTTP/1.0\r\n\r\n");
  EXPECT_EQ(Serve([&] { return extra.ReadAll(); }), "HTTP/1.0 200 OK\r\n\r\nhello");
  EXPECT_EQ(Serve([&] { return clients[0]->ReadAll(); }), "") << "the idle one was closed";
  ASSERT_TRUE(RunUntil([&] { return seen_.Count(NotifyConnAccepted) == 1001; }));
  extra.Close();

  // Now every connection is in the middle of a request (or served and closing).
  ASSERT_TRUE(RunUntil([&] {
    server_->ActivatePending();
    return server_->ConnectionCount() == CWebServer::kMaxConnections - 1;
  }));
  connect(midBody);
  ASSERT_TRUE(RunUntil([&] {
    std::lock_guard<std::mutex> hold(script_.lock);
    return script_.requestLines.size() == CWebServer::kMaxConnections + 1;
  }));
  Client refused(port_);
  EXPECT_EQ(Serve([&] { return refused.ReadAll(); }), "");
  EXPECT_TRUE(RunUntil([&] { return seen_.Count(NotifyConnRejected) == 1; }));
}

TEST_F(WebServerTest, IdentifiersWithoutAConnectionTouchNothing) {
  Open();
  const uint8_t byte = 'x';
  for (int index : {-1, 0, 5, 999, 1000, 70000}) {
    Bytes out{1, 2};
    EXPECT_EQ(server_->Read(index, out, 10), 0) << index;
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(server_->Write(index, &byte, 1), 0) << index;
    EXPECT_EQ(server_->RequestHead(index), "") << index;
    EXPECT_EQ(server_->SendFile(index, "/etc/hostname", 0, 10, 1), 0) << index;
    EXPECT_EQ(server_->SendFile(index, "/etc/hostname", 0, 10, 4), 0) << index;
  }
}

TEST_F(WebServerTest, HeadWithoutEndClosesAfterSixtyFourKibibytes) {
  Open();
  const std::string reply = Serve([this] {
    Client client(port_);
    client.SendText("GET / HTTP/1.0\r\n" + std::string(70 * 1024, 'h'));
    return client.ReadAll();
  });
  EXPECT_EQ(reply, "");
  EXPECT_TRUE(script_.Journal().empty());
}

TEST_F(WebServerTest, UntakenBodyIsBoundedAndNothingIsLost) {
  script_.takeBody = false;
  Open();
  const int total = 32 * 1024 * 1024;
  std::string body(static_cast<size_t>(total), '\0');
  for (int i = 0; i < total; ++i) body[static_cast<size_t>(i)] = static_cast<char>(i * 7 + i / 251);
  Client client(port_);
  auto sender = std::async(std::launch::async, [&] {
    client.SendText("POST / HTTP/1.0\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
    return client.SendText(body);
  });
  RunUntil([] { return false; }, 500ms);  // time for the queue to fill up to its bound
  EXPECT_NE(sender.wait_for(0s), std::future_status::ready) << "the peer was not held back";
  std::string taken;
  Bytes chunk;
  server_->Read(0, chunk, total);
  EXPECT_LE(chunk.size(),
            static_cast<size_t>(CServletSocket::kMaxQueuedInput + CServletSocket::kSliceBytes));
  taken.append(chunk.begin(), chunk.end());
  ASSERT_TRUE(RunUntil([&] {
    server_->Read(0, chunk, total);
    taken.append(chunk.begin(), chunk.end());
    return taken.size() >= static_cast<size_t>(total);
  }));
  EXPECT_TRUE(sender.get());
  EXPECT_TRUE(taken == body);
}

TEST_F(WebServerTest, ServletCallsOnItsConnectionNeedNoMainThread) {
  // The loop never runs: the servlet takes the body and answers all the same, and only
  // its call of another engine method waits for the main thread.
  Open();
  Client client(port_);
  const std::string body(300000, 'p');
  std::thread sender(
      [&] { client.SendText("POST / HTTP/1.0\r\nContent-Length: 300000\r\n\r\n" + body); });
  const std::string answer = client.ReadAll();
  sender.join();
  EXPECT_EQ(answer, "HTTP/1.0 200 OK\r\n\r\nhello");
  EXPECT_EQ(script_.bodyTaken, body);

  script_.jitEngineCall = "Version";
  Client waiting(port_);
  waiting.SendText("POST / HTTP/1.0\r\nContent-Length: 1\r\n\r\nq");
  pollfd queued = {loop_.WakeDescriptor(), POLLIN, 0};
  ASSERT_EQ(::poll(&queued, 1, 20000), 1);
  EXPECT_EQ(waiting.TakeSome(100), 0u);
  ASSERT_TRUE(RunUntil([&] {
    const auto journal = script_.Journal();
    return std::find(journal.begin(), journal.end(), "Switch1") != journal.end();
  }));
  EXPECT_EQ(waiting.ReadAll(), "HTTP/1.0 200 OK\r\n\r\nhello");
}

TEST_F(WebServerTest, DisposeWhileAServletWaitsForTheMainThreadDoesNotHang) {
  Open();
  script_.jitEngineCall = "Version";
  Client client(port_);
  ASSERT_TRUE(RunUntil([&] { return seen_.Count(NotifyConnAccepted) == 1; }));
  // From here on the loop stays idle: the next thing queued for the main thread is the
  // servlet's engine call in JIT(0), which then waits for it.
  client.SendText("POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\n");
  pollfd queued = {loop_.WakeDescriptor(), POLLIN, 0};
  ASSERT_EQ(::poll(&queued, 1, 20000), 1);
  EXPECT_THAT(script_.Journal(), ElementsAre("Init", "JIT0"));

  // Disposed on a helper thread, so that a hang fails the test rather than blocking it.
  // This thread waits without running the loop, as a main thread busy in Dispose would.
  CWebServer* server = server_;
  std::promise<void> ended;
  std::future<void> disposed = ended.get_future();
  std::thread disposer([server, &ended] {
    server->Dispose();
    ended.set_value();
  });
  const bool inTime = disposed.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(inTime) << "Dispose hung while a servlet waited for the main thread";
  if (!inTime) {
    // Runs the servlet's call, so that the disposal can end before the fixture goes; one
    // that not even the loop ends would hold the fixture for ever, so the run stops here.
    if (!RunUntil([&] { return disposed.wait_for(0s) == std::future_status::ready; }, 60s)) {
      std::abort();
    }
  }
  disposer.join();
  server_ = nullptr;
  // The servlet's call failed at once rather than running after its server had gone.
  EXPECT_THAT(script_.Journal(), ElementsAre("Init", "JIT0", "Version failed"));
}

TEST(FileStreamTest, ClosedStreamRaisesStreamNullError) {
  CFileStream stream;
  try {
    stream.Tell();
    FAIL() << "no error raised";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Stream NULL Error");
  }
  EXPECT_THROW(stream.Length(), std::runtime_error);
  char byte = 0;
  EXPECT_THROW(stream.Read(&byte, 1), std::runtime_error);
}

TEST_F(WebServerTest, SendFileModes) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / "netvane_sendfile_test.bin";
  {
    std::ofstream out(file, std::ios::binary);
    out << "0123456789";
  }
  script_.bodyWrites.clear();
  Open();
  Client client(port_);
  client.SendText("GET / HTTP/1.0\r\nContent-Length: 1\r\n\r\n");  // held open: one byte missing
  ASSERT_TRUE(RunUntil([&] { return script_.Journal().size() >= 2; }));
  struct Case {
    int offset, length, mode, result;
  } cases[] = {{0, 0, 4, 10}, {0, 0, 5, 10}, {2, 3, 1, 3}, {8, 5, 3, 2}, {10, 4, 1, 0},
               {-1, 4, 1, 0}, {0, 0, 1, 0},  {0, 4, 2, 0}, {0, 4, 8, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(server_->SendFile(0, file.string(), c.offset, c.length, c.mode), c.result)
        << c.offset << " " << c.length << " " << c.mode;
  EXPECT_EQ(server_->SendFile(0, file.string() + ".missing", 0, 4, 1), 0);
  EXPECT_EQ(server_->SendFile(0, "", 0, 4, 4), 0);
  const std::string reply = Serve([&] {
    client.SendText("x");
    return client.ReadAll();
  });
  EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\n\r\n23489");
  std::filesystem::remove(file);
}

// A plain connection sends a file's stretches straight from the file: each keeps its place
// among the servlet's other bytes, and is a chunk of its own in a chunked response.
TEST_F(WebServerTest, FileStretchesKeepTheirPlaceAndTheirChunks) {
  const std::filesystem::path file = testing::ScratchDir("sendfile-chunks") / "file.bin";
  std::ofstream(file, std::ios::binary) << "0123456789";
  script_.initFlags = 1;
  script_.responseHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked";
  script_.bodyWrites = {"ab"};
  Open();
  Client client(port_);
  client.SendText("GET / HTTP/1.1\r\nContent-Length: 1\r\n\r\n");  // held: one byte missing
  ASSERT_TRUE(RunUntil([&] { return script_.Journal().size() >= 2; }));
  EXPECT_EQ(server_->Write(0, reinterpret_cast<const uint8_t*>("xy"), 2), 2);
  EXPECT_EQ(server_->SendFile(0, file.string(), 2, 3, 1), 3);
  EXPECT_EQ(server_->SendFile(0, file.string(), 8, 5, 1), 2);
  const std::string reply = Serve([&] {
    client.SendText("x");
    return client.ReadAll();
  });
  EXPECT_EQ(reply,
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
            "2\r\nxy\r\n3\r\n234\r\n2\r\n89\r\n2\r\nab\r\n0\r\n\r\n");
  std::filesystem::remove_all(file.parent_path());
}

// A file cut short after its stretch was queued cannot give the stretch: the response goes
// out as far as the file reaches and the connection closes (the peer sees it short of its
// length), where a send that finds nothing more must not wait or spin.
TEST_F(WebServerTest, AFileCutShortAfterItsStretchWasQueuedClosesTheConnection) {
  const std::filesystem::path file = testing::ScratchDir("sendfile-cut") / "file.bin";
  std::ofstream(file, std::ios::binary) << std::string(64 << 10, 'f');
  script_.bodyWrites = {"after"};
  Open();
  Client client(port_);
  client.SendText("GET / HTTP/1.0\r\nContent-Length: 1\r\n\r\n");  // held: one byte missing
  ASSERT_TRUE(RunUntil([&] { return script_.Journal().size() >= 2; }));
  EXPECT_EQ(server_->SendFile(0, file.string(), 0, 64 << 10, 1), 64 << 10);
  std::filesystem::resize_file(file, 1000);
  const std::string reply = Serve([&] {
    client.SendText("x");
    return client.ReadAll();
  });
  EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\n\r\n" + std::string(1000, 'f'));
  std::filesystem::remove_all(file.parent_path());
}

// ServerSendFile opens only a regular file named by the path itself: a FIFO (which would
// block the opening thread, the engine's main thread, until a writer came), a folder and
// a link at the last component all give 0, in every mode.
TEST_F(WebServerTest, SendFileOpensOnlyRegularFilesAndNoFinalLink) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("netvane_sendfile_kinds_" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "folder");
  std::ofstream(folder / "file.txt", std::ios::binary) << "0123456789";
  std::filesystem::create_symlink(folder / "file.txt", folder / "link.txt");
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  script_.bodyWrites.clear();
  Open();
  Client client(port_);
  client.SendText("GET / HTTP/1.0\r\nContent-Length: 1\r\n\r\n");  // held open: one byte missing
  ASSERT_TRUE(RunUntil([&] { return script_.Journal().size() >= 2; }));
  CookieDirectory cache;
  struct Case {
    const char* name;
    int mode;
    int result;
  } cases[] = {{"file.txt", 4, 10}, {"file.txt", 1, 4}, {"link.txt", 4, 0}, {"link.txt", 1, 0},
               {"link.txt", 2, 0},  {"fifo", 4, 0},     {"fifo", 1, 0},     {"fifo", 2, 0},
               {"folder", 4, 0},    {"folder", 1, 0}};
  for (const Case& c : cases) {
    const std::string path = (folder / c.name).string();
    auto result = std::async(std::launch::async,
                             [&] { return server_->SendFile(0, path, 0, 4, c.mode, &cache); });
    if (result.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << c.name << " mode " << c.mode << ": the open blocked";
      const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);  // lets it go on
      result.wait();
      if (writer >= 0) ::close(writer);
      continue;
    }
    EXPECT_EQ(result.get(), c.result) << c.name << " mode " << c.mode;
  }
  const std::string reply = Serve([&] {
    client.SendText("x");
    return client.ReadAll();
  });
  EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\n\r\n0123");
  std::filesystem::remove_all(folder);
}

// Mode 2 keeps the file's bytes in a shared region of its own, with the identity of the
// version they are of: a second engine finds them there, and once the file is rewritten in
// place (its size kept, so only its identity tells) no engine serves the old bytes; no
// cookie reaches the region, whatever its name.
TEST_F(WebServerTest, SendFileThroughTheSharedCacheKeepsOneVersionOfTheFile) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / "netvane_sendfile_cached.bin";
  std::ofstream(file, std::ios::binary) << "abcdefghij";
  CookieDirectory first, second;  // the stores of two engines
  script_.bodyWrites.clear();
  Open();
  Client client(port_);
  client.SendText("GET / HTTP/1.0\r\nContent-Length: 1\r\n\r\n");  // held open: one byte missing
  ASSERT_TRUE(RunUntil([&] { return script_.Journal().size() >= 2; }));
  const std::string path = file.string();
  // A cookie named after the path is another thing altogether.
  ASSERT_TRUE(second.WriteCookie(path, reinterpret_cast<const uint8_t*>("cookie"), 6, 0));
  for (const auto& [offset, queued] : {std::pair{0, 4}, {4, 4}, {8, 2}, {12, 0}})
    EXPECT_EQ(server_->SendFile(0, path, offset, 4, 2, &first), queued) << offset;
  // The second engine finds the first one's bytes, of this very version.
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  const FileIdentity id{info.st_dev, info.st_ino, info.st_size,
                        int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec};
  uint8_t kept[10] = {};
  ASSERT_TRUE(second.LockDirectory());
  EXPECT_EQ(second.ReadFileRange(path, id, kept, 0, 10, 60), 10);
  second.UnlockDirectory();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(kept), 10), "abcdefghij");

  std::this_thread::sleep_for(10ms);  // a modification time of its own
  std::ofstream(file, std::ios::binary) << "ABCDEFGHIJ";
  for (const auto& [offset, queued] : {std::pair{0, 4}, {4, 4}, {8, 2}, {12, 0}})
    EXPECT_EQ(server_->SendFile(0, path, offset, 4, 2, &second), queued) << offset;
  EXPECT_EQ(server_->SendFile(0, path, -1, 4, 2, &second), 0);
  EXPECT_EQ(server_->SendFile(0, path, 0, 0, 2, &second), 0);
  const std::string reply = Serve([&] {
    client.SendText("x");
    return client.ReadAll();
  });
  EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\n\r\nabcdefghijABCDEFGHIJ");
  EXPECT_EQ(second.ReadCookie(path, 0), (Bytes{'c', 'o', 'o', 'k', 'i', 'e'}));
  std::filesystem::remove(file);
}

// ---- HTTPS: the listener's connections over TLS, with certificates made by the test.

class TlsServerTest : public ClockedServerTest {
 protected:
  static void SetUpTestSuite() {
    certs_ = new std::filesystem::path(testing::ScratchDir("tls-server") / "certs");
    testing::MakeTestCertificates(*certs_);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(certs_->parent_path());
    delete certs_;
  }
  static std::string Cert(const char* name) { return (*certs_ / name).string(); }
  void OpenTls() {
    std::string error;
    auto context = TlsServerContext::Make(Cert("server.pem"), Cert("server.key"), error);
    ASSERT_NE(context, nullptr) << error;
    server_->UseTls(std::move(context));
    Open();
  }
  // One TLS exchange as a client that trusts the test authority: the request, then every
  // byte until the server closes. "handshake failed" when it could not be made.
  std::string TlsExchange(const std::string& request) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, Cert("ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    Client client(port_);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, client.fd());
    SSL_set1_host(ssl, "localhost");
    SSL_set_tlsext_host_name(ssl, "localhost");
    std::string reply = "handshake failed";
    if (SSL_connect(ssl) == 1) {
      reply.clear();
      size_t done = 0;
      while (done < request.size()) {
        const int n =
            SSL_write(ssl, request.data() + done, static_cast<int>(request.size() - done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      char buffer[65536];
      for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;)
        reply.append(buffer, static_cast<size_t>(n));
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return reply;
  }
  static std::filesystem::path* certs_;
};
std::filesystem::path* TlsServerTest::certs_ = nullptr;

TEST_F(TlsServerTest, ServletSeesTheSameCallsAndBodiesGoBothWaysWhole) {
  OpenTls();
  const std::string upload(3 << 20, 'u');
  const std::string reply = Serve([&] {
    return TlsExchange("POST /big HTTP/1.0\r\nContent-Length: " + std::to_string(upload.size()) +
                       "\r\n\r\n" + upload);
  });
  EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\n\r\nhello" + std::string(script_.bigBytes, 'B'));
  const auto journal = script_.Journal();
  ASSERT_GE(journal.size(), 2u);
  EXPECT_EQ(journal.front(), "Init");
  EXPECT_NE(std::find(journal.begin(), journal.end(), "Switch" + std::to_string(upload.size())),
            journal.end());
  std::lock_guard<std::mutex> hold(script_.lock);
  EXPECT_TRUE(script_.bodyTaken == upload) << script_.bodyTaken.size();
}

TEST_F(TlsServerTest, PeerThatNeverFinishesItsHandshakeIsClosedAtTheHeadsLimit) {
  OpenTls();
  Client silent(port_);
  Client halfway(port_);
  halfway.SendText(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
  ASSERT_TRUE(RunUntil([&] { return seen_.Count(NotifyConnAccepted) == 2; }));
  StepClock(static_cast<int>(CServletSocket::kHeadTime.count()) - 1);
  RunUntil([] { return false; }, 200ms);
  EXPECT_EQ(seen_.Count(NotifyConnClosed), 0) << "closed before the head's limit";
  StepClock(2);
  EXPECT_TRUE(RunUntil([&] { return seen_.Count(NotifyConnClosed) == 2; }, 10s));
  EXPECT_TRUE(script_.Journal().empty()) << "no servlet hears of a connection without TLS";
}

TEST_F(TlsServerTest, PlainHttpOnTheTlsPortGetsTheConnectionClosed) {
  OpenTls();
  const std::string reply = Serve([this] {
    Client client(port_);
    client.SendText("GET /x HTTP/1.0\r\nHost: a\r\n\r\n");
    return client.ReadAll();
  });
  EXPECT_EQ(reply.find("HTTP/"), std::string::npos) << reply;
  EXPECT_TRUE(RunUntil([&] { return seen_.Count(NotifyConnClosed) == 1; }));
  EXPECT_TRUE(script_.Journal().empty());
}

TEST_F(TlsServerTest, EveryBadKeyOrChainIsRefusedWithItsReason) {
  const std::filesystem::path open = *certs_ / "open.key";
  std::filesystem::copy_file(*certs_ / "server.key", open,
                             std::filesystem::copy_options::overwrite_existing);
  ::chmod(open.c_str(), 0640);
  const std::filesystem::path noKey = *certs_ / "no.key";  // a certificate, kept as a key is
  std::filesystem::copy_file(*certs_ / "server.pem", noKey,
                             std::filesystem::copy_options::overwrite_existing);
  ::chmod(noKey.c_str(), 0600);
  const struct {
    std::string chain, key, reason;
  } cases[] = {
      {Cert("server.pem"), open.string(), "can be read by others than its owner (mode 0640)"},
      {Cert("server.pem"), Cert("stranger.key"), "does not match the certificate"},
      {Cert("server.pem"), Cert("missing.key"), "cannot open the key file"},
      {Cert("server.pem"), noKey.string(), "cannot read a private key"},
      {Cert("ca.cnf"), Cert("server.key"), "cannot read the certificate chain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.chain);
    std::string error;
    EXPECT_EQ(TlsServerContext::Make(c.chain, c.key, error), nullptr);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace netvane
