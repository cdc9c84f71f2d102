// The HTTP client table and its connections in-process, against real peers on loopback:
// the engine's side is a receiver on a ManualMainLoop that does what the engine does with
// each notification, so time-based rules move only when a test says so.
#include "http/http_client_table.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec/hex_text.h"
#include "codec/md5.h"
#include "component/notify_codes.h"
#include "http/http_client_socket.h"
#include "loop/main_loop.h"
#include "net/pooled_thread.h"
#include "tests/http/http_peers.h"
#include "tests/support/bytes.h"
#include "tests/support/sanitizer.h"

namespace netvane {
namespace {

using namespace std::chrono_literals;
using testing::BytesOf;
using testing::NginxPeer;
using testing::PythonPeer;

std::string BodyPattern() {
  std::string body;
  for (int i = 0; i < 3000; ++i) body += static_cast<char>((i * 7 + 3) % 251);
  return body;
}

struct Instance {
  std::vector<std::string> events;  // adjacent repeats collapsed
  std::string body;
  std::string head;
  int size = -1;
  int status = -1;        // ResponseStatus at ClientResponse
  std::string lastError;  // LastError at the final event
  int finals = 0;         // ClientResponse and InstStatus 203 events
  bool responded = false;
  void Add(const std::string& event) {
    if (events.empty() || events.back() != event) events.push_back(event);
  }
};

// Plays the engine: turns each notification into what the engine would do with it.
class EngineSide final : public NotifyReceiver {
 public:
  EngineSide() {
    EngineLink link;
    link.acceptingWork = [this] { return accepting.load(); };
    link.mainThread = &loop;
    link.clock = &loop.TestClock();  // connections count idle seconds only when a test says
    table = new CHttpClientTable(std::move(link));
    table->SetNotifyHandle(loop.AddReceiver(*this));
  }
  ~EngineSide() override { table->Dispose(); }

  void OnNotify(int code, int index) override {
    Instance& in = instances[index];
    switch (code) {
      case NotifyClientConnected:
        in.Add("202");
        if (onConnected) onConnected(index);
        break;
      case NotifyClientConnectFailed:
        in.Add("203");
        ++in.finals;
        in.lastError = table->LastError(index);
        in.responded = true;
        table->MarkIdle(index);
        break;
      case NotifyClientWantsData:
        in.Add("jit1");
        if (onWantData) onWantData(index);
        table->ReleaseUploadWait(index);
        break;
      case NotifyClientData:
      case NotifyClientComplete:
        in.Add("jit0");
        if (!holdBody && !leaveBody) Drain(index);
        if (code == NotifyClientComplete) table->ReleaseCompleteWait(index);
        break;
      case NotifyConnRejected:
        ++refused;
        break;
      case NotifyClientResponse:
        in.Add("response");
        if (!leaveBody) Drain(index);
        in.head = table->HeaderText(index);
        in.size = table->BodySize(index);
        in.status = table->ResponseStatus(index);
        in.lastError = table->LastError(index);
        ++in.finals;
        in.responded = true;
        table->MarkIdle(index);
        break;
      default:
        break;
    }
  }
  void OnTick() override {}

  void Drain(int index) {
    char buffer[4096];
    for (int n; (n = table->ReadBody(index, buffer, sizeof buffer)) > 0;) {
      instances[index].body.append(buffer, static_cast<size_t>(n));
    }
  }

  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      loop.WaitForWork(20ms);
      loop.RunPending();
    }
    return true;
  }

  bool Get(const std::string& host, int port, const std::string& path, int keepAlive = 0) {
    return Request("GET", host, port, path, keepAlive);
  }
  bool Request(const std::string& method, const std::string& host, int port,
               const std::string& path, int keepAlive) {
    return table->Submit(host, port, BytesOf(method + " " + path + " HTTP/1.1\r\nHost: " + host),
                         BytesOf(""), 0, keepAlive);
  }

  // The slot the next new request takes.
  int NextFree() {
    int index = -1;
    table->FindFree(index);
    return index;
  }

  // The instance's response, once it has arrived.
  Instance& WaitResponse(int index, std::chrono::milliseconds limit = 30s) {
    EXPECT_TRUE(RunUntil([&] { return instances[index].responded; }, limit)) << index;
    return instances[index];
  }

