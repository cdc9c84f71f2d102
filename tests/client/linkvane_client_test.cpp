// The client library against a stand-in engine process on the private session bus.
#include "client/linkvane_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "tests/bus/bus_loop_thread.h"
#include "tests/client/test_server_process.h"

namespace netvane {
namespace {

using testing::Eventually;
using testing::TestServerProcess;

constexpr char kProbeInterface[] = "org.netvane.test.Probe1";

// Gives a byte-array value, where passing the text itself would give a string value. B("x") holds
// the single byte 0x78 and B("") an empty array.
Variant B(const std::string& s) {
  return Variant(Bytes(s.begin(), s.end()));
}

// Each test gets its own engine process, session bus connection and client, so recorded calls,
// sinks and objects never carry over from one test to the next.
class Client : public ::testing::Test {
 protected:
  // Ready() holds only once the process has printed that it owns its bus name, so Create finds the
  // factory there. A failed assertion here makes gtest skip the test body.
  void SetUp() override {
    ASSERT_TRUE(server_.Ready());
    client_.Create(server_.BusName());
  }

  // What the stand-in engine last received: member and in values.
  std::pair<std::string, VariantList> LastCall() {
    // Goes out on the client's own connection because the object answers only the connection that
    // created it; the probe is refused to others as well.
    const BusReply r = connection_->Call(
        {client_.Object().busName, client_.Object().path, kProbeInterface, "LastCall"}, "", {});
    // A failed probe comes back as a member name that matches no method, so the caller's
    // comparison fails and prints the bus error.
    if (!r.ok || r.values.size() != 2) return {"<probe failed: " + r.errorName + ">", {}};
    return {r.values[0].AsString(), r.values[1].AsArray()};
  }

