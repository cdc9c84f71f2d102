// The HTTP client of a netvane process as a client in another process meets it: requests
// through the bus, bodies taken with ReadData on ClientJIT and uploads streamed with
// WriteData, against nginx and the raw-socket peer on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bus/bus_connection.h"
#include "client/linkvane_client.h"
#include "codec/hex_text.h"
#include "codec/md5.h"
#include "tests/http/http_peers.h"
#include "tests/support/bytes.h"
#include "tests/support/netvane_program.h"
#include "tests/support/sanitizer.h"

namespace netvane {
namespace {

using testing::BytesOf;
// Microseconds, so 120 s. It is the upper limit for waits that normally end on an event, and it is
// wide because a body of up to 100 MiB can pass before ClientResponse.
constexpr uint64_t kWaitUsec = 120'000'000;

// Finishes the hash as well as printing it, so call it once per context, after the last Md5Update.
// The context needs Md5Init before it can hash anything else.
std::string Md5Hex(Md5Context& md5) {
  uint8_t digest[16];
  Md5Final(digest, md5);
  return HexText(digest, 16);
}

// What one client saw of its instances, with adjacent repeats collapsed.
struct Seen {
  // Collapsing repeats keeps the expected list independent of how a body is sliced: 202, jit1,
  // jit0, jit0, jit0, response is stored as the four entries of kExchange.
  std::vector<std::string> events;
  // Ids that came with status 100. They are kept out of `events`, so a refusal never shows up in a
  // compared sequence.
  std::vector<int32_t> refusals;
  std::string head;
  // The -1 here and in `status` tells "no ClientResponse yet" from a reported 0.
  int32_t size = -1;
  int32_t status = -1;
  // Counts only bytes taken with ReadData, so it stays 0 when a descriptor receives the body.
  int64_t received = 0;
  // WaitResponse watches this flag. A test that sends a second request must first assign a fresh
  // Seen, or the wait ends at once on the previous response.
  bool responded = false;
  // Zeroed here but not started: SetUp runs Md5Init for the first request only. After `seen_ =
  // Seen{}` a test that wants a digest has to call Md5Init itself.
  Md5Context md5{};
  void Add(const std::string& event) {
    if (events.empty() || events.back() != event) events.push_back(event);
  }
};

class HttpClientProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(testing::RegisterNetvane(NETVANE_PROGRAM)); }

  void SetUp() override {
    bus_ = BusConnection::OpenSession();
    NewClient(true);
  }