  ManualMainLoop loop;
  std::atomic<bool> accepting{true};
  CHttpClientTable* table = nullptr;
  std::map<int, Instance> instances;
  std::function<void(int)> onWantData;
  std::function<void(int)> onConnected;
  bool holdBody = false;   // a client that does not read for a while
  bool leaveBody = false;  // a client that never reads a body, not even at ClientResponse
  int refused = 0;
};

class ClientTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new PythonPeer(NETVANE_HTTP_PEER); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  static int Port() { return peer_->Port(); }
  static PythonPeer* peer_;
};
PythonPeer* ClientTable::peer_ = nullptr;

const std::vector<std::string> kExchange = {"202", "jit1", "jit0", "response"};

TEST_F(ClientTable, ResponsesOfEveryShapeArriveWhole) {
  const std::string pattern = BodyPattern();
  const struct {
    std::string path;
    std::string body;
    int size;
  } cases[] = {
      {"/chunked/7", pattern, 3000},   {"/split", pattern, 3000},  // head over many sends
      {"/chunked/1", pattern, 3000},                               // chunked, cut at every byte
      {"/chunked/7", pattern, 3000},   {"/chunked/1000", pattern, 3000},
      {"/hexsize", pattern, 3000},      // 8-digit size fields
      {"/ext", pattern, 3000},          // chunk extensions, one of 1000 bytes
      {"/trailer", pattern, 3000},      // trailer lines after the last chunk
      {"/gzipchunked", pattern, 3000},  // chunked after another coding: bytes as they are
      {"/nolength", pattern, 0},        // ends with the close
      {"/beyond", "hello", 5},          // bytes beyond Content-Length are no body bytes
  };
  EngineSide engine;
  std::string beyondHead;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const int index = engine.NextFree();
    ASSERT_TRUE(engine.Get("127.0.0.1", Port(), c.path));
    Instance& in = engine.WaitResponse(index);
    EXPECT_TRUE(in.body == c.body) << in.body.size();
    EXPECT_EQ(in.size, c.size);
    EXPECT_EQ(in.events, kExchange);
    EXPECT_EQ(engine.table->ResponseStatus(index), 200);
    if (c.path == "/beyond") beyondHead = in.head;
    engine.instances.erase(index);
  }
  EXPECT_NE(beyondHead.find("404 Not Found"), std::string::npos);
  EXPECT_EQ(beyondHead.find("\r\n\r\n"), std::string::npos);
}

TEST_F(ClientTable, BrokenFramingEndsInAFailedResponse) {
  // The peer goes quiet after each and closes 5 s later: a client that took the close
  // for the end of the response would report a wrong body as a response.
  const std::vector<std::string> opened = {"202", "jit1", "response"};
  const std::vector<std::string> chunkGiven = {"202", "jit1", "jit0", "response"};
  const struct {
    std::string path;
    std::vector<std::string> events;
    std::string body;  // bytes delivered before the fault stay delivered
    std::string error;
  } cases[] = {
      {"/badsize", opened, "", "a malformed chunk-size line, after 0 body bytes"},
      {"/longsize", opened, "", "a malformed chunk-size line, after 0 body bytes"},
      {"/longline", opened, "", "a chunk-size line over 4 KiB, after 0 body bytes"},
      {"/badlength/negative", opened, "", "an invalid Content-Length"},
      {"/badlength/text", opened, "", "an invalid Content-Length"},
      {"/badlength/differ", opened, "", "an invalid Content-Length"},
      {"/bighead", opened, "", "a response head over 64 KiB"},
      {"/bigtrailer", chunkGiven, "hello", "a trailer section over 64 KiB, after 5 body bytes"},
  };
  EngineSide engine;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    engine.instances.clear();
    ASSERT_TRUE(engine.Get("127.0.0.1", Port(), c.path));
    // Ended by the engine, well before the peer's own close.
    Instance& in = engine.WaitResponse(0, 3s);
    engine.RunUntil([] { return false; }, 300ms);  // anything still posted arrives
    EXPECT_EQ(in.events, c.events);
    EXPECT_EQ(in.finals, 1);
    EXPECT_EQ(in.status, 201);
    EXPECT_EQ(in.lastError, "the server sent " + c.error);
    EXPECT_EQ(in.body, c.body);
    EXPECT_EQ(in.size, static_cast<int>(c.body.size()));
    engine.table->Pump();  // reaped: the slot is free for the next case
    EXPECT_EQ(engine.table->InUseCount(), 0);
    EXPECT_EQ(engine.table->LastError(0), in.lastError) << "kept after the slot was freed";
  }
}

