// Event delivery inside the engine process: one notification at a time, carried-over
// calls served while a notification's event waits for its sinks, a sink that ends the
// engine while it is being called.
#include "app/bus_event_delivery.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/app_main_loop.h"
#include "app/loop_driver.h"
#include "bus/bus_object.h"
#include "component/notify_codes.h"
#include "engine/linkvane.h"
#include "interfaces/interfaces.h"
#include "tests/bus/bus_loop_thread.h"
#include "tests/support/qt_application.h"

namespace netvane {
namespace {

using namespace std::chrono_literals;

// Runs an engine, its main-thread queue and its event delivery in the test process, while the sink
// is exported by a second bus peer on a thread of its own. The sink's handlers write each event to
// a shared log on arrival and again just before answering, so the order of entries shows what ran
// while an event was out. A test posts notifications or fires an event, drains the queue with
// RunPending where needed, and compares the log. The log is locked because the main, sink and
// worker threads write to it.
class Log {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    changed_.notify_all();
  }
  // The condition is tested before the first wait, so an entry added earlier counts at once. False
  // means the limit passed without it.
  bool WaitFor(const std::string& entry, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
    });
  }
  std::vector<std::string> Entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

class Delivery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::EnsureQtApplication(); }

  // Built from the inside out: the driver needs the bus and the queue, the delivery needs the
  // driver, and the engine is handed plain pointers to the queue and the delivery, which must
  // outlive it.
  void SetUp() override {
    bus_ = BusConnection::OpenSession();
    driver_ = std::make_unique<LoopDriver>(bus_, loop_);
    delivery_ = std::make_unique<BusEventDelivery>(bus_, *driver_);
    EngineSetup setup;
    setup.mainThread = &loop_;
    setup.events = delivery_.get();
    engine_ = std::make_unique<CLinkvane>(std::move(setup));
  }

  void TearDown() override {
    // Workers are joined first because they still use the queue and the log. The sink is then
    // destroyed on its peer's thread, and the rest goes in the reverse order of SetUp.
    for (auto& t : workers_) t.join();
    sinkPeer_.Run([this](BusConnection&) { sink_.reset(); });
    engine_.reset();
    delivery_.reset();
    driver_.reset();
  }

  // A sink in another bus peer; `inHandler` runs inside each event before it answers.
  void AddSink(std::function<void(const std::string& event)> inHandler) {
    std::map<std::string, BusMethod::Handler> handlers;
    for (const BusMethodSpec& m : interfaces::LinkvaneEvents1().methods) {
      handlers[m.name] = [this, inHandler, name = m.name](BusCall& call) {
        const std::string event = name + "(" + std::to_string(call.In()[0].AsInt32()) + ")";
        log_.Add(event);
        if (inHandler) inHandler(event);
        log_.Add(event + " answered");
      };
    }
    sinkPeer_.Run([&](BusConnection&) {
      sink_ = std::make_unique<BusObject>(std::vector<BusInterface>{
          BindInterface(interfaces::LinkvaneEvents1(), std::move(handlers))});
      sink_->Export(sinkPeer_.Connection(), "/sink");
    });
    delivery_->Advise(ObjectRef{sinkPeer_.UniqueName(), "/sink", nullptr});
  }

  // A worker thread carrying a call over to the main thread, as a servlet does.
  void CarryOver(const std::string& entry) {
    // The thread is kept for TearDown to join; the entry is logged by the main thread, not by the
    // worker.
    workers_.emplace_back(
        [this, entry] { loop_.CallOnMainThread([this, entry] { log_.Add(entry); }); });
  }

  Log log_;
  AppMainLoop loop_;
  std::shared_ptr<BusConnection> bus_;
  std::unique_ptr<LoopDriver> driver_;
  std::unique_ptr<BusEventDelivery> delivery_;
  std::unique_ptr<CLinkvane> engine_;
  testing::BusLoopThread sinkPeer_;
  std::unique_ptr<BusObject> sink_;  // sinkPeer_'s thread only
  std::vector<std::thread> workers_;
};

TEST_F(Delivery, NotificationWaitsForItsSinksWhileCarriedCallsRun) {
  AddSink([this](const std::string& event) {
    if (event != "InstStatus(1)") return;
    // The servlet's call must get through while this event is still out.
    CarryOver("carried call");
    log_.WaitFor("carried call", 5s);
  });
  PostNotify(engine_->NotifyWindowHandle(), NotifyClientConnected, 0);
  // Both notifications are queued before the queue runs, so the second could overtake the first if
  // delivery did not wait. Index 0 arrives as InstStatus(1) and index 1 as InstStatus(2).
  PostNotify(engine_->NotifyWindowHandle(), NotifyClientConnected, 1);
  loop_.RunPending();
  EXPECT_EQ(log_.Entries(),
            (std::vector<std::string>{"InstStatus(1)", "carried call", "InstStatus(1) answered",
                                      "InstStatus(2)", "InstStatus(2) answered"}));
}

TEST_F(Delivery, EventFiredByACallKeepsNotificationsBack) {
  AddSink(nullptr);
  PostNotify(engine_->NotifyWindowHandle(), NotifyClientConnected, 0);
  // The notification is already queued here, yet the fired event is answered before this call
  // returns, and InstStatus(1) comes only with RunPending.
  engine_->FireServerCallBack(5, 6, Variant(int32_t{7}));
  log_.Add("fired");
  loop_.RunPending();
  EXPECT_EQ(log_.Entries(),
            (std::vector<std::string>{"ServerCallBack(5)", "ServerCallBack(5) answered", "fired",
                                      "InstStatus(1)", "InstStatus(1) answered"}));
}

TEST_F(Delivery, ClosedDeliveryCallsNobody) {
  AddSink(nullptr);
  delivery_->Close();
  engine_->FireServerCallBack(1, 2, Variant());
  EXPECT_TRUE(log_.Entries().empty());
}

}  // namespace
}  // namespace netvane
