// BusObject and BusConnection on the real session bus: calls by name, out values,
// errors, access, deferred replies, nested calls, peer watches and a second connection.
#include "bus/bus_object.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <systemd/sd-id128.h>

#include <atomic>
#include <memory>

#include "interfaces/interfaces.h"
#include "tests/bus/bus_loop_thread.h"

namespace netvane {
namespace {

using testing::BusLoopThread;
using testing::Eventually;

constexpr char kPath[] = "/org/netvane/Linkvane/1";
constexpr char kTestInterface[] = "org.netvane.test.Calls1";
// Timeouts given to Call() and RunUntil() are in microseconds, so kSecond / 10 is a wait of 100
// ms.
constexpr uint64_t kSecond = 1'000'000;

BusArg In(const char* name, const char* sig) {
  return {name, sig, BusDirection::In};
}
BusArg Out(const char* name, const char* sig) {
  return {name, sig, BusDirection::Out};
}

// The engine interface with a few methods bound the way the engine binds them: a
// late-bound call over all arguments in declared order, by-reference outs included.
BusInterface PartialEngine() {
  // Methods of the interface without a handler here stay declared but unbound, which the error
  // tests use: ServerStop is known yet answered with NotSupported.
  return BindInterface(
      interfaces::Linkvane1(),
      {{"ReadData",
        [](BusCall& call) {
          // The list has a slot for every declared argument, outs included. For the call (7, 3),
          // args[0] is 7 and args[2] is 3; slots 1 and 3 receive the data and the count, and
          // OutValuesFromDeclared picks those two for the reply.
          VariantList args = ToDeclaredOrder(call.Method(), call.In());
          // ReadData(inInstID, retData, inMaxBytes, retCount)
          Bytes data(static_cast<size_t>(args[2].AsInt32()),
                     static_cast<uint8_t>(args[0].AsInt32()));
          // The count is taken before data is moved into its slot; read afterwards, the size would
          // no longer be that of the bytes returned.
          args[3] = static_cast<int32_t>(data.size());
          args[1] = std::move(data);
          call.SetOut(OutValuesFromDeclared(call.Method(), args));
        }},
       {"CrackUrl",
        [](BusCall& call) {
          // The values are fixed whatever URL comes in, so a caller learns about the order and
          // kinds of eight outs, not about URL parsing.
          call.SetOut({"http", "host", "/p", "?q", "u", "pw", int32_t{8080}, int32_t{-1}});
        }},
       {"Version", [](BusCall& call) { call.Out()[0] = "1.0.0"; }},
       {"BusyCount", [](BusCall& call) { throw std::runtime_error("engine fault"); }},
       {"UserName", [](BusCall& call) { call.Out()[0] = int32_t{5}; }},  // wrong kind
       {"HostName",
        [](BusCall& call) { call.ReplyError("org.netvane.Error.Test", "asked to fail"); }}});
}

// Serves objects from a loop thread with its own connection while the test thread acts as the
// client. The two threads let a blocking client call be answered, and require everything on the
// server side to go through server_.Run().
class BusObjects : public ::testing::Test {
 protected:
  void SetUp() override { serverName_ = server_.UniqueName(); }
  void TearDown() override {
    // The objects belong to the loop thread's connection, so they are destroyed there. Left to the
    // fixture's destructor, they would go on the test thread while the loop is still running.
    server_.Run([this](BusConnection&) { objects_.clear(); });
  }
  void Export(std::vector<BusInterface> interfaces, const std::string& path,
              BusObject::AccessCheck check = nullptr) {
    // Run() returns only after the lambda has finished, so capturing the parameters by reference
    // is fine and the object is on the bus before the test makes its first call.
    server_.Run([&](BusConnection&) {
      auto object = std::make_unique<BusObject>(std::move(interfaces));
      if (check) object->SetAccessCheck(check);
      object->Export(server_.Connection(), path);
      objects_.push_back(std::move(object));
    });
  }
  BusReply CallEngine(BusConnection& from, const char* member, const char* signature,
                      const VariantList& args, const char* iface = interfaces::kLinkvane1) {
    // Calls go to the unique name of the server connection, so no well-known bus name has to be
    // claimed. An empty iface sends the call without an interface.
    return from.Call({serverName_, kPath, iface, member}, signature, args);
  }

