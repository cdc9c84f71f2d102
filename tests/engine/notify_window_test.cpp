#include "engine/notify_window.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "component/notify_codes.h"
#include "engine/linkvane.h"
#include "engine_fakes.h"
#include "loop/main_loop.h"

namespace netvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeFactory;
using testing::Journal;
using testing::RecordingDelivery;

// An engine with stand-in components, two sinks and a direct callback.
class NotifyWindowTest : public ::testing::Test {
 protected:
  NotifyWindowTest() { Make(&factory); }

  void Make(ComponentFactory* components) {
    engine.reset();
    journal.clear();
    engine = std::make_unique<CLinkvane>(
        EngineSetup{&loop, &loop.TestClock(), components, &delivery, nullptr});
    engine->SetDirectCallBackRef(ObjectRef{":1.42", "/client/callback", nullptr});
  }

  // Posts like a worker would and runs the main thread until idle (no time passes).
  Journal PostAndRun(int code, int index) {
    journal.clear();
    PostNotify(engine->NotifyWindowHandle(), code, index);
    loop.RunUntilIdle();
    return journal;
  }

  ManualMainLoop loop;
  Journal journal;
  FakeFactory factory{journal};
  RecordingDelivery delivery{journal, {"sink1", "sink2"}};
  std::unique_ptr<CLinkvane> engine;
};

// Each event reaches the sinks in order, then the direct callback, and only then
// does the handler release the waiting connection or mark the slot idle.
TEST_F(NotifyWindowTest, EveryCodeBecomesItsEventThenItsReleaseCall) {
  ASSERT_TRUE(engine->SetMulticastChannel(factory.MakeMulticast()));
  struct Case {
    int code;
    int index;
    std::string event;  // as the sinks see it
    std::string after;  // call on the client table after delivery, if any
  };
  const Case cases[] = {
      {NotifyClientConnected, 2, "InstStatus(3,202)", ""},
      // 203 is the final event of a request that never reached the site: its slot is done.
      {NotifyClientConnectFailed, 2, "InstStatus(3,203)", "table MarkIdle 2"},
      {NotifyClientConnectFailed, -1, "InstStatus(0,203)", ""},
      {NotifyClientWantsData, 2, "ClientJIT(3,1)", "table ReleaseUploadWait 2"},
      {NotifyClientData, 0, "ClientJIT(1,0)", ""},
      {NotifyClientComplete, 99, "ClientJIT(100,0)", "table ReleaseCompleteWait 99"},
      {NotifyConnClosed, 999, "InstStatus(1000,4)", ""},
      {NotifyConnAccepted, 4, "InstStatus(5,5)", ""},
      {NotifyConnRejected, -1, "InstStatus(0,100)", ""},
      {NotifyConnRejected, 7, "InstStatus(0,100)", ""},  // a refusal never names an instance
      {NotifyEngineStopped, -1, "InstStatus(0,6)", ""},
      {NotifyClientResponse, 2, "ClientResponse(3,[HTTP/1.1 404 Not Found #2],1002,200)",
       "table MarkIdle 2"},
      {NotifyClientResponse, -1, "ClientResponse(0,[FromURL: 127.0.0.1\r\nFromPORT: 5000],17,200)",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code) + " index " + std::to_string(c.index));
    const std::string args = c.event.substr(c.event.find('('));
    const std::string name = c.event.substr(0, c.event.find('('));
    Journal expected{"sink1 " + c.event, "sink2 " + c.event, "direct Direct_" + name + args};
    if (!c.after.empty()) expected.push_back(c.after);
    EXPECT_EQ(PostAndRun(c.code, c.index), expected);
  }
}

TEST_F(NotifyWindowTest, UnknownCodesAreIgnored) {
  for (int code : {0, 1, 6, 104, 106, 900, 901, 1215, -4}) {
    EXPECT_EQ(PostAndRun(code, 1), Journal{}) << "code " << code;
  }
  EXPECT_EQ(delivery.deliveries, 0);
}