TEST_F(ClientTable, HostileServersEndEachRequestWithOneFinalEventAndItsReason) {
  // Each request ends with exactly one final event whose LastError says why, and the bytes
  // that arrived are read in its handler; a body framed by the close still succeeds.
  std::string cut;
  for (int i = 0; i < 30000; ++i) cut += static_cast<char>(i & 0xFF);
  const std::string pattern = BodyPattern();
  const std::string site = "127.0.0.1:" + std::to_string(Port());
  const std::string lengthHead = "HTTP/1.1 200 OK\r\nContent-Length: 100000";
  const struct {
    std::string path;
    int status;
    std::string error;
    std::string body;
    std::string head;
  } cases[] = {
      {"/cut/length", 201, "the server closed after 30000 of 100000 body bytes", cut, lengthHead},
      {"/cut/chunks", 201, "the server closed before the last chunk, after 2000 body bytes",
       pattern.substr(0, 2000), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked"},
      {"/reset", 201, "the connection to " + site + " was reset after 30000 of 100000 body bytes",
       cut, lengthHead},
      {"/badchunk", 201, "the server sent a malformed chunk-size line, after 5 body bytes", "hello",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked"},
      {"/headcut", 201, "the server closed before the end of the response head", "",
       "HTTP/1.1 200 OK\r\nContent-Le"},
      {"/stall", 201, "no data for 30 s", cut, lengthHead},  // the engine's clock moves
      {"/nolength", 200, "", pattern, "HTTP/1.1 200 OK\r\nConnection: close"},
  };
  EngineSide engine;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    engine.instances.clear();
    ASSERT_TRUE(engine.Get("127.0.0.1", Port(), c.path));
    Instance& in = engine.instances[0];
    if (c.path == "/stall") {
      ASSERT_TRUE(engine.RunUntil([&] { return in.body.size() == cut.size(); }));
      engine.loop.AdvanceAndRun(29s);
      EXPECT_FALSE(in.responded) << "ended before its idle deadline";
      engine.loop.AdvanceAndRun(1s);
    }
    engine.WaitResponse(0, 10s);
    engine.RunUntil([] { return false; }, 300ms);  // a second final event would arrive now
    EXPECT_EQ(in.finals, 1);
    EXPECT_EQ(in.events.back(), "response");
    EXPECT_EQ(in.status, c.status);
    EXPECT_EQ(in.lastError, c.error);
    EXPECT_TRUE(in.body == c.body) << in.body.size();
    EXPECT_EQ(in.head, c.head);
    EXPECT_EQ(in.size, c.status == 200 ? 0 : static_cast<int>(c.body.size()));
    engine.table->Pump();
    EXPECT_EQ(engine.table->InUseCount(), 0);
  }
}

// A loopback listener of the test's own that never accepts. Unanswered: its queue is
// full, so the kernel drops a connect's SYN and the connect is never answered. Otherwise
// connects complete and their bytes wait in the kernel's buffers until those are full.
class SilentListener {
 public:
  explicit SilentListener(bool answered) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(fd_, answered ? 64 : 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (!answered) {
      filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::connect(filler_, reinterpret_cast<sockaddr*>(&address), length);
    }
  }
  ~SilentListener() {
    ::close(fd_);
    if (filler_ >= 0) ::close(filler_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

// Threads of this process that run; a select thread's pooled thread that waits for its
// next socket is named netvane-parked.
int RunningThreads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != PooledThread::kParkedName) ++count;
  }
  return count;
}

int OpenDescriptors() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                        std::filesystem::directory_iterator()));
}

