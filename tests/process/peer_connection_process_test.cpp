// An engine object's private peer connection as its client meets it in another process:
// calls and a download's events over it (C++ client library and Qt adapter), refused to
// anyone but the creator's process, ended with the object without waiting for a peer
// that stopped reading.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "bus/bus_object.h"
#include "client/linkvane_client.h"
#include "client/qt/qlinkvane.h"
#include "codec/hex_text.h"
#include "codec/md5.h"
#include "interfaces/interfaces.h"
#include "tests/http/http_peers.h"
#include "tests/support/bytes.h"
#include "tests/support/eventually.h"
#include "tests/support/netvane_program.h"
#include "tests/support/qt_application.h"

namespace netvane {
namespace {

using namespace std::chrono_literals;
namespace ifc = interfaces;
using testing::BytesOf;
using testing::Eventually;
using testing::ProcessGone;
// Timeouts given to the bus classes count microseconds, so 5 * kSecond is 5'000'000; the Qt timers
// further down take milliseconds instead.
constexpr uint64_t kSecond = 1'000'000;

BusArg In(const char* name, const char* sig) {
  return {name, sig, BusDirection::In};
}

// The helpers are static and take the connection to use, so one test can act as several clients at
// once: each OpenSession stands for another client, and a connection from OpenPeer reaches an
// object without the daemon.
class PeerConnectionProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(testing::RegisterNetvane(NETVANE_PROGRAM)); }

  // The object lives no longer than the connection that created it, so `bus` must stay open while
  // a test needs the object. A failed call is recorded without stopping the test, and an empty
  // reference comes back.
  static ObjectRef Create(BusConnection& bus) {
    const BusReply reply = bus.Call(
        {ifc::kLinkvaneBusName, ifc::kLinkvaneFactoryPath, ifc::kClassFactory1, "CreateInstance"},
        "", {});
    EXPECT_TRUE(reply.ok) << reply.errorName << ": " << reply.errorMessage;
    return reply.ok && reply.values.size() == 1 && reply.values[0].IsObject()
               ? reply.values[0].AsObject()
               : ObjectRef{};
  }

  // Peer1.Connect: the descriptor, or -1 with the error's name in `error`.
  static int Connect(BusConnection& bus, const ObjectRef& object, std::string* error = nullptr) {
    // The caller must dispose of the descriptor: the tests either hand it to OpenPeer or close it.
    const BusReply reply = bus.Call({object.busName, object.path, ifc::kPeer1, "Connect"}, "", {});
    if (error) *error = reply.errorName;
    return reply.ok && reply.values.size() == 1 ? adaptor::ReplyDescriptor(reply.values[0]) : -1;
  }

  // No daemon routes messages on a peer connection, so the destination is empty and the path alone
  // finds the object. A failure comes back as the error's name in parentheses, which cannot equal
  // a version and shows up in the failed comparison.
  static std::string Version(BusConnection& peer, const ObjectRef& object) {
    const BusReply reply =
        peer.Call({"", object.path, ifc::kLinkvane1, "Version"}, "", {}, 5 * kSecond);
    return reply.ok && reply.values.size() == 1 && reply.values[0].IsString()
               ? reply.values[0].AsString()
               : "(" + reply.errorName + ")";
  }

  // Gives -1 when the name has no owner or the lookup fails. The unref runs in either case, since
  // sd-bus accepts null there.
  static pid_t Pid(BusConnection& bus, const std::string& name) {
    sd_bus_creds* creds = nullptr;
    pid_t pid = -1;
    if (sd_bus_get_name_creds(bus.Raw(), name.c_str(), SD_BUS_CREDS_PID, &creds) >= 0)
      sd_bus_creds_get_pid(creds, &pid);
    sd_bus_creds_unref(creds);
    return pid;
  }
};

// Which connection delivered what: the one whose handler is running.
struct Arrivals {
  int overPeer = 0;
  int overBus = 0;
  // sd-bus has a current message only while it dispatches one, so this must be called from inside
  // a handler; elsewhere neither count moves. `peer` is null in the pass that uses the daemon.
  void Note(const std::shared_ptr<BusConnection>& peer, const std::shared_ptr<BusConnection>& bus) {
    if (peer && sd_bus_get_current_message(peer->Raw()) != nullptr) ++overPeer;
    if (sd_bus_get_current_message(bus->Raw()) != nullptr) ++overBus;
  }
};

