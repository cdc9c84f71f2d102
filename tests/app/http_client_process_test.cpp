// The HTTP client of a netvane process as a client in another process meets it: requests
// through the bus, bodies taken with ReadData on ClientJIT and uploads streamed with
// WriteData, against nginx and the raw-socket peer on loopback.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bus/bus_connection.h"
#include "client/linkvane_client.h"
#include "codec/hex_text.h"
#include "codec/md5.h"
#include "tests/http/http_peers.h"

namespace netvane {
namespace {

// Drives the netvane program from a client over the session bus, after registering it once for the
// suite. A request's progress comes back as events: the handlers set in SetUp record them in
// seen_, fetch body parts with ReadData and call onWantData when upload data is wanted. Those
// handlers run while the test serves the bus in RunUntil, so a test sends a request, waits for the
// response event and then compares. The large bodies are checked by MD5 and length instead of
// being held whole.
constexpr uint64_t kWaitUsec = 120'000'000;

// Makes a byte array and not a string, since the engine takes request heads and upload data only
// in that form.
Variant BytesOf(std::string_view text) {
  return Variant(Bytes(text.begin(), text.end()));
}

// Finishes the caller's context, so call it once for a context and only after the last update.
std::string Md5Hex(Md5Context& md5) {
  uint8_t digest[16];
  Md5Final(digest, md5);
  return HexText(digest, 16);
}

// What one client saw of its instances, with adjacent repeats collapsed.
struct Seen {
  std::vector<std::string> events;
  std::vector<int32_t> refusals;
  std::string head;
  int32_t size = -1;
  int32_t status = -1;
  int64_t received = 0;
  bool responded = false;
  Md5Context md5{};
  // Collapsing repeats makes the list independent of how a body was split: a hundred "jit0" events
  // in a row leave one entry, so the list can be compared with kExchange.
  void Add(const std::string& event) {
    if (events.empty() || events.back() != event) events.push_back(event);
  }
};

class HttpClientProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string program = NETVANE_PROGRAM;
    std::string flag = "-RegServer";
    // posix_spawn takes writable pointers and a null at the end. They point into the two strings
    // above, which must live until the call returns.
    char* argv[] = {program.data(), flag.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    // The exit code has a meaning only if the process ended by itself, so that is tested first.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  void SetUp() override {
    bus_ = BusConnection::OpenSession();
    client_ = std::make_unique<LinkvaneClient>(bus_);
    client_->Create();
    Md5Init(seen_.md5);
    LinkvaneEvents events;
    events.InstStatus = [this](int32_t id, int32_t status) {
      // Refusals are kept apart with their ids and stay out of the event list, so a test can check
      // which id was refused.
      if (status == 100) {
        seen_.refusals.push_back(id);
      } else {
        seen_.Add(std::to_string(status));
      }
    };
    events.ClientJIT = [this](int32_t id, int32_t mode) {
      seen_.Add("jit" + std::to_string(mode));
      // Mode 1 asks for upload data, so the handler must return before the read below. With no
      // onWantData set, as for a GET, nothing is written.
      if (mode == 1) {
        if (onWantData) onWantData(id);
        return;
      }
      // One read of at most 1 MiB for each event; a larger body is gathered over several events.
      const ReadDataResult got = client_->ReadData(id, 1 << 20);
      if (got.retData.IsByteArray()) {
        const Bytes& bytes = got.retData.AsBytes();
        Md5Update(seen_.md5, bytes.data(), bytes.size());
        seen_.received += static_cast<int64_t>(bytes.size());
        // Off by default, so that a 100 MiB download leaves only a digest and a count in memory.
        if (keepBody) body.append(bytes.begin(), bytes.end());
      }
    };
    events.ClientResponse = [this](int32_t id, const Variant& head, int32_t size, int32_t status) {
      seen_.Add("response");
      seen_.head =
          head.IsByteArray() ? std::string(head.AsBytes().begin(), head.AsBytes().end()) : "";
      seen_.size = size;
      seen_.status = status;
      seen_.responded = true;
      // Fetches the head a second way, to be compared with the copy that came in the event.
      headText = client_->ReadHeader(id);
    };
    client_->SetEvents(std::move(events));
  }

  void TearDown() override {
    client_->Release();
    client_.reset();
  }

  bool WaitResponse() {
    // Serves the bus on this thread while waiting, which is what lets the handlers run. False
    // means the time limit passed with no response.
    return bus_->RunUntil([this] { return seen_.responded; }, kWaitUsec);
  }