TEST_F(NotifyWindowTest, HeadThatCannotBeMadeTravelsAsIntegerZero) {
  factory.table->headBytesFail = true;
  PostAndRun(NotifyClientResponse, 0);
  ASSERT_EQ(delivery.lastArgs.size(), 4u);
  EXPECT_EQ(delivery.lastArgs[1], Variant(int32_t{0}));
}

TEST_F(NotifyWindowTest, WithoutComponentsOnlyTheSelfContainedEventsFire) {
  Make(nullptr);
  engine->SetDirectCallBackRef(ObjectRef{});  // no direct callback either
  Journal all;
  for (int code : {4, 5, 7, 8, 9, 100, 101, 102, 103, 105}) {
    for (int index : {-1, 3}) {
      const Journal got = PostAndRun(code, index);
      all.insert(all.end(), got.begin(), got.end());
    }
  }
  EXPECT_EQ(
      all,
      (Journal{"sink1 InstStatus(0,202)", "sink2 InstStatus(0,202)", "sink1 InstStatus(4,202)",
               "sink2 InstStatus(4,202)", "sink1 InstStatus(0,203)", "sink2 InstStatus(0,203)",
               "sink1 InstStatus(4,203)", "sink2 InstStatus(4,203)", "sink1 ClientJIT(0,1)",
               "sink2 ClientJIT(0,1)",    "sink1 ClientJIT(4,1)",    "sink2 ClientJIT(4,1)",
               "sink1 ClientJIT(0,0)",    "sink2 ClientJIT(0,0)",    "sink1 ClientJIT(4,0)",
               "sink2 ClientJIT(4,0)",    "sink1 ClientJIT(0,0)",    "sink2 ClientJIT(0,0)",
               "sink1 ClientJIT(4,0)",    "sink2 ClientJIT(4,0)",    "sink1 InstStatus(0,4)",
               "sink2 InstStatus(0,4)",   "sink1 InstStatus(4,4)",   "sink2 InstStatus(4,4)",
               "sink1 InstStatus(0,5)",   "sink2 InstStatus(0,5)",   "sink1 InstStatus(4,5)",
               "sink2 InstStatus(4,5)",   "sink1 InstStatus(0,100)", "sink2 InstStatus(0,100)",
               "sink1 InstStatus(0,100)", "sink2 InstStatus(0,100)", "sink1 InstStatus(0,6)",
               "sink2 InstStatus(0,6)",   "sink1 InstStatus(0,6)",   "sink2 InstStatus(0,6)"}));
  loop.AdvanceAndRun(10s);  // housekeeping with nothing to keep
}

// Collects the instance ids of ClientJIT events.
class InstanceLog final : public EventDelivery {
 public:
  void Deliver(EventId, const VariantList& args, const ObjectRef&) override {
    ids.push_back(args.at(0).AsInt32());
  }
  std::vector<int32_t> ids;
};

TEST(NotifyWindowOrder, NotificationsFromSeveralThreadsKeepEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  ManualMainLoop loop;
  InstanceLog events;
  CLinkvane engine(EngineSetup{&loop, &loop.TestClock(), nullptr, &events, nullptr});
  const NotifyHandle handle = engine.NotifyWindowHandle();

  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([handle, t] {
      for (int i = 0; i < kPerThread; ++i) PostNotify(handle, NotifyClientData, t * 10000 + i);
    });
  }
  // The main thread drains while the workers are still posting.
  while (events.ids.size() < size_t{kThreads * kPerThread}) {
    loop.WaitForWork(100ms);
    loop.RunPending();
  }
  for (auto& w : workers) w.join();
  loop.RunUntilIdle();

  ASSERT_EQ(events.ids.size(), size_t{kThreads * kPerThread});
  std::map<int, int> next;  // thread -> expected next index
  for (int32_t id : events.ids) {
    const int t = (id - 1) / 10000;
    EXPECT_EQ((id - 1) % 10000, next[t]++) << "thread " << t;
  }
}

}  // namespace
}  // namespace netvane