TEST_F(PeerConnectionProcess, ADownloadsEventsAndReadDataGoOverThePeerConnectionUnlessTurnedOff) {
  const auto dir = testing::ScratchDir("peer-download");
  std::filesystem::create_directories(dir / "root");
  // 8 << 20 is 8'388'608 bytes, eight times the 1 MiB asked for in each ReadData, so the body
  // cannot fit in one such read. The fixed seed below gives the same bytes on every run.
  constexpr int kSize = 8 << 20;
  Md5Context expected{};
  Md5Init(expected);
  {
    std::ofstream file(dir / "root" / "file.bin", std::ios::binary);
    std::mt19937 random(3);
    std::vector<uint32_t> block(kSize / 4);
    for (uint32_t& v : block) v = random();
    file.write(reinterpret_cast<const char*>(block.data()), kSize);
    Md5Update(expected, block.data(), kSize);
  }
  uint8_t digest[16];
  Md5Final(digest, expected);
  // Kept as text because `digest` is used again for the received bytes in each pass.
  const std::string wanted = HexText(digest, 16);
  testing::NginxPeer nginx(dir / "nginx", dir / "root");

  for (const bool usePeer : {true, false}) {
    SCOPED_TRACE(usePeer ? "peer connection" : "bus daemon");
    auto bus = BusConnection::OpenSession();
    LinkvaneClient client(bus);
    // Chosen before Create, because the check right after it expects the connection to be there,
    // or to be null, already.
    client.SetPeerConnection(usePeer);
    client.Create();
    const std::shared_ptr<BusConnection> peer = client.PeerConnection();
    ASSERT_EQ(peer != nullptr, usePeer);
    EXPECT_EQ(client.Version(), "1.0.0");

    // A direct callback object next to the sink, named over the same connection.
    Arrivals events, direct;
    BusInterface directInterface{"org.netvane.test.Direct1", {}};
    directInterface.methods.push_back(
        {{"Direct_ClientResponse",
          {In("id", "i"), In("head", "v"), In("size", "i"), In("status", "i")}},
         [&](BusCall&) { direct.Note(peer, bus); }});
    BusObject directObject({directInterface});
    // Exported before the engine is told of it, so that the first callback finds the object. The
    // empty bus name in the reference means the connection it is sent over.
    directObject.Export(peer ? peer : bus, "/test/direct");
    client.SetDirectCallBack(ObjectRef{"", "/test/direct", nullptr});

    Md5Context md5{};
    Md5Init(md5);
    int64_t received = 0;
    bool responded = false;
    LinkvaneEvents handlers;
    handlers.InstStatus = [&](int32_t, int32_t) { events.Note(peer, bus); };
    // Events with another mode are counted but read nothing. Hashing each slice as it is read
    // makes the final digest depend on the order of the slices as well as on their content.
    handlers.ClientJIT = [&](int32_t id, int32_t mode) {
      events.Note(peer, bus);
      if (mode != 0) return;
      const ReadDataResult got = client.ReadData(id, 1 << 20);
      if (!got.retData.IsByteArray()) return;
      const Bytes& bytes = got.retData.AsBytes();
      Md5Update(md5, bytes.data(), bytes.size());
      received += static_cast<int64_t>(bytes.size());
    };
    handlers.ClientResponse = [&](int32_t, const Variant&, int32_t, int32_t) {
      events.Note(peer, bus);
      responded = true;
    };
    client.SetEvents(handlers);
    const std::string head = "GET /file.bin HTTP/1.1\r\nHost: 127.0.0.1";
    ASSERT_EQ(client.ClientRequest("127.0.0.1", nginx.Port(), BytesOf(head), BytesOf(""), 0, 0), 3);
    // The client runs its bus connection's loop only; the peer connection is served with it.
    ASSERT_TRUE(bus->RunUntil([&] { return responded && direct.overPeer + direct.overBus > 0; },
                              60 * kSecond));
    EXPECT_EQ(received, kSize);
    Md5Final(digest, md5);
    EXPECT_EQ(HexText(digest, 16), wanted);
    // Makes the zero checked next meaningful: events did arrive, so none on the unused connection
    // means they all took the chosen one.
    EXPECT_GT(events.overPeer + events.overBus, 3);
    EXPECT_EQ(usePeer ? events.overBus : events.overPeer, 0);
    EXPECT_EQ(usePeer ? direct.overPeer : direct.overBus, 1);
    client.Release();
  }
}

TEST_F(PeerConnectionProcess, QtAdapterServesThePeerConnectionFromTheQtLoop) {
  testing::EnsureQtApplication();
  QLinkvane engine;
  engine.create();
  ASSERT_NE(engine.client().PeerConnection(), nullptr);
  std::vector<int> statuses;
  QObject::connect(&engine, &QLinkvane::instStatus,
                   [&](int, int status) { statuses.push_back(status); });
  // A refused connect: its InstStatus arrives later, over the peer connection, while only
  // the Qt loop runs.
  const std::string head = "GET / HTTP/1.1\r\nHost: x";
  ASSERT_EQ(engine.client().ClientRequest("127.0.0.1", testing::FreePort(), BytesOf(head),
                                          BytesOf(""), 0, 0),
            3);
  QEventLoop loop;
  QTimer poll, limit;
  // Polling ends the loop within about 5 ms of the first status. If none comes, the 10 s limit
  // ends it and the comparison below fails on an empty list instead of hanging.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (!statuses.empty()) loop.quit();
  });
  QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
  poll.start(5);
  limit.start(10'000);
  loop.exec();
  EXPECT_EQ(statuses, std::vector<int>{203});
  engine.client().Release();
}