  // Declaration order matters: client_ is built from connection_, and destruction runs in reverse,
  // so the client and its connection go while the engine process is still running.
  TestServerProcess server_;
  std::shared_ptr<BusConnection> connection_ = BusConnection::OpenSession();
  LinkvaneClient client_{connection_};
};

// Each case pairs a call with the member and in values the engine must have seen. The cases stand
// in the order in which the interface description lists its methods, which the last check relies
// on.
TEST_F(Client, EveryMethodSendsItsInValuesAndReturnsItsOutValues) {
  // The stand-in answers s -> the out argument's name, i -> 100 + its position among
  // the outs, v -> the name's bytes, (so) -> /pool/1 in the engine's process.
  const std::string me = connection_->UniqueName();
  const ObjectRef pooled{client_.Object().busName, "/pool/1", nullptr};
  struct Case {
    const char* member;
    VariantList in;
    std::function<void(LinkvaneClient&)> call;
  };
  const std::vector<Case> cases = {
      {"ServerStart",
       {"Servlet.cHttp", 9090},
       [](auto& c) { EXPECT_EQ(c.ServerStart("Servlet.cHttp", 9090), 100); }},
      {"RaiseServerCallBack", {1, 2, B("x")}, [](auto& c) { c.RaiseServerCallBack(1, 2, B("x")); }},
      {"ServerStop", {}, [](auto& c) { c.ServerStop(); }},
      {"BusyCount", {}, [](auto& c) { EXPECT_EQ(c.BusyCount(), 100); }},
      {"ClientRequest",
       {"host", 80, B("GET / HTTP/1.1"), B(""), 0, -1},
       [](auto& c) {
         EXPECT_EQ(c.ClientRequest("host", 80, B("GET / HTTP/1.1"), B(""), 0, -1), 3);
       }},
      {"SetDirectCallBack",
       {ObjectRef{me, "/direct", nullptr}},
       [](auto& c) {
         // The empty bus name is filled in on the way out: the engine must receive this
         // connection's unique name, hence `me` in the expected values.
         c.SetDirectCallBack(ObjectRef{"", "/direct", nullptr});
       }},
      {"LocalAddresses", {}, [](auto& c) { EXPECT_EQ(c.LocalAddresses(), "retList"); }},
      {"ContactAuthor", {}, [](auto& c) { c.ContactAuthor(); }},
      {"UserName", {}, [](auto& c) { EXPECT_EQ(c.UserName(), "retName"); }},
      {"UrlEncode", {"a b"}, [](auto& c) { EXPECT_EQ(c.UrlEncode("a b"), "retText"); }},
      {"ReadData",
       {4, 10},
       [](auto& c) {
         const ReadDataResult r = c.ReadData(4, 10);
         EXPECT_EQ(r.retData, B("retData"));
         // The count is the second out value, at position 1, so 100 + 1.
         EXPECT_EQ(r.retCount, 101);
       }},
      {"Version", {}, [](auto& c) { EXPECT_EQ(c.Version(), "retVersion"); }},
      {"WriteData", {4, B("body")}, [](auto& c) { EXPECT_EQ(c.WriteData(4, B("body")), 100); }},
      {"ReadHeader", {4}, [](auto& c) { EXPECT_EQ(c.ReadHeader(4), "retHeader"); }},
      {"ServerWrite",
       {2, "not bytes"},
       [](auto& c) { EXPECT_EQ(c.ServerWrite(2, "not bytes"), 100); }},
      {"ServerRead",
       {2, 16},
       [](auto& c) {
         const ServerReadResult r = c.ServerRead(2, 16);
         EXPECT_EQ(r.retData, B("retData"));
         EXPECT_EQ(r.retCount, 101);
       }},
      {"Reserved", {5}, [](auto& c) { c.Reserved(5); }},
      {"ServerReadHeader", {2}, [](auto& c) { EXPECT_EQ(c.ServerReadHeader(2), "retHeader"); }},
      {"UrlDecode", {"a+b"}, [](auto& c) { EXPECT_EQ(c.UrlDecode("a+b"), "retText"); }},
      {"Base64Encode",
       {int32_t{7}, 1},
       [](auto& c) { EXPECT_EQ(c.Base64Encode(7, 1), "retText"); }},
      {"Base64Decode", {"aGk="}, [](auto& c) { EXPECT_EQ(c.Base64Decode("aGk="), B("retData")); }},
      {"NewUniqueID", {}, [](auto& c) { EXPECT_EQ(c.NewUniqueID(), "retID"); }},
      {"ServerSendFile",
       {2, "/tmp/f", 0, 10, 4},
       [](auto& c) { EXPECT_EQ(c.ServerSendFile(2, "/tmp/f", 0, 10, 4), 100); }},
      {"SetValue", {"k", 1.5, 60}, [](auto& c) { c.SetValue("k", 1.5, 60); }},
      {"GetValue", {"k"}, [](auto& c) { EXPECT_EQ(c.GetValue("k"), B("retValue")); }},
      {"SetSharedCookie", {"c", B("v"), 0}, [](auto& c) { c.SetSharedCookie("c", B("v"), 0); }},
      {"GetSharedCookie",
       {"c", 30},
       [](auto& c) { EXPECT_EQ(c.GetSharedCookie("c", 30), B("retData")); }},
      {"MD5Init", {}, [](auto& c) { c.MD5Init(); }},
      {"MD5Update", {B("abc")}, [](auto& c) { c.MD5Update(B("abc")); }},
      {"MD5Final", {}, [](auto& c) { EXPECT_EQ(c.MD5Final(), B("retDigest")); }},
      {"HexEncode", {B("\x01")}, [](auto& c) { EXPECT_EQ(c.HexEncode(B("\x01")), "retHex"); }},
      {"AcquireObject",
       {"Prog.ID"},
       [&](auto& c) {
         const AcquireObjectResult r = c.AcquireObject("Prog.ID");
         EXPECT_EQ(r.retKey, "retKey");
         EXPECT_EQ(r.retObject, pooled);
       }},
      {"ReleaseObject", {"key"}, [](auto& c) { EXPECT_EQ(c.ReleaseObject("key"), 100); }},
      {"PoolCount", {1}, [](auto& c) { EXPECT_EQ(c.PoolCount(1), 100); }},
      {"MultiCastStart",
       {"239.1.2.3", 5000},
       [](auto& c) { EXPECT_EQ(c.MultiCastStart("239.1.2.3", 5000), 100); }},
      {"MultiCastStop", {}, [](auto& c) { c.MultiCastStop(); }},
      {"MultiCastSend", {B("m")}, [](auto& c) { c.MultiCastSend(B("m")); }},
      {"DialUp", {}, [](auto& c) { EXPECT_EQ(c.DialUp(), 100); }},
      {"IsConnected", {}, [](auto& c) { EXPECT_EQ(c.IsConnected(), 100); }},
      {"HangUp", {}, [](auto& c) { EXPECT_EQ(c.HangUp(), 100); }},
      {"ShellOpen", {"http://x/"}, [](auto& c) { EXPECT_EQ(c.ShellOpen("http://x/"), 100); }},
      {"CrackUrl",
       {"http://h/p"},
       [](auto& c) {
         const CrackUrlResult r = c.CrackUrl("http://h/p");
         // Joining the six text values checks them in one comparison; two swapped fields would
         // change the joined string.
         EXPECT_EQ(r.retScheme + r.retHost + r.retPath + r.retExtra + r.retUser + r.retPassword,
                   "retSchemeretHostretPathretExtraretUserretPassword");
         // The six texts take positions 0 to 5, so the port at 6 gives 106 and the result at 7
         // gives 107.
         EXPECT_EQ(r.retPort, 106);
         EXPECT_EQ(r.retResult, 107);
       }},
      {"HostName", {}, [](auto& c) { EXPECT_EQ(c.HostName(), "retName"); }},
  };
  std::vector<std::string> covered;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    c.call(client_);
    // Read straight after the call, since the engine keeps only the most recent one.
    const auto [member, in] = LastCall();
    EXPECT_EQ(member, c.member);
    EXPECT_EQ(in, c.in);
    covered.push_back(c.member);
  }
  std::vector<std::string> all;
  for (const auto& m : interfaces::Linkvane1().methods) all.push_back(m.name);
  // Compares whole lists, so a method added to the interface without a case fails here, as does a
  // case that is repeated or out of order.
  EXPECT_EQ(covered, all);
}

TEST_F(Client, EventsReachHandlersInOrderAndHandlersMayCallTheEngine) {
  std::vector<std::string> seen;
  LinkvaneEvents events;
  events.InstStatus = [&](int32_t id, int32_t status) {
    seen.push_back("InstStatus " + std::to_string(id) + " " + std::to_string(status));
  };
  events.ClientJIT = [&](int32_t id, int32_t mode) {
    // A nested call: the engine is waiting for this handler and still answers.
    const ReadDataResult r = client_.ReadData(id, 100);
    seen.push_back("ClientJIT " + std::to_string(mode) + " read " + std::to_string(r.retCount));
  };
  events.ClientResponse = [&](int32_t id, const Variant& header, int32_t size, int32_t status) {
    seen.push_back("ClientResponse " + std::to_string(id) + " " +
                   std::string(header.AsBytes().begin(), header.AsBytes().end()) + " " +
                   std::to_string(size) + " " + std::to_string(status));
  };
  // Handlers are set before the request, because the request itself sets off the events.
  client_.SetEvents(events);
  EXPECT_EQ(client_.ClientRequest("h", 80, B("HEAD"), Bytes{}, 0, 0), 3);
  // The reply to ClientRequest does not wait for the events. The engine sends each one only after
  // the previous has been handled, so the connection must be served until the third is in.
  ASSERT_TRUE(Eventually(*connection_, [&] { return seen.size() == 3; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"InstStatus 1 202", "ClientJIT 0 read 101",
                                            "ClientResponse 1 HEAD 5 200"}));
}

// The engine defers its reply until the sinks have handled the event, so the client has to serve
// incoming calls while it waits for an answer. The result is checked with no further waiting.
TEST_F(Client, AnEventFiredBeforeTheReplyIsHandledWithinTheCall) {
  std::vector<std::string> seen;
  LinkvaneEvents events;
  events.ServerCallBack = [&](int32_t id, int32_t code, const Variant& data) {
    seen.push_back(std::to_string(id) + " " + std::to_string(code) + " " + data.AsString());
  };
  client_.SetEvents(events);
  client_.RaiseServerCallBack(7, 8, "data");  // the engine fires before it answers
  EXPECT_EQ(seen, (std::vector<std::string>{"7 8 data"}));
}

TEST_F(Client, TheObjectAnswersOnlyItsCreatorAndEndsWithIt) {
  auto stranger = BusConnection::OpenSession();
  // A copy, so the address can still be tried after Release.
  const ObjectRef object = client_.Object();
  auto strangerCalls = [&] {
    return stranger->Call({object.busName, object.path, interfaces::kLinkvane1, "Version"}, "", {})
        .errorName;
  };
  EXPECT_EQ(strangerCalls(), "org.freedesktop.DBus.Error.AccessDenied");
  // Nobody but the engine may fire events at the client's sink.
  std::optional<BusReply> fake;
  // Asynchronous because connection_ must produce the answer on this same thread; a blocking call
  // would wait without ever serving it.
  ASSERT_TRUE(stranger->CallAsyncDetailed(
      {connection_->UniqueName(), client_.SinkPath(), interfaces::kLinkvaneEvents1, "InstStatus"},
      "ii", {int32_t{1}, int32_t{4}}, [&](BusReply r) { fake = std::move(r); }));
  for (int i = 0; i < 500 && !fake; ++i) {  // both peers live on this thread
    // The predicate never holds, so this serves the sink for the full time slice; the stranger's
    // turn ends as soon as the reply is in.
    connection_->RunUntil([] { return false; }, 5'000);
    stranger->RunUntil([&] { return fake.has_value(); }, 5'000);
  }
  ASSERT_TRUE(fake.has_value());
  EXPECT_EQ(fake->errorName, "org.freedesktop.DBus.Error.AccessDenied");

  client_.Release();
  // While the object lives, a stranger gets AccessDenied, so any other outcome shows that it has
  // ended.
  EXPECT_NE(strangerCalls(), "org.freedesktop.DBus.Error.AccessDenied");  // no object there
  EXPECT_THROW(client_.Version(), BusCallError);

  // A creator that leaves the bus without releasing (a crash) ends its object too.
  std::string path;
  {
    // Uses the factory directly instead of a LinkvaneClient, so nothing calls Release when the
    // block closes the connection.
    auto creator = BusConnection::OpenSession();
    const BusReply made = creator->Call({server_.BusName(), interfaces::kLinkvaneFactoryPath,
                                         interfaces::kClassFactory1, "CreateInstance"},
                                        "", {});
    ASSERT_TRUE(made.ok) << made.errorName;
    path = made.values[0].AsObject().path;
    // Shows that the object exists while its creator is connected; without this, the wait below
    // could pass for an object that was never there.
    EXPECT_EQ(
        stranger->Call({object.busName, path, interfaces::kLinkvane1, "Version"}, "", {}).errorName,
        "org.freedesktop.DBus.Error.AccessDenied");
  }
  // The engine learns of the departure through its peer watch, some time after the connection
  // closes, so the call is repeated until the refusal stops.
  EXPECT_TRUE(Eventually(*stranger, [&] {
    return stranger->Call({object.busName, path, interfaces::kLinkvane1, "Version"}, "", {})
               .errorName != "org.freedesktop.DBus.Error.AccessDenied";
  }));
}

TEST_F(Client, BusFailuresThrow) {
  LinkvaneClient nowhere(connection_);
  // No process owns this name, so creation fails at the bus and leaves the client without an
  // object for the next call.
  EXPECT_THROW(nowhere.Create("org.netvane.test.NobodyHere"), BusCallError);
  EXPECT_THROW(nowhere.Version(), BusCallError);  // no object
}

}  // namespace
}  // namespace netvane