TEST_F(ClientTable, CancelEndsARequestInAnyStateAndLeavesNothingBehind) {
  SilentListener unanswered(false);
  SilentListener silent(true);
  EngineSide engine;
  // ThreadSanitizer's runtime starts a thread of its own with the process's first: it runs
  // before the count is taken.
  std::thread([] {}).join();
  const int threads = RunningThreads();
  const int descriptors = OpenDescriptors();
  const std::vector<std::string> cancelled = {"response"};
  const std::vector<std::string> cancelledConnected = {"202", "jit1", "response"};
  const std::vector<std::string> cancelledSending = {"202", "response"};  // no room asked for
  // Cancels instance `index` and returns what it saw: one final event, a failed response.
  auto cancel = [&](int index) -> Instance& {
    EXPECT_EQ(engine.table->Cancel(index), "");
    Instance& in = engine.WaitResponse(index, 5s);
    engine.RunUntil([] { return false; }, 100ms);
    EXPECT_EQ(in.finals, 1);
    EXPECT_EQ(in.status, 201);
    EXPECT_EQ(in.lastError, "cancelled");
    EXPECT_NE(engine.table->Cancel(index), "") << "a request that has ended is refused";
    return in;
  };

  {
    SCOPED_TRACE("queued behind the ten connections started at once");
    for (int i = 0; i < 11; ++i) ASSERT_TRUE(engine.Get("127.0.0.1", silent.Port(), "/"));
    ASSERT_TRUE(engine.RunUntil([&] { return engine.instances[9].events.size() >= 2; }));
    ASSERT_EQ(engine.table->SlotStateOf(10), CHttpClientTable::SlotQueued);
    EXPECT_EQ(cancel(10).events, cancelled);
    SCOPED_TRACE("connected, waiting for the response");
    for (int i = 0; i < 10; ++i) EXPECT_EQ(cancel(i).events, cancelledConnected);
  }
  {
    SCOPED_TRACE("connecting to an address that never answers");
    engine.table->Pump();
    engine.instances.clear();
    ASSERT_EQ(engine.NextFree(), 0) << "the cancelled requests' slots are free again";
    ASSERT_TRUE(engine.Get("127.0.0.1", unanswered.Port(), "/"));
    engine.RunUntil([] { return false; }, 300ms);
    EXPECT_TRUE(engine.instances[0].events.empty());
    EXPECT_EQ(cancel(0).events, cancelled);
  }
  {
    SCOPED_TRACE("sending a large body that the server does not take");
    engine.table->Pump();
    engine.instances.clear();
    const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 33554432";
    ASSERT_TRUE(engine.table->Submit("127.0.0.1", silent.Port(), BytesOf(head),
                                     Variant(Bytes(32 << 20, 'x')), 0, 0));
    ASSERT_TRUE(engine.RunUntil([&] { return !engine.instances[0].events.empty(); }));
    engine.RunUntil([] { return false; }, 300ms);  // the socket's buffers fill up
    EXPECT_EQ(cancel(0).events, cancelledSending);
  }
  {
    SCOPED_TRACE("receiving a large body into a descriptor nobody reads");
    engine.table->Pump();
    engine.instances.clear();
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    engine.onConnected = [&](int index) {
      EXPECT_EQ(engine.table->AttachBody(index, pipe[1], true), "");
    };
    ASSERT_TRUE(engine.Get("127.0.0.1", Port(), "/bytes/500000000"));
    ASSERT_TRUE(engine.RunUntil([&] { return !engine.instances[0].events.empty(); }));
    ::close(pipe[1]);  // the connection writes into a descriptor of its own
    pollfd full = {pipe[0], POLLIN, 0};
    ASSERT_TRUE(engine.RunUntil([&] { return ::poll(&full, 1, 0) == 1; }));
    engine.RunUntil([] { return false; }, 300ms);  // the pipe is full: its writer waits
    EXPECT_EQ(cancel(0).events, cancelledConnected);
    // The engine's end was closed before the final event: the reader sees the end.
    ::fcntl(pipe[0], F_SETFL, O_NONBLOCK);
    char block[65536];
    ssize_t n = 0;
    while ((n = ::read(pipe[0], block, sizeof block)) > 0) {
    }
    EXPECT_EQ(n, 0) << "the pipe has a writer still: " << std::strerror(errno);
    ::close(pipe[0]);
    engine.onConnected = nullptr;
  }

  // Every slot is reaped and serves the next request; no thread or descriptor is left.
  engine.table->Pump();
  EXPECT_EQ(engine.table->InUseCount(), 0);
  engine.instances.clear();
  ASSERT_TRUE(engine.Get("127.0.0.1", Port(), "/count"));
  EXPECT_EQ(engine.WaitResponse(0).status, 200);
  EXPECT_EQ(engine.table->LastError(0), "");
  engine.table->Pump();
  EXPECT_TRUE(engine.RunUntil([&] { return RunningThreads() <= threads; }, 5s))
      << RunningThreads() << " threads run, " << threads << " before";
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST_F(ClientTable, DeadlinesEndRequestsOnTheEnginesClock) {
  SilentListener unanswered(false);
  EngineSide engine;
  const struct {
    const char* name;
    int port;  // 0: the peer's
    std::string path;
    int connectMs, idleMs, totalMs;
    std::chrono::milliseconds wait;  // moved on the engine's clock once connected (or not)
    std::vector<std::string> events;
    std::string error;
  } cases[] = {
      {"connect",
       unanswered.Port(),
       "/",
       500,
       0,
       0,
       500ms,
       {"203"},
       "no answer from 127.0.0.1:" + std::to_string(unanswered.Port()) + " within 0.5 s"},
      {"idle", 0, "/stall", 0, 2000, 0, 2s, {"202", "jit1", "jit0", "response"}, "no data for 2 s"},
      {"total",
       0,
       "/hold",
       0,
       0,
       1500,
       1500ms,
       {"202", "jit1", "response"},
       "the request took longer than 1.5 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.instances.clear();
    const int index = engine.NextFree();
    EXPECT_EQ(engine.table->SetLimits(index, c.connectMs, c.idleMs, c.totalMs), "");
    ASSERT_TRUE(engine.Get("127.0.0.1", c.port != 0 ? c.port : Port(), c.path));
    Instance& in = engine.instances[index];
    if (c.port == 0) {
      ASSERT_TRUE(engine.RunUntil([&] { return in.events.size() >= 2; }));
    }
    engine.RunUntil([] { return false; }, 200ms);
    engine.loop.AdvanceAndRun(c.wait - 1ms);
    engine.RunUntil([] { return false; }, 200ms);
    EXPECT_FALSE(in.responded) << "ended before its deadline";
    engine.loop.AdvanceAndRun(1ms);
    engine.WaitResponse(index, 5s);
    EXPECT_EQ(in.events, c.events);
    EXPECT_EQ(in.finals, 1);
    EXPECT_EQ(in.lastError, c.error);
    engine.table->Pump();
  }
  EXPECT_EQ(engine.table->InUseCount(), 0);
  EXPECT_NE(engine.table->SetLimits(0, -1, 0, 0), "");
}

TEST_F(ClientTable, KeptAliveConnectionStaysInStepThroughOddResponses) {
  // One kept-alive connection meets every kind of response that ends otherwise than by a
  // body of Content-Length bytes. Each must be reported at once (the engine's clock does
  // not move, so nothing ends by an idle limit), and the next response on the connection
  // must be read from its first byte: /count answers from the same connection.
  const std::string pattern = BodyPattern();
  const struct {
    std::string method;
    std::string path;
    std::string status;  // the reported head's status line
    std::string body;
    int size;
  } cases[] = {
      {"HEAD", "/count", "HTTP/1.1 200 OK", "", 0},
      {"GET", "/status/204", "HTTP/1.1 204 No Content", "", 0},
      {"GET", "/status/304", "HTTP/1.1 304 Not Modified", "", 0},
      {"GET", "/interim", "HTTP/1.1 200 OK", pattern, 3000},  // after 100 and 103
      {"GET", "/empty", "HTTP/1.1 200 OK", "", 0},
      {"GET", "/trailer", "HTTP/1.1 200 OK", pattern, 3000},
      {"GET", "/ext", "HTTP/1.1 200 OK", pattern, 3000},
  };
  EngineSide engine;
  ASSERT_TRUE(engine.Get("127.0.0.1", Port(), "/count", 5));
  const std::string connection = engine.WaitResponse(0).body;  // the peer's count
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    engine.instances.clear();
    ASSERT_TRUE(engine.Request(c.method, "127.0.0.1", Port(), c.path, 5));
    Instance& in = engine.WaitResponse(0, 5s);
    ASSERT_TRUE(in.responded);
    EXPECT_EQ(in.head.substr(0, in.head.find("\r\n")), c.status);
    EXPECT_TRUE(in.body == c.body) << in.body.size();
    EXPECT_EQ(in.size, c.size);
    EXPECT_EQ(in.events, kExchange);
    engine.instances.clear();
    ASSERT_TRUE(engine.Get("127.0.0.1", Port(), "/count", 5));
    Instance& next = engine.WaitResponse(0, 5s);
    EXPECT_EQ(next.head.substr(0, next.head.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_EQ(next.body, connection);
    EXPECT_EQ(next.events, kExchange);
  }
  EXPECT_EQ(engine.table->InUseCount(), 1);
}

TEST_F(ClientTable, ReusedConnectionStartsWithAnEmptyBodyQueue) {
  // A client that never read the first response's body gets only the second's.
  EngineSide engine;
  engine.leaveBody = true;
  ASSERT_TRUE(engine.Get("127.0.0.1", Port(), "/count", 5));
  engine.WaitResponse(0);
  const int64_t size = engine.instances[0].size;
  engine.instances.clear();
  ASSERT_TRUE(engine.Get("127.0.0.1", Port(), "/count", 5));
  engine.WaitResponse(0);
  engine.Drain(0);
  EXPECT_EQ(engine.instances[0].body.size(), size);
  EXPECT_EQ(engine.instances[0].body.rfind("connection ", 0), 0u);
}

TEST_F(ClientTable, AServerThatSendsMoreThanItFramedIsNotSpokenToAgain) {
  // "hello" and 4 bytes more after Content-Length: 5, on a connection asked to stay open.
  EngineSide engine;
  ASSERT_TRUE(engine.Get("127.0.0.1", Port(), "/beyond", 5));
  EXPECT_EQ(engine.WaitResponse(0).body, "hello");
  int found = 0;
  EXPECT_TRUE(engine.RunUntil([&] { return !engine.table->FindIdle("127.0.0.1", Port(), found); }))
      << "the connection is offered for the next request";
}

TEST_F(ClientTable, StreamedUploadArrivesExactly) {
  EngineSide engine;
  constexpr int kLength = 3'000'000;
  std::string content(kLength, '\0');
  std::mt19937 random(7);
  for (char& c : content) c = static_cast<char>(random());
  size_t offset = 0;
  engine.onWantData = [&](int index) {
    const size_t n = std::min<size_t>(100'000, content.size() - offset);
    EXPECT_EQ(engine.table->WriteUpload(index, content.data() + offset, static_cast<int>(n)),
              static_cast<int>(n));
    offset += n;
  };
  const std::string head =
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kLength);
  ASSERT_TRUE(engine.table->Submit("127.0.0.1", Port(), BytesOf(head), BytesOf(""), 0, 0));
  Instance& in = engine.WaitResponse(0);
  Md5Context md5{};
  Md5Init(md5);
  Md5Update(md5, content.data(), content.size());
  uint8_t digest[16];
  Md5Final(digest, md5);
  EXPECT_EQ(in.body, std::to_string(kLength) + " " + HexText(digest, 16) + " 0");
  EXPECT_EQ(in.events, kExchange);
}

TEST_F(ClientTable, KeptAliveConnectionIsReusedOnlyForTheSameHostAndPort) {
  EngineSide engine;
  ASSERT_TRUE(engine.Get("localhost", Port(), "/count", 5));
  const std::string first = engine.WaitResponse(0).body;
  engine.table->Pump();  // a kept-alive slot is not reaped
  engine.instances.clear();
  ASSERT_TRUE(engine.Get("localhost", Port(), "/count", 5));
  Instance& again = engine.WaitResponse(0);
  EXPECT_EQ(again.body, first);  // same instance, no new connection
  EXPECT_EQ(again.events, kExchange);
  EXPECT_EQ(engine.table->InUseCount(), 1);

  ASSERT_EQ(engine.NextFree(), 1);
  ASSERT_TRUE(engine.Get("LocalHost", Port(), "/count", 5));  // letter case differs
  const std::string second = engine.WaitResponse(1).body;
  EXPECT_NE(second, first);
  ASSERT_EQ(engine.NextFree(), 2);
  ASSERT_TRUE(engine.Get("localhost", testing::FreePort(), "/count", 5));
  EXPECT_TRUE(engine.RunUntil([&] { return !engine.instances[2].events.empty(); }));
  EXPECT_EQ(engine.instances[2].events, std::vector<std::string>{"203"});

  // Without keep-alive the slot is reaped and never offered again.
  const int plain = engine.NextFree();
  ASSERT_TRUE(engine.Get("127.0.0.1", Port(), "/count", 0));
  EXPECT_NE(engine.WaitResponse(plain).body, first);
  engine.table->Pump();
  EXPECT_EQ(engine.table->SlotStateOf(plain), CHttpClientTable::SlotFree);

  // A kept-alive connection closes itself after its idle ticks (5, one per idle second);
  // then it is reaped. A connection never counts more ticks than seconds have passed.
  int found = 0;
  for (int second = 1; second <= 4; ++second) engine.loop.AdvanceAndRun(1s);
  EXPECT_TRUE(engine.table->FindIdle("localhost", Port(), found)) << "closed before 5 idle s";
  ASSERT_TRUE(engine.RunUntil([&] {
    engine.loop.AdvanceAndRun(1s);
    return !engine.table->FindIdle("localhost", Port(), found);
  }));
  engine.table->Pump();
  EXPECT_EQ(engine.table->SlotStateOf(0), CHttpClientTable::SlotFree);
}

// The process's resident memory, in bytes.
int64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

TEST_F(ClientTable, ChunkOfFourGiBCostsNoMoreThanTheBodyLimit) {
  // The peer announces a chunk of FFFFFFFF bytes and sends 96 MiB of it to a client that
  // does not read: the bytes reach the client as they arrive, the engine holds no more
  // than the body limit, TCP holds back the peer, and nothing is lost once the client
  // reads.
  EngineSide engine;
  engine.holdBody = true;
  const int64_t before = ResidentBytes();
  ASSERT_TRUE(engine.Get("127.0.0.1", Port(), "/hugechunk"));
  engine.RunUntil([] { return false; }, 2s);
  const int64_t grown = ResidentBytes() - before;
  std::string held(32 << 20, '\0');
  held.resize(static_cast<size_t>(engine.table->ReadBody(0, held.data(), 32 << 20)));
  EXPECT_GE(held.size(), size_t{CHttpClientSocket::kBodyQueueLimit});
  EXPECT_LE(held.size(),
            size_t{CHttpClientSocket::kBodyQueueLimit + CHttpResponseReader::kSliceBytes});
  engine.instances[0].body = held;
  engine.holdBody = false;
  constexpr size_t kSent = size_t{96} << 20;
  ASSERT_TRUE(engine.RunUntil([&] {
    engine.Drain(0);
    return engine.instances[0].body.size() >= kSent;
  }));
  const std::string& body = engine.instances[0].body;
  ASSERT_EQ(body.size(), kSent);
  bool exact = true;
  for (size_t i = 0; i < kSent && exact; ++i) exact = static_cast<uint8_t>(body[i]) == (i & 0xFF);
  EXPECT_TRUE(exact);
  EXPECT_FALSE(engine.instances[0].responded);  // the chunk goes on
  if (const std::string why = testing::ResidentMemoryUnmeasured(); !why.empty())
    GTEST_SKIP() << why;
  EXPECT_LT(grown, int64_t{CHttpClientSocket::kBodyQueueLimit} + (16 << 20));
}

TEST_F(ClientTable, TenConnectionsAtOnceHundredInstancesAtMost) {
  EngineSide engine;
  ASSERT_TRUE(engine.Get("127.0.0.1", Port(), "/count"));
  for (int i = 1; i < 11; ++i) ASSERT_TRUE(engine.Get("127.0.0.1", Port(), "/hold"));
  EXPECT_EQ(engine.table->ActiveCount(), 10);
  EXPECT_EQ(engine.table->SlotStateOf(10), CHttpClientTable::SlotQueued);
  engine.WaitResponse(0);
  engine.table->Pump();  // reaps the first and starts the eleventh
  EXPECT_EQ(engine.table->SlotStateOf(0), CHttpClientTable::SlotFree);
  EXPECT_EQ(engine.table->SlotStateOf(10), CHttpClientTable::SlotActive);
  EXPECT_EQ(engine.table->ActiveCount(), 10);

  for (int i = 11; i <= 100; ++i) ASSERT_TRUE(engine.Get("127.0.0.1", Port(), "/hold")) << i;
  EXPECT_EQ(engine.table->InUseCount(), 100);
  EXPECT_FALSE(engine.Get("127.0.0.1", Port(), "/hold"));
  engine.accepting = false;
  engine.table->Pump();
  EXPECT_FALSE(engine.Get("127.0.0.1", Port(), "/hold"));
  engine.RunUntil([&] { return engine.refused == 2; });
  EXPECT_EQ(engine.refused, 2);
  // Torn down with ten connections running and ninety queued.
}

// Idle kept-alive connections hold start places until they are reaped: a request that finds
// all ten held by idle ones starts at once, and one idle connection gives its place up,
// where it would have waited for a keep-alive to run out with nothing in progress.
TEST_F(ClientTable, IdleKeptAliveConnectionsGiveTheirStartPlacesToWaitingRequests) {
  EngineSide engine;
  // Ten sites for the table: the same server under host names that differ in letter case.
  std::vector<std::string> hosts;
  for (size_t i = 0; i < 10; ++i) {
    std::string host = "localhost";
    if (i > 0) host[i - 1] = static_cast<char>(std::toupper(host[i - 1]));
    hosts.push_back(host);
    ASSERT_TRUE(engine.Get(host, Port(), "/count", 5));
    engine.WaitResponse(static_cast<int>(i));
  }
  engine.table->Pump();
  EXPECT_EQ(engine.table->ActiveCount(), 10);
  ASSERT_TRUE(engine.Get("127.0.0.1", Port(), "/count", 5));
  EXPECT_EQ(engine.table->SlotStateOf(10), CHttpClientTable::SlotActive);
  EXPECT_TRUE(engine.WaitResponse(10).responded);
  EXPECT_LE(engine.table->ActiveCount(), 10);
  int kept = 0;
  for (const std::string& host : hosts) {
    int index = 0;
    kept += engine.table->FindIdle(host, Port(), index) ? 1 : 0;
  }
  EXPECT_EQ(kept, 9);
}

TEST_F(ClientTable, NotAcceptingWorkRefusesAndNoByteArrayIsRefusedQuietly) {
  EngineSide engine;
  EXPECT_FALSE(engine.table->Submit("127.0.0.1", Port(), Variant(int32_t{5}), BytesOf(""), 0, 0));
  EXPECT_EQ(engine.table->InUseCount(), 0);
  engine.accepting = false;
  EXPECT_FALSE(engine.Get("127.0.0.1", Port(), "/count"));
  engine.RunUntil([&] { return engine.refused == 1; }, 5s);
  EXPECT_EQ(engine.refused, 1);
  EXPECT_EQ(engine.table->InUseCount(), 0);
}

TEST_F(ClientTable, AccessorsOfSlotsWithoutConnectionGiveNothing) {
  EngineSide engine;
  char buffer[8];
  for (int index : {-1, 0, 99, 100, 1000}) {
    EXPECT_EQ(engine.table->ReadBody(index, buffer, 8), 0);
    EXPECT_EQ(engine.table->WriteUpload(index, "abc", 3), 0);
    EXPECT_EQ(engine.table->HeaderText(index), "");
    EXPECT_EQ(engine.table->BodySize(index), 0);
  }
}

TEST(ClientTableNginx, LargeFileArrivesWholeAndTeardownMidTransferIsSafe) {
  const auto dir = testing::ScratchDir("nginx-table");
  std::filesystem::create_directories(dir / "root");
  std::string content(20 << 20, '\0');
  std::mt19937 random(3);
  for (size_t i = 0; i < content.size(); i += 4) {
    const uint32_t v = random();
    std::memcpy(&content[i], &v, 4);
  }
  std::ofstream(dir / "root" / "big.bin", std::ios::binary) << content;
  NginxPeer nginx(dir / "nginx", dir / "root");
  {
    EngineSide engine;
    ASSERT_TRUE(engine.Get("127.0.0.1", nginx.Port(), "/big.bin", 5));
    Instance& in = engine.WaitResponse(0);
    EXPECT_EQ(in.size, static_cast<int>(content.size()));
    EXPECT_TRUE(in.body == content);
    EXPECT_EQ(in.events, kExchange);
    engine.instances.clear();
    ASSERT_TRUE(engine.Get("127.0.0.1", nginx.Port(), "/missing", 5));
    EXPECT_NE(engine.WaitResponse(0).head.find(" 404 "), std::string::npos);
  }
  {
    // A client that stops reading: the engine holds a bounded backlog, TCP paces nginx,
    // and nothing is lost once the client reads again.
    EngineSide engine;
    engine.holdBody = true;
    ASSERT_TRUE(engine.Get("127.0.0.1", nginx.Port(), "/big.bin", 0));
    engine.RunUntil([] { return false; }, 2s);
    ASSERT_FALSE(engine.instances[0].responded);
    std::string held(32 << 20, '\0');  // one read: what is queued at this moment
    held.resize(static_cast<size_t>(engine.table->ReadBody(0, held.data(), 32 << 20)));
    EXPECT_GE(held.size(), size_t{CHttpClientSocket::kBodyQueueLimit});
    EXPECT_LE(held.size(),
              size_t{CHttpClientSocket::kBodyQueueLimit + CHttpResponseReader::kSliceBytes});
    engine.instances[0].body = held;
    engine.holdBody = false;
    EXPECT_TRUE(engine.WaitResponse(0).body == content);
  }
  {
    EngineSide engine;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(engine.Get("127.0.0.1", nginx.Port(), "/big.bin"));
    engine.RunUntil([&] { return engine.instances[4].body.size() > 100000; });
  }  // torn down while five transfers run
}

}  // namespace
}  // namespace netvane
