// The HTTP client table and its connections in-process, against real peers on loopback:
// the engine's side is a receiver on a ManualMainLoop that does what the engine does with
// each notification, so time-based rules move only when a test says so.
#include "http/http_client_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "codec/hex_text.h"
#include "codec/md5.h"
#include "component/notify_codes.h"
#include "http/http_client_socket.h"
#include "loop/main_loop.h"
#include "tests/http/http_peers.h"
#include "tests/support/bytes.h"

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
        break;
      case NotifyClientConnectFailed:
        in.Add("203");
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

  bool RunUntil(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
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
  Instance& WaitResponse(int index, std::chrono::seconds limit = 30s) {
    EXPECT_TRUE(RunUntil([&] { return instances[index].responded; }, limit)) << index;
    return instances[index];
  }

  ManualMainLoop loop;
  std::atomic<bool> accepting{true};
  CHttpClientTable* table = nullptr;
  std::map<int, Instance> instances;
  std::function<void(int)> onWantData;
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

TEST_F(ClientTable, BrokenFramingClosesWithoutResponse) {
  // The peer goes quiet after each and closes 5 s later: a client that took the close
  // for the end of the response would report a wrong body as a response.
  const std::vector<std::string> opened = {"202", "jit1"};
  const std::vector<std::string> chunkGiven = {"202", "jit1", "jit0"};
  const struct {
    std::string path;
    std::vector<std::string> events;
    std::string body;  // bytes delivered before the fault stay delivered
  } cases[] = {
      {"/badsize", opened, ""},        {"/longsize", opened, ""},
      {"/longline", opened, ""},       {"/badlength/negative", opened, ""},
      {"/badlength/text", opened, ""}, {"/badlength/differ", opened, ""},
      {"/bighead", opened, ""},        {"/bigtrailer", chunkGiven, "hello"},
  };
  EngineSide engine;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    engine.instances.clear();
    ASSERT_TRUE(engine.Get("127.0.0.1", Port(), c.path));
    // Closed by the engine, well before the peer's own close.
    ASSERT_TRUE(engine.RunUntil(
        [&] { return engine.table->SlotStateOf(0) == CHttpClientTable::SlotIdle; }, 3s));
    engine.RunUntil([] { return false; }, 1s);  // anything still posted arrives
    EXPECT_FALSE(engine.instances[0].responded);
    EXPECT_EQ(engine.instances[0].events, c.events);
    EXPECT_EQ(engine.instances[0].body, c.body);
    engine.table->Pump();  // reaped: the slot is free for the next case
    EXPECT_EQ(engine.table->InUseCount(), 0);
  }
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
  EXPECT_LT(grown, int64_t{CHttpClientSocket::kBodyQueueLimit} + (16 << 20));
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
