// EventFanout on the real session bus: sinks in order, one at a time, then the direct
// callback by name; sinks that fail or have left are skipped; the exporting process
// keeps answering calls while it waits for a sink.
#include "bus/event_fanout.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>

#include "bus/bus_object.h"
#include "interfaces/interfaces.h"
#include "tests/bus/bus_loop_thread.h"

namespace netvane {
namespace {

using testing::BusLoopThread;

constexpr char kExporterInterface[] = "org.netvane.test.Exporter1";
constexpr char kDirectInterface[] = "org.netvane.test.Direct1";

class Log {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

std::string Describe(const VariantList& args) {
  std::string s;
  for (const Variant& v : args) s += v.IsInt32() ? std::to_string(v.AsInt32()) + "," : "?,";
  return s;
}

class Fanout : public ::testing::Test {
 protected:
  void TearDown() override {
    exporter_.Run([this](BusConnection&) { exporterObject_.reset(); });
    sinks_.Run([this](BusConnection&) { sinkObjects_.clear(); });
    lateSink_.Run([this](BusConnection&) { sinkObjects_late_.reset(); });
  }

  // The exporting process answers Ping (n -> n + 1) while it delivers events.
  void SetUpExporter() {
    BusInterface iface{kExporterInterface, {}};
    iface.methods.push_back(
        {{"Ping", {{"n", "i", BusDirection::In}, {"n", "i", BusDirection::Out}}},
         [](BusCall& c) { c.Out()[0] = c.In()[0].AsInt32() + 1; }});
    exporterName_ = exporter_.UniqueName();
    exporter_.Run([&](BusConnection&) {
      exporterObject_ = std::make_unique<BusObject>(std::vector<BusInterface>{iface});
      exporterObject_->Export(exporter_.Connection(), "/exporter");
    });
  }

  // A sink object implementing the events interface; `behaviour` runs inside InstStatus.
  BusInterface Sink(const std::string& label, std::function<void(BusCall&)> behaviour) {
    std::map<std::string, BusMethod::Handler> handlers;
    for (const BusMethodSpec& m : interfaces::LinkvaneEvents1().methods) {
      handlers[m.name] = [this, label, behaviour, name = m.name](BusCall& call) {
        log_.Add(label + ":" + name + "(" + Describe(call.In()) + ")");
        if (behaviour) behaviour(call);
      };
    }
    return BindInterface(interfaces::LinkvaneEvents1(), handlers);
  }

  // Delivers one event from the exporter and waits for its completion.
  bool Deliver(const std::string& event, VariantList args, std::vector<ObjectRef> sinks,
               ObjectRef direct) {
    std::promise<void> done;
    auto finished = done.get_future();
    exporter_.Run([&](BusConnection&) {
      std::vector<EventSink> targets;
      for (auto& ref : sinks) targets.push_back({exporter_.Connection(), ref});
      EventFanout::Deliver(targets, EventSink{exporter_.Connection(), direct},
                           interfaces::kLinkvaneEvents1, *interfaces::LinkvaneEvents1().Find(event),
                           args, [&] { done.set_value(); });
    });
    return finished.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  }

  Log log_;
  BusLoopThread exporter_, sinks_, lateSink_;
  std::string exporterName_;
  std::unique_ptr<BusObject> exporterObject_;            // exporter thread only
  std::vector<std::unique_ptr<BusObject>> sinkObjects_;  // sinks_ thread only
  std::unique_ptr<BusObject> sinkObjects_late_;          // lateSink_ thread only
};

TEST_F(Fanout, SinksInOrderThenTheDirectCallbackSkippingFailures) {
  SetUpExporter();
  const std::string sinksName = sinks_.UniqueName();
  const std::string lateName = lateSink_.UniqueName();

  // Sink 1 calls back into the exporter from inside its handler: it gets the answer, so
  // the exporter's loop is not blocked while it waits for the sink.
  auto nested = [this](BusCall& call) {
    const BusReply r = call.Connection()->Call(
        {exporterName_, "/exporter", kExporterInterface, "Ping"}, "i", {int32_t{41}}, 3'000'000);
    log_.Add(r.ok ? "sink1 got " + std::to_string(r.values.at(0).AsInt32()) : "sink1 failed");
  };
  auto failing = [](BusCall& call) { call.ReplyError("org.netvane.Error.Test", "no"); };
  // The direct callback object has only Direct_InstStatus, in an interface of its own.
  BusInterface direct{kDirectInterface, {}};
  direct.methods.push_back(
      {{"Direct_InstStatus",
        {{"retInstID", "i", BusDirection::In}, {"retStatus", "i", BusDirection::In}}},
       [this](BusCall& call) { log_.Add("direct:InstStatus(" + Describe(call.In()) + ")"); }});
  sinks_.Run([&](BusConnection&) {
    auto add = [&](std::vector<BusInterface> ifaces, const char* path) {
      auto object = std::make_unique<BusObject>(std::move(ifaces));
      object->Export(sinks_.Connection(), path);
      sinkObjects_.push_back(std::move(object));
    };
    add({Sink("sink1", nested)}, "/sink/1");
    add({Sink("sink2", failing)}, "/sink/2");
    add({direct}, "/direct");
  });
  // Sink 3 lives in another peer: were the sinks called at once, it would log before
  // sink 1 has finished.
  lateSink_.Run([&](BusConnection&) {
    sinkObjects_late_ = std::make_unique<BusObject>(std::vector<BusInterface>{Sink("sink3", {})});
    sinkObjects_late_->Export(lateSink_.Connection(), "/sink/3");
  });
  // A sink whose peer has left the bus.
  std::string goneName;
  {
    auto gone = BusConnection::OpenSession();
    goneName = gone->UniqueName();
  }

  const std::vector<ObjectRef> sinks = {{sinksName, "/sink/1", nullptr},
                                        {goneName, "/sink/gone", nullptr},
                                        {sinksName, "/sink/2", nullptr},
                                        {lateName, "/sink/3", nullptr}};
  ASSERT_TRUE(
      Deliver("InstStatus", {int32_t{7}, int32_t{202}}, sinks, {sinksName, "/direct", nullptr}));
  EXPECT_EQ(log_.Entries(), (std::vector<std::string>{
                                "sink1:InstStatus(7,202,)",
                                "sink1 got 42",
                                "sink2:InstStatus(7,202,)",
                                "sink3:InstStatus(7,202,)",
                                "direct:InstStatus(7,202,)",
                            }));

  // An event the direct callback object has no member for: the sinks get it, the
  // direct object is skipped, and delivery still completes.
  sinks_.Run([&](BusConnection&) { sinkObjects_.erase(sinkObjects_.begin()); });  // sink 1 left
  const size_t before = log_.Entries().size();
  ASSERT_TRUE(
      Deliver("ClientJIT", {int32_t{3}, int32_t{0}}, sinks, {sinksName, "/direct", nullptr}));
  const auto after = log_.Entries();
  EXPECT_EQ(std::vector<std::string>(after.begin() + before, after.end()),
            (std::vector<std::string>{"sink2:ClientJIT(3,0,)", "sink3:ClientJIT(3,0,)"}));
}

TEST_F(Fanout, NobodyToCallCompletesAtOnce) {
  SetUpExporter();
  EXPECT_TRUE(Deliver("InstStatus", {int32_t{0}, int32_t{6}}, {}, ObjectRef{}));
  EXPECT_TRUE(log_.Entries().empty());
}

}  // namespace
}  // namespace netvane
