#include "engine/linkvane.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "component/notify_codes.h"
#include "engine_fakes.h"
#include "loop/main_loop.h"
#include "net/socket_startup.h"

namespace netvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeFactory;
using testing::Journal;
using testing::RecordingDelivery;

const Journal kTickWork{"table Pump", "web ActivatePending"};
const Journal kStopped{"sink InstStatus(0,6)"};
const Journal kMulticastGone{"multicast Leave", "multicast Dispose"};

Journal operator+(Journal a, const Journal& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class LinkvaneTest : public ::testing::Test {
 protected:
  LinkvaneTest()
      : engine(std::make_unique<CLinkvane>(
            EngineSetup{&loop, &loop.TestClock(), &factory, &delivery, nullptr})) {}

  // One housekeeping tick and everything it posts; returns what happened.
  Journal NextTick() {
    journal.clear();
    EXPECT_EQ(loop.AdvanceAndRun(2000ms), 1u);
    return journal;
  }

  ManualMainLoop loop;
  Journal journal;
  FakeFactory factory{journal};
  RecordingDelivery delivery{journal, {"sink"}};
  std::unique_ptr<CLinkvane> engine;
};

TEST_F(LinkvaneTest, ConstructionMakesComponentsAndAcceptsWork) {
  EXPECT_TRUE(engine->IsUsable());
  EXPECT_TRUE(engine->AcceptingWork());
  EXPECT_FALSE(engine->ServerRunning());
  EXPECT_EQ(factory.made, 2);
  ASSERT_NE(factory.table, nullptr);
  EXPECT_TRUE(factory.table->handle);
  EXPECT_EQ(factory.table->handle, engine->NotifyWindowHandle());
  EXPECT_EQ(engine->MulticastChannel(), nullptr);
}

TEST_F(LinkvaneTest, HousekeepingRunsOnEveryTickOnly) {
  EXPECT_EQ(loop.AdvanceAndRun(1999ms), 0u);
  EXPECT_EQ(journal, Journal{});
  EXPECT_EQ(NextTick(), kTickWork);  // accepting work: no stop sequence
  EXPECT_EQ(NextTick(), kTickWork);
}

TEST_F(LinkvaneTest, BusyCountAddsConnectionsAndOccupiedInstances) {
  EXPECT_EQ(engine->BusyCountValue(), 0);
  factory.web->connections = 2;
  factory.table->inUse = 3;
  EXPECT_EQ(engine->BusyCountValue(), 5);
}

TEST_F(LinkvaneTest, StopWaitsForBusyWorkThenReportsStoppedOnEveryTick) {
  engine->SetServerRunning(true);
  ASSERT_TRUE(engine->SetMulticastChannel(factory.MakeMulticast()));
  factory.table->inUse = 1;
  engine->RequestStop();
  EXPECT_FALSE(engine->AcceptingWork());

  // Busy: the multicast channel goes at once, the listener stays, nothing is reported.
  EXPECT_EQ(NextTick(), kTickWork + kMulticastGone);
  EXPECT_EQ(engine->MulticastChannel(), nullptr);
  EXPECT_TRUE(engine->ServerRunning());
  // A channel opened again while stopped is gone on the following tick.
  ASSERT_TRUE(engine->SetMulticastChannel(factory.MakeMulticast()));
  EXPECT_EQ(NextTick(), kTickWork + kMulticastGone);

  factory.table->inUse = 0;
  factory.web->connections = 1;  // a server connection alone also holds the stop
  EXPECT_EQ(NextTick(), kTickWork);

  factory.web->connections = 0;
  EXPECT_EQ(NextTick(), kTickWork + Journal{"web CloseListener"} + kStopped);
  EXPECT_FALSE(engine->ServerRunning());
  EXPECT_EQ(NextTick(), kTickWork + kStopped);  // again, without closing twice
  EXPECT_EQ(NextTick(), kTickWork + kStopped);

  engine->SetAcceptingWork(true);  // a successful server start
  EXPECT_EQ(NextTick(), kTickWork);
}

TEST_F(LinkvaneTest, DestructionEndsComponentsInOrderAndDropsQueuedNotifications) {
  engine->SetServerRunning(true);
  ASSERT_TRUE(engine->SetMulticastChannel(factory.MakeMulticast()));
  engine->SetDirectCallBackRef(ObjectRef{":1.9", "/cb", nullptr});
  const NotifyHandle handle = engine->NotifyWindowHandle();
  PostNotify(handle, NotifyClientConnected, 0);
  PostNotify(handle, NotifyEngineStopped, -1);
  journal.clear();

  engine.reset();
  PostNotify(handle, NotifyClientData, 0);  // a worker that is late
  loop.AdvanceAndRun(4s);
  EXPECT_EQ(journal, (Journal{"multicast Leave", "multicast Dispose", "web CloseListener",
                              "web Dispose", "table Dispose"}));
}

TEST_F(LinkvaneTest, DestructionWithoutListenerDoesNotCloseIt) {
  journal.clear();
  engine.reset();
  EXPECT_EQ(journal, (Journal{"web Dispose", "table Dispose"}));
}

TEST_F(LinkvaneTest, SecondMulticastChannelIsRefusedAndDisposed) {
  ASSERT_TRUE(engine->SetMulticastChannel(factory.MakeMulticast()));
  MulticastPart* first = engine->MulticastChannel();
  journal.clear();
  EXPECT_FALSE(engine->SetMulticastChannel(factory.MakeMulticast()));
  EXPECT_EQ(journal, Journal{"multicast Dispose"});
  EXPECT_EQ(engine->MulticastChannel(), first);
}

TEST_F(LinkvaneTest, EndOfSessionAsksOnlyWhileBusy) {
  EXPECT_EQ(engine->QueryEndSession(), EndSessionAnswer::Allow);
  factory.table->inUse = 1;
  EXPECT_EQ(engine->QueryEndSession(), EndSessionAnswer::AskUser);
  factory.table->inUse = 0;
  factory.web->connections = 1;
  EXPECT_EQ(engine->QueryEndSession(), EndSessionAnswer::AskUser);

  // The prompt's line breaks are CR LF pairs and it ends with "? ".
  const std::string_view prompt = kBusyAtShutdownPrompt;
  EXPECT_TRUE(prompt.starts_with("Windows is shutting down...\r\nThe Netvane Server"));
  EXPECT_TRUE(prompt.ends_with("\r\n\r\nYes (kill) Or No (wait)? "));
  for (size_t i = 0; i < prompt.size(); ++i) {
    if (prompt[i] == '\n') {
      EXPECT_EQ(prompt[i - 1], '\r') << "at " << i;
    }
  }
}

TEST_F(LinkvaneTest, ServerCallBackValuesPassUnchanged) {
  journal.clear();
  engine->FireServerCallBack(5, -7, Variant("status text"));
  engine->FireServerCallBack(0, 1, Variant(Bytes{'o', 'k'}));
  EXPECT_EQ(journal,
            (Journal{"sink ServerCallBack(5,-7,'status text')", "sink ServerCallBack(0,1,[ok])"}));
}

class ThrowingDelivery final : public EventDelivery {
 public:
  void Deliver(EventId, const VariantList&, const ObjectRef&) override {
    ++calls;
    throw std::runtime_error("sink went away");
  }
  int calls = 0;
};

TEST(LinkvaneDelivery, FailingDeliveryIsSwallowedAndTheWorkGoesOn) {
  ManualMainLoop loop;
  Journal journal;
  FakeFactory factory(journal);
  ThrowingDelivery delivery;
  CLinkvane engine(EngineSetup{&loop, &loop.TestClock(), &factory, &delivery, nullptr});
  PostNotify(engine.NotifyWindowHandle(), NotifyClientComplete, 3);
  PostNotify(engine.NotifyWindowHandle(), NotifyClientResponse, 3);
  EXPECT_NO_THROW(loop.RunUntilIdle());
  EXPECT_EQ(delivery.calls, 2);
  // The waiting connection is released even though its client failed.
  EXPECT_EQ(journal, (Journal{"table ReleaseCompleteWait 3", "table MarkIdle 3"}));
}

TEST(LinkvaneSockets, FailedSocketStartLeavesAnUnusableObjectAndWarns) {
  struct Restore {
    ~Restore() { SimulateSocketStartFailure(false); }
  } restore;
  SimulateSocketStartFailure(true);

  ManualMainLoop loop;
  Journal journal;
  FakeFactory factory(journal);
  RecordingDelivery delivery(journal, {"sink"});
  std::vector<std::string> warnings;
  auto engine = std::make_unique<CLinkvane>(
      EngineSetup{&loop, &loop.TestClock(), &factory, &delivery,
                  [&](std::string_view text) { warnings.emplace_back(text); }});

  EXPECT_EQ(warnings, std::vector<std::string>{kSocketSupportMessage});
  EXPECT_FALSE(engine->IsUsable());
  EXPECT_EQ(factory.made, 0);
  EXPECT_FALSE(engine->NotifyWindowHandle());
  EXPECT_EQ(engine->BusyCountValue(), 0);
  EXPECT_EQ(engine->QueryEndSession(), EndSessionAnswer::Allow);
  EXPECT_FALSE(engine->SetMulticastChannel(factory.MakeMulticast()));
  engine->RequestStop();
  loop.AdvanceAndRun(6s);  // no window, no housekeeping, nothing reported
  engine->Housekeeping();
  engine->FireClientResponse(2);
  engine->FireClientResponse(-1);
  engine.reset();
  EXPECT_EQ(journal, Journal{"multicast Dispose"});  // only the refused channel
}

TEST(LinkvaneSetup, MainThreadIsRequired) {
  EXPECT_THROW(CLinkvane(EngineSetup{}), std::invalid_argument);
}

}  // namespace
}  // namespace netvane
