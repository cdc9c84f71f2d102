// Engine processes as the bus starts them for clients: one per created object, each
// ending with its object, and the running object's interfaces as the XML describes them.
#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "bus/bus_connection.h"
#include "interfaces/interfaces.h"
#include "tests/support/eventually.h"
#include "tests/support/netvane_program.h"

namespace netvane {
namespace {

using namespace std::chrono_literals;
namespace ifc = interfaces;
using testing::Eventually;
using testing::ProcessGone;
using testing::RunProgram;

class EngineProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(testing::RegisterNetvane(NETVANE_PROGRAM)); }

  static std::shared_ptr<BusConnection> Client() { return BusConnection::OpenSession(); }

  static ObjectRef Create(BusConnection& client,
                          const std::string& busName = ifc::kLinkvaneBusName) {
    const BusReply reply = client.Call(
        {busName, ifc::kLinkvaneFactoryPath, ifc::kClassFactory1, "CreateInstance"}, "", {});
    EXPECT_TRUE(reply.ok) << reply.errorName << ": " << reply.errorMessage;
    if (!reply.ok || reply.values.empty() || !reply.values[0].IsObject()) return {};
    return reply.values[0].AsObject();
  }

  static BusReply Call(BusConnection& client, const ObjectRef& object, const char* interface,
                       const char* member) {
    return client.Call({object.busName, object.path, interface, member}, "", {});
  }

  static std::string Version(BusConnection& client, const ObjectRef& object) {
    const BusReply reply = Call(client, object, ifc::kLinkvane1, "Version");
    return reply.ok && reply.values.size() == 1 && reply.values[0].IsString()
               ? reply.values[0].AsString()
               : "(" + reply.errorName + ")";
  }

  static pid_t Pid(BusConnection& client, const std::string& name) {
    sd_bus_creds* creds = nullptr;
    pid_t pid = -1;
    if (sd_bus_get_name_creds(client.Raw(), name.c_str(), SD_BUS_CREDS_PID, &creds) >= 0)
      sd_bus_creds_get_pid(creds, &pid);
    sd_bus_creds_unref(creds);
    return pid;
  }
};

TEST_F(EngineProcess, EveryClientGetsAProcessThatEndsWithItsObject) {
  auto first = Client();
  auto second = Client();
  const ObjectRef a = Create(*first);
  const ObjectRef b = Create(*second);
  ASSERT_FALSE(a.IsNone());
  ASSERT_FALSE(b.IsNone());
  EXPECT_NE(a.busName, b.busName);
  const pid_t pa = Pid(*first, a.busName);
  const pid_t pb = Pid(*second, b.busName);
  ASSERT_GT(pa, 0);
  ASSERT_GT(pb, 0);
  EXPECT_NE(pa, pb);
  EXPECT_EQ(Version(*first, a), "1.0.0");
  EXPECT_EQ(Version(*second, b), "1.0.0");

  // Release ends the object and its process; the other client's goes on.
  EXPECT_TRUE(Call(*first, a, ifc::kObject1, "Release").ok);
  EXPECT_TRUE(Eventually([&] { return ProcessGone(pa); }));
  EXPECT_EQ(Version(*second, b), "1.0.0");

  // A client that leaves the bus takes its object's process with it.
  second.reset();
  EXPECT_TRUE(Eventually([&] { return ProcessGone(pb); }));
}

TEST_F(EngineProcess, AClientsProcessMakesNoObjectForAnybodyElse) {
  // Another client that finds the process's unique name asks its class factory there: it
  // is refused, and the process still serves its one object for its own client. (A
  // creation sent to the class's name while the process still held it gets an object of
  // its own there; that race is not made here.)
  auto first = Client();
  auto second = Client();
  const ObjectRef a = Create(*first);
  ASSERT_FALSE(a.IsNone());
  for (BusConnection* client : {second.get(), first.get()}) {
    const BusReply refused = client->Call(
        {a.busName, ifc::kLinkvaneFactoryPath, ifc::kClassFactory1, "CreateInstance"}, "", {});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.errorName, "org.freedesktop.DBus.Error.AccessDenied");
  }
  EXPECT_EQ(Version(*first, a), "1.0.0");
  EXPECT_EQ(Version(*second, a), "(org.freedesktop.DBus.Error.AccessDenied)");

  const pid_t pid = Pid(*first, a.busName);
  EXPECT_TRUE(Call(*first, a, ifc::kObject1, "Release").ok);
  EXPECT_TRUE(Eventually([&] { return ProcessGone(pid); }));
}

TEST_F(EngineProcess, ProcessStartedForNobodyEndsByItself) {
  auto client = Client();
  const BusReply started = client->Call({"org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", "StartServiceByName"},
                                        "su", {std::string(ifc::kLinkvaneBusName), int32_t{0}});
  ASSERT_TRUE(started.ok) << started.errorName;
  const pid_t pid = Pid(*client, ifc::kLinkvaneBusName);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Eventually([&] { return ProcessGone(pid); }, 20s));
}

TEST_F(EngineProcess, RunningObjectsEqualTheInstalledXml) {
  auto client = Client();
  const ObjectRef object = Create(*client);
  ASSERT_FALSE(object.IsNone());
  auto compare = [&](const std::string& path, std::vector<std::string> names) {
    std::vector<std::string> args{"/usr/bin/python3", NETVANE_COMPARE_SCRIPT, object.busName, path};
    for (const auto& name : names)
      args.push_back(std::string(NETVANE_INTERFACES_DIR) + "/" + name + ".xml");
    // The comparer is another client: reading the introspection is open to everyone.
    return RunProgram(args);
  };
  EXPECT_EQ(compare(object.path, {ifc::kLinkvane1, ifc::kConnectionPoint1, ifc::kObject1,
                                  ifc::kPeer1, ifc::kStream1, ifc::kSecure1}),
            0);
  EXPECT_EQ(compare(ifc::kLinkvaneFactoryPath, {ifc::kClassFactory1}), 0);
  EXPECT_TRUE(Call(*client, object, ifc::kObject1, "Release").ok);
}

}  // namespace
}  // namespace netvane