  BusLoopThread server_;
  std::string serverName_;
  std::vector<std::unique_ptr<BusObject>> objects_;  // loop thread only
  // Driven by the test thread alone, this connection handles incoming traffic only while a test is
  // inside Call(), RunUntil() or Eventually().
  std::shared_ptr<BusConnection> client_ = BusConnection::OpenSession();
};

TEST_F(BusObjects, AnswersCallsByNameWithOutValuesInOrder) {
  Export({PartialEngine()}, kPath);

  const BusReply read = CallEngine(*client_, "ReadData", "ii", {int32_t{7}, int32_t{3}});
  ASSERT_TRUE(read.ok) << read.errorName << ": " << read.errorMessage;
  EXPECT_EQ(read.values, (VariantList{Bytes{7, 7, 7}, int32_t{3}}));

  const BusReply crack = CallEngine(*client_, "CrackUrl", "s", {"http://u:pw@host:8080/p?q"});
  ASSERT_TRUE(crack.ok);
  EXPECT_EQ(crack.values,
            (VariantList{"http", "host", "/p", "?q", "u", "pw", int32_t{8080}, int32_t{-1}}));

  // Without an interface the member is found by name (the direct callback convention).
  const BusReply bare = CallEngine(*client_, "Version", "", {}, "");
  ASSERT_TRUE(bare.ok) << bare.errorName;
  EXPECT_EQ(bare.values, (VariantList{"1.0.0"}));

  // An out value the handler left alone goes out as its type's zero value.
  const BusReply zero = CallEngine(*client_, "ReadData", "ii", {int32_t{1}, int32_t{0}});
  EXPECT_EQ(zero.values, (VariantList{Bytes{}, int32_t{0}}));
}

TEST_F(BusObjects, FailedCallsAreDistinctFromResults) {
  Export({PartialEngine()}, kPath);
  struct Case {
    const char* member;
    const char* signature;
    VariantList args;
    const char* interface;
    const char* error;
  };
  // The rows cover an unknown name, a wrong signature, a declared method without a handler, a
  // handler that throws, one that stores a number where a string is declared, and one that sends
  // its own error. The first two are repeated without an interface and must give the same error
  // either way.
  const std::vector<Case> cases = {
      {"NoSuchMethod", "", {}, interfaces::kLinkvane1, "org.freedesktop.DBus.Error.UnknownMethod"},
      {"NoSuchMethod", "", {}, "", "org.freedesktop.DBus.Error.UnknownMethod"},
      {"ReadData", "s", {"x"}, interfaces::kLinkvane1, "org.freedesktop.DBus.Error.InvalidArgs"},
      {"ReadData", "s", {"x"}, "", "org.freedesktop.DBus.Error.InvalidArgs"},
      {"ServerStop", "", {}, interfaces::kLinkvane1, "org.freedesktop.DBus.Error.NotSupported"},
      {"BusyCount", "", {}, interfaces::kLinkvane1, "org.freedesktop.DBus.Error.Failed"},
      {"UserName", "", {}, interfaces::kLinkvane1, "org.freedesktop.DBus.Error.Failed"},
      {"HostName", "", {}, interfaces::kLinkvane1, "org.netvane.Error.Test"},
  };
  for (const Case& c : cases) {
    const BusReply r = CallEngine(*client_, c.member, c.signature, c.args, c.interface);
    EXPECT_FALSE(r.ok) << c.member;
    EXPECT_EQ(r.errorName, c.error) << c.member << " via '" << c.interface << "'";
  }
  // A handler for an undeclared method is refused when the interface is bound, so a misspelled
  // name shows up at once rather than as a failed call later.
  EXPECT_THROW(BindInterface(interfaces::Linkvane1(), {{"NoSuchMethod", [](BusCall&) {}}}),
               std::invalid_argument);
}

TEST_F(BusObjects, OnlyTheAllowedSenderIsAnswered) {
  const std::string creator = client_->UniqueName();
  // The name is captured by value because the check lives as long as the object, which TearDown
  // destroys after this test's locals are gone.
  Export({PartialEngine()}, kPath, [creator](const std::string& s) { return s == creator; });
  // A second connection in the same process still gets a unique name of its own, which is enough
  // to make it a different sender.
  auto stranger = BusConnection::OpenSession();

  EXPECT_TRUE(CallEngine(*client_, "Version", "", {}).ok);
  const BusReply denied = CallEngine(*stranger, "Version", "", {});
  EXPECT_FALSE(denied.ok);
  EXPECT_EQ(denied.errorName, "org.freedesktop.DBus.Error.AccessDenied");
  // The lookup by member name alone must pass the same access check, or leaving out the interface
  // would be a way around it.
  const BusReply bare = CallEngine(*stranger, "Version", "", {}, "");
  EXPECT_EQ(bare.errorName, "org.freedesktop.DBus.Error.AccessDenied");
}

TEST_F(BusObjects, DeferredReplyIsSentLaterEvenAfterTheObjectEndedOrFailsWhenDropped) {
  std::shared_ptr<BusPendingReply> pending;  // loop thread only
  // Atomic because the handler counts on the loop thread while the test thread polls the value.
  std::atomic<int> calls{0};
  BusInterface iface{kTestInterface, {}};
  iface.methods.push_back({{"Later", {In("n", "i"), Out("n", "i")}}, [&](BusCall& call) {
                             // Defer() lets the handler return without answering. The pending
                             // reply is stored before the count goes up, so a test thread that
                             // sees the new count knows pending is set.
                             pending = call.Defer();
                             ++calls;
                           }});
  Export({iface}, "/later");

  std::optional<BusReply> reply;
  // The call is asynchronous because this same thread must later trigger the answer; a blocking
  // Call() would never get that far.
  ASSERT_TRUE(client_->CallAsyncDetailed({serverName_, "/later", kTestInterface, "Later"}, "i",
                                         {int32_t{1}}, [&](BusReply r) { reply = std::move(r); }));
  // The count changes on another thread without any message to this client, so Eventually() is
  // used for its recheck every 10 ms.
  ASSERT_TRUE(Eventually(*client_, [&] { return calls == 1; }));
  // Nothing may arrive while the pending reply is merely held: returning from the handler must not
  // send an automatic answer.
  EXPECT_FALSE(client_->RunUntil([&] { return reply.has_value(); }, kSecond / 10));
  server_.Run([&](BusConnection&) { pending->Reply({int32_t{42}}); });
  ASSERT_TRUE(client_->RunUntil([&] { return reply.has_value(); }, 5 * kSecond));
  EXPECT_TRUE(reply->ok);
  EXPECT_EQ(reply->values, (VariantList{int32_t{42}}));

  reply.reset();
  ASSERT_TRUE(client_->CallAsyncDetailed({serverName_, "/later", kTestInterface, "Later"}, "i",
                                         {int32_t{2}}, [&](BusReply r) { reply = std::move(r); }));
  ASSERT_TRUE(Eventually(*client_, [&] { return calls == 2; }));
  // Dropping the pending reply unanswered must itself send an error, so the caller is not left
  // waiting for its timeout.
  server_.Run([&](BusConnection&) { pending.reset(); });
  ASSERT_TRUE(client_->RunUntil([&] { return reply.has_value(); }, 5 * kSecond));
  EXPECT_EQ(reply->errorName, "org.freedesktop.DBus.Error.Failed");

  // The object ends before it answers (a Release that arrived meanwhile): the answer
  // still goes out, checked against the method's signature as usual.
  reply.reset();
  ASSERT_TRUE(client_->CallAsyncDetailed({serverName_, "/later", kTestInterface, "Later"}, "i",
                                         {int32_t{3}}, [&](BusReply r) { reply = std::move(r); }));
  ASSERT_TRUE(Eventually(*client_, [&] { return calls == 3; }));
  server_.Run([&](BusConnection&) {
    objects_.clear();
    // Strings of 40 characters are too long for the usual in-place buffer, so each one allocates.
    // That makes it likely that a reply still reading the destroyed object would find overwritten
    // memory.
    std::vector<std::string> reuse(64, std::string(40, 'x'));  // reuse the freed memory
    pending->Reply({int32_t{43}});
  });
  ASSERT_TRUE(client_->RunUntil([&] { return reply.has_value(); }, 5 * kSecond));
  EXPECT_TRUE(reply->ok) << reply->errorName << ": " << reply->errorMessage;
  EXPECT_EQ(reply->values, (VariantList{int32_t{43}}));
}

// A client blocked in a call at its top level still serves calls made to it meanwhile,
// as when an engine method fires an event back to the calling client before replying.
TEST_F(BusObjects, TopLevelCallServesIncomingCallsWhileWaiting) {
  BusInterface server{kTestInterface, {}};
  server.methods.push_back(
      {{"CallMeBack", {In("path", "o"), Out("answer", "i")}}, [](BusCall& call) {
         // The answer has to be deferred: the reply to Back is processed by this same loop thread,
         // which is free only once the handler returns. The callback's copy of pending keeps the
         // reply alive until then.
         auto pending = call.Defer();
         const ObjectRef back = call.In()[0].AsObject();
         call.Connection()->CallAsync({back.busName, back.path, kTestInterface, "Back"}, "", {},
                                      [pending](bool ok, VariantList reply) {
                                        // A failed callback is turned into -1, so the client still
                                        // gets an answer and the test can tell it from the
                                        // expected 99.
                                        pending->Reply({ok ? reply.at(0) : Variant(int32_t{-1})});
                                      });
       }});
  Export({server}, "/server");

  BusInterface back{kTestInterface, {}};
  back.methods.push_back(
      {{"Back", {Out("answer", "i")}}, [](BusCall& call) { call.Out()[0] = int32_t{99}; }});
  BusObject callback({back});
  // The callback object sits on the client's own connection, so it can be reached only while the
  // Call() below is processing that connection.
  callback.Export(client_, "/back");

  // The client waits for CallMeBack, whose answer waits for Back, which only the waiting client
  // can serve; if Call() ignored incoming calls, this would run into its 5 second timeout. An "o"
  // argument carries just a path, so the server depends on the received reference naming the
  // caller as its bus.
  const BusReply r = client_->Call({serverName_, "/server", kTestInterface, "CallMeBack"}, "o",
                                   {ObjectRef{"", "/back", nullptr}}, 5 * kSecond);
  ASSERT_TRUE(r.ok) << r.errorName << ": " << r.errorMessage;
  EXPECT_EQ(r.values, (VariantList{int32_t{99}}));
}

TEST_F(BusObjects, DestroyingAnObjectInsideItsOwnHandlerIsSafe) {
  BusInterface iface{kTestInterface, {}};
  iface.methods.push_back({{"Release", {Out("n", "i")}}, [this](BusCall& call) {
                             objects_.clear();  // the object ends while answering
                             // The out value is stored after the object is gone, so the call must
                             // own what it needs to send the reply without the object.
                             call.Out()[0] = int32_t{1};
                           }});
  Export({iface}, "/release");
  const BusTarget target{serverName_, "/release", kTestInterface, "Release"};
  const BusReply first = client_->Call(target, "", {});
  ASSERT_TRUE(first.ok) << first.errorName;
  EXPECT_EQ(first.values, (VariantList{int32_t{1}}));
  EXPECT_FALSE(client_->Call(target, "", {}).ok);  // gone from the bus now
}

TEST_F(BusObjects, PeerWatchReportsAPeerThatLeaves) {
  auto peer = BusConnection::OpenSession();
  const std::string peerName = peer->UniqueName();
  std::atomic<int> leftCount{0}, alreadyGoneCount{0};
  server_.Run([&](BusConnection& c) {
    // Static so that the watches outlive this lambda; as locals they would end when it returns,
    // and their reports with them.
    static PeerWatch watch, gone;  // ended below, on this thread
    watch = c.WatchPeer(peerName, [&] { ++leftCount; });
    // This name stands for a peer that left before the watch began. No departure will be announced
    // for it, so the watch has to find out by itself that the peer is absent.
    gone = c.WatchPeer(":1.999999", [&] { ++alreadyGoneCount; });
  });
  peer.reset();  // leaves the bus
  // Waits at most 500 times 10 ms, about 5 seconds, and stops as soon as both reports are in.
  for (int i = 0; i < 500 && (leftCount == 0 || alreadyGoneCount == 0); ++i) usleep(10'000);
  EXPECT_EQ(leftCount, 1);
  EXPECT_EQ(alreadyGoneCount, 1);
  server_.Run([&](BusConnection& c) {
    PeerWatch ended = c.WatchPeer(":1.999998", [&] { ++alreadyGoneCount; });
    // The watch is replaced within the same task, before the loop gets to process the bus again,
    // so a report already on its way must be dropped too.
    ended = PeerWatch();  // ending a watch ends its reports
  });
  // Gives an unwanted report 100 ms to arrive; the count must stay at the 1 left by the earlier
  // watch.
  usleep(100'000);
  EXPECT_EQ(alreadyGoneCount, 1);
}

// One object served on the session bus and on a private peer-to-peer connection.
TEST_F(BusObjects, ServesOneObjectOnTwoConnections) {
  int pair[2];
  // The two ends of the socket pair form a link without a bus daemon: pair[0] becomes the serving
  // side and pair[1] the client.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
  std::shared_ptr<BusConnection> p2pServer;
  BusInterface iface{kTestInterface, {}};
  iface.methods.push_back(
      {{"Who", {Out("sender", "s"), Out("private", "b")}}, [&p2pServer](BusCall& call) {
         call.SetOut({call.Sender(), call.Connection() == p2pServer});
       }});
  server_.Run([&](BusConnection& c) {
    sd_bus* raw = nullptr;
    sd_id128_t id;
    ASSERT_GE(sd_bus_new(&raw), 0);
    ASSERT_GE(sd_id128_randomize(&id), 0);
    ASSERT_GE(sd_bus_set_fd(raw, pair[0], pair[0]), 0);
    // One side of a direct link must take the server role, with an id of its own, and this has to
    // be set before the connection is started.
    ASSERT_GE(sd_bus_set_server(raw, 1, id), 0);
    ASSERT_GE(sd_bus_start(raw), 0);
    p2pServer = BusConnection::Adopt(raw);
    // The loop polls only the connections it knows of; without this, calls on the private link
    // would stay unread.
    server_.AddConnection(p2pServer);
    auto object = std::make_unique<BusObject>(std::vector<BusInterface>{iface});
    object->Export(server_.Connection(), "/who");
    object->Export(p2pServer, "/who");
    objects_.push_back(std::move(object));
  });
  sd_bus* raw = nullptr;
  ASSERT_GE(sd_bus_new(&raw), 0);
  ASSERT_GE(sd_bus_set_fd(raw, pair[1], pair[1]), 0);
  ASSERT_GE(sd_bus_start(raw), 0);
  auto p2pClient = BusConnection::Adopt(raw);

  const BusReply viaBus = client_->Call({serverName_, "/who", kTestInterface, "Who"}, "", {});
  ASSERT_TRUE(viaBus.ok) << viaBus.errorName;
  // The daemon stamps each message with its sender. On the private link nobody does, so the
  // handler sees an empty sender there and the client addresses its call to an empty name.
  EXPECT_EQ(viaBus.values, (VariantList{client_->UniqueName(), false}));
  const BusReply viaPeer = p2pClient->Call({"", "/who", kTestInterface, "Who"}, "", {});
  ASSERT_TRUE(viaPeer.ok) << viaPeer.errorName << ": " << viaPeer.errorMessage;
  EXPECT_EQ(viaPeer.values, (VariantList{"", true}));

  // Withdrawing the object from one connection must leave the other export working, which the two
  // calls below check in turn.
  server_.Run([&](BusConnection&) { objects_.back()->Unexport(*p2pServer); });
  EXPECT_FALSE(p2pClient->Call({"", "/who", kTestInterface, "Who"}, "", {}).ok);
  EXPECT_TRUE(client_->Call({serverName_, "/who", kTestInterface, "Who"}, "", {}).ok);
}

}  // namespace
}  // namespace netvane