  // A new engine object for the test, its calls and events over its peer connection or
  // through the bus daemon.
  void NewClient(bool overPeer) {
    if (client_) client_->Release();
    client_ = std::make_unique<LinkvaneClient>(bus_);
    client_->SetPeerConnection(overPeer);
    client_->Create();
    seen_ = Seen{};
    Md5Init(seen_.md5);
    LinkvaneEvents events;
    events.InstStatus = [this](int32_t id, int32_t status) {
      if (status == 202 && onConnected) onConnected(id);
      if (status == 100) {
        seen_.refusals.push_back(id);
      } else {
        seen_.Add(std::to_string(status));
      }
    };
    events.ClientJIT = [this](int32_t id, int32_t mode) {
      seen_.Add("jit" + std::to_string(mode));
      if (mode == 1) {
        if (onWantData) onWantData(id);
        return;
      }
      const ReadDataResult got = client_->ReadData(id, 1 << 20);
      if (got.retData.IsByteArray()) {
        const Bytes& bytes = got.retData.AsBytes();
        Md5Update(seen_.md5, bytes.data(), bytes.size());
        seen_.received += static_cast<int64_t>(bytes.size());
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
      headText = client_->ReadHeader(id);
      if (onResponse) onResponse(id);
    };
    client_->SetEvents(std::move(events));
  }

  // The engine process of the object under test; 0 when the bus does not tell.
  pid_t EnginePid() const {
    sd_bus_creds* creds = nullptr;
    if (sd_bus_get_name_creds(bus_->Raw(), client_->Object().busName.c_str(), SD_BUS_CREDS_PID,
                              &creds) < 0)
      return 0;
    // Stays 0 if the credentials carry no PID. Callers must reject 0 before using it, because
    // kill(0, 0) addresses the caller's own process group and would make the engine look alive
    // forever.
    pid_t pid = 0;
    sd_bus_creds_get_pid(creds, &pid);
    sd_bus_creds_unref(creds);
    return pid;
  }

  void TearDown() override {
    client_->Release();
    // The handlers capture `this`, so the client goes before the fixture's members do. The
    // terminal test has already called Release in its body, so the call above can be the second
    // one.
    client_.reset();
  }

  // Returns false when the time runs out, hence the ASSERT_TRUE around each call.
  bool WaitResponse() {
    return bus_->RunUntil([this] { return seen_.responded; }, kWaitUsec);
  }

  std::shared_ptr<BusConnection> bus_;
  std::unique_ptr<LinkvaneClient> client_;
  Seen seen_;
  std::function<void(int32_t)> onWantData;
  std::function<void(int32_t)> onConnected;
  std::function<void(int32_t)> onResponse;
  bool keepBody = false;
  std::string body;
  std::string headText;
};

// The full sequence when the body travels through events. A descriptor removes one step:
// ReceiveBodyTo leaves out jit0, SendBodyFrom leaves out jit1.
const std::vector<std::string> kExchange = {"202", "jit1", "jit0", "response"};

// A file of `megabytes` MiB of seeded random bytes; its MD5.
std::string WriteRandomFile(const std::filesystem::path& path, int megabytes, unsigned seed) {
  std::ofstream file(path, std::ios::binary);
  std::mt19937 random(seed);
  std::vector<uint32_t> block(1 << 18);  // 1 MiB
  Md5Context md5{};
  Md5Init(md5);
  for (int i = 0; i < megabytes; ++i) {
    // mt19937 yields the same sequence for the same seed, so every run gets the same file. Hashing
    // the block in memory makes the expected MD5 independent of reading the file back.
    for (uint32_t& v : block) v = random();
    file.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    Md5Update(md5, block.data(), 1 << 20);
  }
  return Md5Hex(md5);
}

std::string Md5OfFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  Md5Context md5{};
  Md5Init(md5);
  // The last short block sets the stream's fail state but still counts through gcount. With 2.5
  // MiB the third read fails with 524288 bytes, which are hashed, and the fourth gets 0 and ends
  // the loop.
  while (file.read(block.data(), static_cast<std::streamsize>(block.size())) || file.gcount() > 0)
    Md5Update(md5, block.data(), static_cast<size_t>(file.gcount()));
  return Md5Hex(md5);
}

// Kilobytes of a process's status field ("VmRSS", "VmHWM").
int64_t StatusKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The colon is part of the match, so a field that merely begins with the same letters is not
  // taken. For "VmRSS:    1234 kB" stoll skips the blanks and stops at the unit, giving 1234. A
  // process that is gone has no file to read, and the result is -1.
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  return -1;
}

TEST_F(HttpClientProcess, HundredMegabytesFromNginxArriveByteIdentical) {
  const auto dir = testing::ScratchDir("nginx-process");
  std::filesystem::create_directories(dir / "root");
  Md5Context md5{};
  Md5Init(md5);
  {
    // The inner block closes the stream, and so flushes the file, before nginx is asked for it.
    std::ofstream file(dir / "root" / "big.bin", std::ios::binary);
    std::mt19937 random(11);
    std::vector<uint32_t> block(1 << 18);  // 1 MiB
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
  // Sends one 1 MiB slice per ClientJIT(1), so 100 calls reach kLength. Any further call returns
  // without writing, since bytes beyond Content-Length would not belong to this request.
  onWantData = [&](int32_t id) {
    if (written >= kLength) return;
    for (size_t i = 0; i < slice.size(); i += 4) {
      const uint32_t v = random();
      std::memcpy(&slice[i], &v, 4);
    }
    Md5Update(md5, slice.data(), slice.size());
    // WriteData has to accept the whole slice. A failing ASSERT leaves only this lambda, before
    // `written` moves on.
    ASSERT_EQ(client_->WriteData(id, Variant(slice)), static_cast<int32_t>(slice.size()));
    written += static_cast<int64_t>(slice.size());
  };
  keepBody = true;
  const std::string head =
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kLength);
  ASSERT_EQ(client_->ClientRequest("127.0.0.1", peer.Port(), BytesOf(head), BytesOf(""), 0, 0), 3);
  ASSERT_TRUE(WaitResponse());
  // The peer reports the length and MD5 of what it received, so a lost, repeated or reordered
  // slice changes this text.
  EXPECT_EQ(body, std::to_string(kLength) + " " + Md5Hex(md5) + " 0");
  EXPECT_EQ(seen_.events, kExchange);
}