TEST_F(PeerConnectionProcess, OnlyTheCreatorsProcessGetsAndUsesAPeerConnection) {
  auto creator = BusConnection::OpenSession();
  const ObjectRef object = Create(*creator);
  ASSERT_FALSE(object.IsNone());

  // Another client may not ask for one.
  auto other = BusConnection::OpenSession();
  std::string error;
  EXPECT_EQ(Connect(*other, object, &error), -1);
  EXPECT_EQ(error, "org.freedesktop.DBus.Error.AccessDenied");

  // The creator's end used from another process (as if handed on) is not served...
  const int handedOn = Connect(*creator, object);
  ASSERT_GE(handedOn, 0);
  // The child inherits the open descriptor, so the engine sees the same socket used by a process
  // with another pid.
  const pid_t child = fork();
  if (child == 0) {
    bool served = false;
    // An exception must not escape in the child, or it would carry on into the test runner's copy
    // there. _exit likewise skips the exit handlers and buffered output copied from the parent.
    try {
      served = Version(*BusConnection::OpenPeer(handedOn), object) == "1.0.0";
    } catch (...) {
    }
    _exit(served ? 1 : 0);
  }
  close(handedOn);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Requiring a normal exit keeps a crashed child from passing as one that was refused.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "served another process";

  // ...while the creator's own process is, and the object lives on.
  const int own = Connect(*creator, object);
  ASSERT_GE(own, 0);
  EXPECT_EQ(Version(*BusConnection::OpenPeer(own), object), "1.0.0");
  EXPECT_TRUE(creator->Call({object.busName, object.path, ifc::kObject1, "Release"}, "", {}).ok);
}

TEST_F(PeerConnectionProcess, ThePeerConnectionEndsWithTheObject) {
  for (const bool release : {true, false}) {
    SCOPED_TRACE(release ? "Release" : "creator left the bus");
    auto creator = BusConnection::OpenSession();
    const ObjectRef object = Create(*creator);
    const int fd = Connect(*creator, object);
    ASSERT_GE(fd, 0);
    auto peer = BusConnection::OpenPeer(fd);
    // Proves that the connection was served first, so the closing seen later comes from the
    // object's end and not from a connection that never worked.
    ASSERT_EQ(Version(*peer, object), "1.0.0");
    if (release) {
      ASSERT_TRUE(
          creator->Call({object.busName, object.path, ifc::kObject1, "Release"}, "", {}).ok);
    } else {
      creator.reset();
    }
    // Running the peer's own loop is what lets it notice that the other end has closed.
    EXPECT_TRUE(peer->RunUntil([&] { return !peer->IsOpen(); }, 10 * kSecond));
  }
}

TEST_F(PeerConnectionProcess, AnEndingObjectDoesNotWaitForAPeerThatStoppedReading) {
  auto creator = BusConnection::OpenSession();
  const ObjectRef object = Create(*creator);
  // Looked up while the engine still owns its name; after Release there may be no owner left to
  // ask about.
  const pid_t engine = Pid(*creator, object.busName);
  ASSERT_GT(engine, 0);
  const int fd = Connect(*creator, object);
  ASSERT_GE(fd, 0);
  auto peer = BusConnection::OpenPeer(fd);
  BusObject sink({BindInterface(ifc::LinkvaneEvents1(), {})});
  // `peer` has to stay open to the end of the test: closing it would give the engine a hang-up
  // instead of a silent reader.
  sink.Export(peer, "/test/sink");
  ASSERT_TRUE(peer->Call({"", object.path, ifc::kConnectionPoint1, "Advise"}, "o",
                         {ObjectRef{"", "/test/sink", nullptr}}, 5 * kSecond)
                  .ok);

  // From here on the client never reads its peer connection: the event waits there.
  bool raised = false;
  ASSERT_TRUE(creator->CallAsync(
      {object.busName, object.path, ifc::kLinkvane1, "RaiseServerCallBack"}, "iiv",
      {int32_t{1}, int32_t{2}, BytesOf("x")}, [&](bool, VariantList) { raised = true; }));
  // Only the creator's loop runs here, so the sink's event stays unread. Any answer, even an
  // error, sets `raised`; waiting for it puts the raise before the Release.
  ASSERT_TRUE(creator->RunUntil([&] { return raised; }, 10 * kSecond));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(creator->Call({object.busName, object.path, ifc::kObject1, "Release"}, "", {}).ok);
  // Far less than the 25 s the engine would give the sink's answer.
  EXPECT_TRUE(Eventually([&] { return ProcessGone(engine); }, 10s))
      << "the engine still runs "
      << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
             .count()
      << " s after Release";
}

}  // namespace
}  // namespace netvane