  std::shared_ptr<BusConnection> bus_;
  std::unique_ptr<LinkvaneClient> client_;
  Seen seen_;
  std::function<void(int32_t)> onWantData;
  bool keepBody = false;
  std::string body;
  std::string headText;
};

// The events of one complete exchange. "jit1" is expected for a download too, although the test
// then has nothing to send.
const std::vector<std::string> kExchange = {"202", "jit1", "jit0", "response"};

TEST_F(HttpClientProcess, HundredMegabytesFromNginxArriveByteIdentical) {
  const auto dir = testing::ScratchDir("nginx-process");
  std::filesystem::create_directories(dir / "root");
  Md5Context md5{};
  Md5Init(md5);
  {
    // The enclosing block closes this stream, and so flushes it, before nginx is started on the
    // folder.
    std::ofstream file(dir / "root" / "big.bin", std::ios::binary);
    // A fixed seed gives the same file on each run.
    std::mt19937 random(11);
    std::vector<uint32_t> block(1 << 18);  // 1 MiB
    // The digest grows along with the file: 100 blocks of 1 MiB make 104,857,600 bytes, and only
    // one block is in memory at a time.
    for (int i = 0; i < 100; ++i) {
      for (uint32_t& v : block) v = random();
      file.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
      Md5Update(md5, block.data(), 1 << 20);
    }
  }
  testing::NginxPeer nginx(dir / "nginx", dir / "root");
  const std::string head = "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1";
  ASSERT_EQ(client_->ClientRequest("127.0.0.1", nginx.Port(), BytesOf(head), BytesOf(""), 0, 0), 3);
  ASSERT_TRUE(WaitResponse());
  EXPECT_EQ(seen_.received, 100 << 20);
  EXPECT_EQ(seen_.size, 100 << 20);
  EXPECT_EQ(seen_.status, 200);
  EXPECT_EQ(Md5Hex(seen_.md5), Md5Hex(md5));
  EXPECT_EQ(seen_.events, kExchange);
  EXPECT_EQ(headText, seen_.head);
  EXPECT_NE(seen_.head.find("HTTP/1.1 200 OK"), std::string::npos);

  // A 404 is a complete response like any other: retStatus 200, the 404 in the head.
  seen_ = Seen{};
  const std::string missing = "GET /missing HTTP/1.1\r\nHost: 127.0.0.1";
  ASSERT_EQ(client_->ClientRequest("127.0.0.1", nginx.Port(), BytesOf(missing), BytesOf(""), 0, 0),
            3);
  // The fresh Seen cleared the responded flag; without that, this wait would end at once on the
  // first response.
  ASSERT_TRUE(WaitResponse());
  EXPECT_EQ(seen_.status, 200);
  EXPECT_NE(seen_.head.find("HTTP/1.1 404"), std::string::npos);
}

TEST_F(HttpClientProcess, HundredMegabyteUploadStreamedWithWriteDataArrivesExactly) {
  testing::PythonPeer peer(NETVANE_HTTP_PEER);
  constexpr int64_t kLength = 100 << 20;
  std::mt19937 random(5);
  Bytes slice(1 << 20);
  Md5Context md5{};
  Md5Init(md5);
  int64_t written = 0;
  // Sends one slice for each request for data. After 100 slices written equals kLength, and
  // further requests are left without data, so the upload matches its Content-Length exactly.
  onWantData = [&](int32_t id) {
    if (written >= kLength) return;
    for (size_t i = 0; i < slice.size(); i += 4) {
      const uint32_t v = random();
      std::memcpy(&slice[i], &v, 4);
    }
    Md5Update(md5, slice.data(), slice.size());
    // The slice must be taken whole. A failed assertion leaves only this lambda, so the count is
    // not raised and the test goes on to its wait.
    ASSERT_EQ(client_->WriteData(id, Variant(slice)), static_cast<int32_t>(slice.size()));
    written += static_cast<int64_t>(slice.size());
  };
  keepBody = true;
  const std::string head =
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kLength);
  ASSERT_EQ(client_->ClientRequest("127.0.0.1", peer.Port(), BytesOf(head), BytesOf(""), 0, 0), 3);
  ASSERT_TRUE(WaitResponse());
  EXPECT_EQ(body, std::to_string(kLength) + " " + Md5Hex(md5) + " 0");
  EXPECT_EQ(seen_.events, kExchange);
}

TEST_F(HttpClientProcess, RefusalsFailedConnectsAndIdsWithoutConnection) {
  // A refused connect: 203 and nothing more.
  const std::string head = "GET / HTTP/1.1\r\nHost: x";
  ASSERT_EQ(
      client_->ClientRequest("127.0.0.1", testing::FreePort(), BytesOf(head), BytesOf(""), 0, 0),
      3);
  ASSERT_TRUE(bus_->RunUntil([this] { return !seen_.events.empty(); }, kWaitUsec));
  // The condition never holds, so this serves the bus for the full half second and gives an
  // unwanted second event time to show up.
  bus_->RunUntil([] { return false; }, 500'000);
  EXPECT_EQ(seen_.events, std::vector<std::string>{"203"});

  // No byte array: refused without an event.
  EXPECT_EQ(client_->ClientRequest("127.0.0.1", 80, Variant(int32_t{1}), BytesOf(""), 0, 0), 0);

  for (const int32_t id : {-5, 2, 100, 101, 100000}) {
    const ReadDataResult read = client_->ReadData(id, 100);
    EXPECT_EQ(read.retCount, 0) << id;
    // Asserted before AsBytes is used below: an id without a connection still gives a byte array,
    // only an empty one.
    ASSERT_TRUE(read.retData.IsByteArray()) << id;
    EXPECT_TRUE(read.retData.AsBytes().empty()) << id;
    EXPECT_EQ(client_->WriteData(id, BytesOf("abc")), 0) << id;
    if (id > 0) EXPECT_EQ(client_->ReadHeader(id), "") << id;
  }
  EXPECT_EQ(client_->WriteData(1, Variant(std::string("abc"))), 0);

  // After ServerStop every request is refused with InstStatus(0, 100).
  client_->ServerStop();
  // The call itself returns 0, and the refusal comes separately as an event, so the bus must be
  // served before it can be seen.
  EXPECT_EQ(client_->ClientRequest("127.0.0.1", 80, BytesOf(head), BytesOf(""), 0, 0), 0);
  ASSERT_TRUE(bus_->RunUntil([this] { return !seen_.refusals.empty(); }, kWaitUsec));
  EXPECT_EQ(seen_.refusals, std::vector<int32_t>{0});
}

}  // namespace
}  // namespace netvane