TEST_F(HttpClientProcess, BodiesByDescriptorReachTheFileWithoutEvents) {
  const auto dir = testing::ScratchDir("descriptor-process");
  std::filesystem::create_directories(dir / "root");
  const std::string md5 = WriteRandomFile(dir / "root" / "big.bin", 100, 12);
  testing::NginxPeer nginx(dir / "nginx", dir / "root");

  // Download: every byte in the file, no ClientJIT, ClientResponse with the size.
  const int out = ::open((dir / "out.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  onConnected = [&](int32_t id) { client_->ReceiveBodyTo(id, out); };
  const std::string head = "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1";
  ASSERT_EQ(client_->ClientRequest("127.0.0.1", nginx.Port(), BytesOf(head), BytesOf(""), 0, 0), 3);
  ASSERT_TRUE(WaitResponse());
  ::close(out);
  // No jit0 in the list and no bytes counted below: the body went past the client entirely, yet
  // ClientResponse still gives its size.
  EXPECT_EQ(seen_.events, (std::vector<std::string>{"202", "jit1", "response"}));
  EXPECT_EQ(seen_.received, 0);
  EXPECT_EQ(seen_.size, 100 << 20);
  EXPECT_EQ(std::filesystem::file_size(dir / "out.bin"), uintmax_t{100} << 20);
  EXPECT_EQ(Md5OfFile(dir / "out.bin"), md5);

  // Upload from a file longer than the request: exactly Content-Length bytes go, and the
  // first bytes given with the request come before the file's.
  testing::PythonPeer peer(NETVANE_HTTP_PEER);
  const int in = ::open((dir / "root" / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  // 62914565 bytes: the 5 of "head:" plus 60 MiB of the 100 MiB file. The engine must therefore
  // stop on Content-Length and not at the end of the file.
  constexpr int64_t kLength = (60 << 20) + 5;
  // Replaces the download's hook, which would otherwise pass the closed `out`.
  onConnected = [&](int32_t id) { client_->SendBodyFrom(id, in); };
  seen_ = Seen{};
  keepBody = true;
  const std::string post =
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kLength);
  ASSERT_EQ(client_->ClientRequest("127.0.0.1", peer.Port(), BytesOf(post), BytesOf("head:"), 0, 0),
            3);
  ASSERT_TRUE(WaitResponse());
  ::close(in);
  Md5Context expected{};
  Md5Init(expected);
  Md5Update(expected, "head:", 5);
  {
    std::ifstream file(dir / "root" / "big.bin", std::ios::binary);
    std::vector<char> block(kLength - 5);
    file.read(block.data(), static_cast<std::streamsize>(block.size()));
    Md5Update(expected, block.data(), block.size());
  }
  EXPECT_EQ(body, std::to_string(kLength) + " " + Md5Hex(expected) + " 0");
  // The jit0 here is the peer's short answer, which still arrives through events because only the
  // upload used a descriptor.
  EXPECT_EQ(seen_.events, (std::vector<std::string>{"202", "jit0", "response"}));
}

TEST_F(HttpClientProcess, APipeWithASlowReaderHoldsTheServerBackNotTheEngine) {
  const auto dir = testing::ScratchDir("pipe-process");
  std::filesystem::create_directories(dir / "root");
  const std::string md5 = WriteRandomFile(dir / "root" / "big.bin", 64, 13);
  testing::NginxPeer nginx(dir / "nginx", dir / "root");
  const pid_t engine = EnginePid();
  ASSERT_GT(engine, 0);
  // The baseline is read before the request, so the later difference covers this transfer alone.
  const int64_t before = StatusKb(engine, "VmRSS");
  ASSERT_GT(before, 0);

  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  // The reader takes 64 KiB every 4 ms, about 16 MB/s, far slower than loopback.
  Md5Context md5Read{};
  Md5Init(md5Read);
  int64_t read = 0;
  // A separate thread has to drain the pipe while the main thread runs the bus loop, or the pipe
  // would fill up and the response would never end. At this pace 64 MiB takes 1024 reads of 64
  // KiB, a little over 4 s.
  std::thread reader([&] {
    std::vector<char> block(64 << 10);
    for (;;) {
      const ssize_t n = ::read(pipe[0], block.data(), block.size());
      if (n <= 0) break;
      Md5Update(md5Read, block.data(), static_cast<size_t>(n));
      read += n;
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
  });
  // The test's own write end must be closed after the hand-over. While it stayed open the reader
  // would never see end of file, and the join below would hang.
  onConnected = [&](int32_t id) {
    client_->ReceiveBodyTo(id, pipe[1]);
    ::close(pipe[1]);  // the engine has its own end now
  };
  const std::string head = "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1";
  ASSERT_EQ(client_->ClientRequest("127.0.0.1", nginx.Port(), BytesOf(head), BytesOf(""), 0, 0), 3);
  ASSERT_TRUE(WaitResponse());
  // The join also makes `read` and `md5Read` readable here, as the thread changes them without a
  // lock.
  reader.join();  // the engine closed its end before ClientResponse
  ::close(pipe[0]);
  EXPECT_EQ(read, 64 << 20);
  EXPECT_EQ(Md5Hex(md5Read), md5);
  EXPECT_EQ(seen_.events, (std::vector<std::string>{"202", "jit1", "response"}));
  // The body waited in the socket, not in the engine: its peak stayed within a few slices.
  if (const std::string why = testing::ResidentMemoryUnmeasured(); !why.empty())
    GTEST_SKIP() << why;
  // VmHWM is the peak in kB, so the limit is 8192 kB, or 8 MiB. An engine that buffered the 64 MiB
  // body would go far past it.
  EXPECT_LT(StatusKb(engine, "VmHWM") - before, 8 << 10);
}

TEST_F(HttpClientProcess, ABodySourceThatNeverSpeaksHoldsUpNeitherTheReleaseNorTheProcess) {
  // A terminal: a blocking descriptor that never becomes readable while nobody types.
  int terminal = -1;
  int typist = -1;
  // The typist's end stays open until the test is over. Closing it earlier would hang up the
  // terminal and end the silence the test depends on.
  ASSERT_EQ(::openpty(&typist, &terminal, nullptr, nullptr, nullptr), 0);
  testing::PythonPeer peer(NETVANE_HTTP_PEER);
  const pid_t engine = EnginePid();
  ASSERT_GT(engine, 0);
  bool handedOver = false;
  onConnected = [&](int32_t id) {
    client_->SendBodyFrom(id, terminal);
    handedOver = true;
  };
  const std::string post = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100";
  ASSERT_EQ(client_->ClientRequest("127.0.0.1", peer.Port(), BytesOf(post), BytesOf(""), 0, 0), 3);
  ASSERT_TRUE(bus_->RunUntil([&] { return handedOver; }, kWaitUsec));
  // A predicate that is never true makes this a 300 ms pause that still serves the bus.
  bus_->RunUntil([] { return false; }, 300'000);  // the connection waits for the terminal
  const auto released = std::chrono::steady_clock::now();
  client_->Release();
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() - released < std::chrono::seconds(10)) {
    // Signal 0 delivers nothing and only asks whether the process exists, so a failure means it
    // has ended.
    ended = ::kill(engine, 0) != 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Waiting in a blocking read, the engine ended only when somebody typed.
  EXPECT_TRUE(ended) << "the engine process still runs 10 s after its release";
  ::close(typist);
  ::close(terminal);
}

TEST_F(HttpClientProcess, APipeWhoseReaderGoesEndsItsResponseAndNothingElse) {
  const auto dir = testing::ScratchDir("gone-reader");
  std::filesystem::create_directories(dir / "root");
  WriteRandomFile(dir / "root" / "big.bin", 32, 14);
  testing::NginxPeer nginx(dir / "nginx", dir / "root");
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  onConnected = [&](int32_t id) {
    client_->ReceiveBodyTo(id, pipe[1]);
    ::close(pipe[1]);
  };
  const std::string head = "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1";
  ASSERT_EQ(client_->ClientRequest("127.0.0.1", nginx.Port(), BytesOf(head), BytesOf(""), 0, 0), 3);
  // The client's loop runs (the engine delivers ClientJIT(1) before it sends the request)
  // until the body's first bytes are in the pipe.
  pollfd ready = {pipe[0], POLLIN, 0};
  // 12000 steps of 10 ms give the same 120 s limit as kWaitUsec. Each step polls without blocking
  // and then lets the bus loop work.
  for (int step = 0; step < 12000 && ::poll(&ready, 1, 0) != 1; ++step)
    bus_->RunUntil([] { return false; }, 10'000);  // the pipe does not wake the bus
  ASSERT_EQ(::poll(&ready, 1, 0), 1);
  char block[65536];
  // One read takes at most 64 KiB of a 32 MiB body, so the engine still has plenty to write when
  // the read end closes.
  ASSERT_GT(::read(pipe[0], block, sizeof block), 0);
  ::close(pipe[0]);  // the reader goes: the engine's next write fails (EPIPE, not a signal)
  // Bytes were lost: the response is reported, as a failed one.
  ASSERT_TRUE(WaitResponse());
  EXPECT_EQ(seen_.status, 201);
  EXPECT_EQ(seen_.events, (std::vector<std::string>{"202", "jit1", "response"}));
  EXPECT_EQ(client_->LastError(1), "writing the body to its descriptor failed: Broken pipe");
  // An answer here shows that the broken pipe did not kill the engine process.
  EXPECT_EQ(client_->Version(), "1.0.0");

  // The engine goes on: the next request is served as usual.
  seen_ = Seen{};
  // The old hook would hand over pipe descriptors that are already closed.
  onConnected = nullptr;
  const std::string missing = "GET /missing HTTP/1.1\r\nHost: 127.0.0.1";
  ASSERT_EQ(client_->ClientRequest("127.0.0.1", nginx.Port(), BytesOf(missing), BytesOf(""), 0, 0),
            3);
  ASSERT_TRUE(WaitResponse());
  EXPECT_NE(seen_.head.find("HTTP/1.1 404"), std::string::npos);
}

TEST_F(HttpClientProcess, DescriptorsThatCannotServeABodyAreRefused) {
  testing::PythonPeer peer(NETVANE_HTTP_PEER);
  const auto dir = testing::ScratchDir("refused-descriptors");
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "file") << "x"; }
  const int readOnly = ::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
  // The same file opened for each direction alone, so each descriptor can be offered below for the
  // direction it does not support.
  const int writeOnly = ::open((dir / "file").c_str(), O_WRONLY | O_CLOEXEC);
  const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  ASSERT_GE(writeOnly, 0);
  ASSERT_GE(folder, 0);
  // Turns a call into a comparable string: the bus error's name, or "accepted" if nothing was
  // thrown.
  auto refusal = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const BusCallError& e) {
      return e.Name();
    }
    return std::string("accepted");
  };
  const std::string kRefused = "org.freedesktop.DBus.Error.InvalidArgs";
  // No request on any instance yet.
  EXPECT_EQ(refusal([&] { client_->ReceiveBodyTo(1, writeOnly); }), kRefused);
  EXPECT_EQ(refusal([&] { client_->SendBodyFrom(0, readOnly); }), kRefused);
  EXPECT_EQ(refusal([&] { client_->ReceiveBodyTo(101, writeOnly); }), kRefused);

  // The results are collected inside the handler because the request must be under way for these
  // calls, and compared after the response. Expecting exactly four entries also proves that the
  // hook ran once.
  std::vector<std::string> inside;
  onConnected = [&](int32_t id) {
    inside.push_back(refusal([&] { client_->ReceiveBodyTo(id, readOnly); }));
    inside.push_back(refusal([&] { client_->SendBodyFrom(id, writeOnly); }));
    inside.push_back(refusal([&] { client_->ReceiveBodyTo(id, folder); }));
    // A number that is not expected to be an open descriptor in the test process.
    inside.push_back(refusal([&] { client_->ReceiveBodyTo(id, 9999); }));
  };
  // Nothing changed: the body still arrives through ClientJIT and ReadData.
  keepBody = true;
  const std::string head = "GET /chunked/1000 HTTP/1.1\r\nHost: x";
  ASSERT_EQ(client_->ClientRequest("127.0.0.1", peer.Port(), BytesOf(head), BytesOf(""), 0, 0), 3);
  ASSERT_TRUE(WaitResponse());
  EXPECT_EQ(inside, std::vector<std::string>(4, kRefused));
  EXPECT_EQ(seen_.events, kExchange);
  EXPECT_EQ(body.size(), 3000u);
  // Once the response has ended, a descriptor comes too late.
  EXPECT_EQ(refusal([&] { client_->ReceiveBodyTo(1, writeOnly); }), kRefused);
  for (const int fd : {readOnly, writeOnly, folder}) ::close(fd);
}

TEST_F(HttpClientProcess, ARequestSentRightAfterAnsweringAResponseReusesItsConnection) {
  testing::PythonPeer peer(NETVANE_HTTP_PEER);
  keepBody = true;
  const std::string head = "GET /count HTTP/1.1\r\nHost: 127.0.0.1";
  const auto& methods = interfaces::Linkvane1().methods;
  const size_t clientRequest = static_cast<size_t>(
      std::find_if(methods.begin(), methods.end(),
                   [](const BusMethodSpec& m) { return m.name == "ClientRequest"; }) -
      methods.begin());
  // Over the object's peer connection (a companion of the engine's bus connection), then
  // through the bus daemon.
  for (const bool overPeer : {true, false}) {
    SCOPED_TRACE(overPeer ? "peer connection" : "bus daemon");
    if (!overPeer) NewClient(false);
    const pid_t engine = EnginePid();
    ASSERT_GT(engine, 0);
    std::vector<int32_t> connected;
    onConnected = [&](int32_t id) { connected.push_back(id); };
    body.clear();
    // The last argument asks for the connection to be kept alive.
    ASSERT_EQ(client_->ClientRequest("127.0.0.1", peer.Port(), BytesOf(head), BytesOf(""), 0, 1),
              3);

    // The engine waits for this handler's answer; stopped meanwhile, it finds the answer
    // and the next request, sent right after it, both waiting when it runs on.
    bool stopped = false;
    onResponse = [&](int32_t) { stopped = ::kill(engine, SIGSTOP) == 0; };
    struct Resume {
      pid_t pid;
      const bool& stopped;
      ~Resume() {
        if (stopped) ::kill(pid, SIGCONT);
      }
    } resume{engine, stopped};
    ASSERT_TRUE(WaitResponse());
    onResponse = nullptr;
    ASSERT_TRUE(stopped);
    const std::string first = body;
    EXPECT_EQ(first.rfind("connection ", 0), 0U) << first;

    std::optional<BusReply> queued;
    client_->CallAsync(interfaces::Linkvane1(), clientRequest,
                       {Variant(std::string("127.0.0.1")), Variant(int32_t{peer.Port()}),
                        BytesOf(head), BytesOf(""), Variant(int32_t{0}), Variant(int32_t{1})},
                       [&](BusReply reply) { queued = std::move(reply); });
    const auto& sent = client_->PeerConnection() ? client_->PeerConnection() : bus_;
    sd_bus_flush(sent->Raw());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(engine, SIGCONT);
    stopped = false;

    seen_ = Seen{};
    body.clear();
    ASSERT_TRUE(WaitResponse());
    ASSERT_TRUE(queued.has_value());
    ASSERT_TRUE(queued->ok) << queued->errorName;
    EXPECT_EQ(queued->values.at(0).AsInt32(), 3);
    // The kept-alive instance was idle by the time the request was served: the same
    // instance, on the same connection.
    EXPECT_EQ(connected, (std::vector<int32_t>{1, 1}));
    EXPECT_EQ(body, first);
  }
}

TEST_F(HttpClientProcess, RefusalsFailedConnectsAndIdsWithoutConnection) {
  // A refused connect: 203 and nothing more.
  const std::string head = "GET / HTTP/1.1\r\nHost: x";
  ASSERT_EQ(
      client_->ClientRequest("127.0.0.1", testing::FreePort(), BytesOf(head), BytesOf(""), 0, 0),
      3);
  ASSERT_TRUE(bus_->RunUntil([this] { return !seen_.events.empty(); }, kWaitUsec));
  bus_->RunUntil([] { return false; }, 500'000);
  EXPECT_EQ(seen_.events, std::vector<std::string>{"203"});

  // No byte array: refused without an event.
  EXPECT_EQ(client_->ClientRequest("127.0.0.1", 80, Variant(int32_t{1}), BytesOf(""), 0, 0), 0);

  for (const int32_t id : {-5, 2, 100, 101, 100000}) {
    const ReadDataResult read = client_->ReadData(id, 100);
    EXPECT_EQ(read.retCount, 0) << id;
    ASSERT_TRUE(read.retData.IsByteArray()) << id;
    EXPECT_TRUE(read.retData.AsBytes().empty()) << id;
    EXPECT_EQ(client_->WriteData(id, BytesOf("abc")), 0) << id;
    if (id > 0) {
      EXPECT_EQ(client_->ReadHeader(id), "") << id;
    }
  }
  EXPECT_EQ(client_->WriteData(1, Variant(std::string("abc"))), 0);

  // After ServerStop every request is refused with InstStatus(0, 100).
  client_->ServerStop();
  EXPECT_EQ(client_->ClientRequest("127.0.0.1", 80, BytesOf(head), BytesOf(""), 0, 0), 0);
  ASSERT_TRUE(bus_->RunUntil([this] { return !seen_.refusals.empty(); }, kWaitUsec));
  EXPECT_EQ(seen_.refusals, std::vector<int32_t>{0});
}

}  // namespace
}  // namespace netvane
