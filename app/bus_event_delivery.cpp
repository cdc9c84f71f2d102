#include "app/bus_event_delivery.h"

#include <optional>
#include <utility>
#include <vector>

#include "interfaces/interfaces.h"

namespace netvane {

BusEventDelivery::BusEventDelivery(std::shared_ptr<BusConnection> connection, LoopDriver& driver,
                                   const char* eventsInterface)
    : connection_(std::move(connection)), driver_(driver) {
  interface_ = &interfaces::LinkvaneEvents1();
  interfaceName_ = interfaces::kLinkvaneEvents1;
  for (const BusInterfaceSpec* spec : interfaces::All()) {
    if (eventsInterface != nullptr && spec->name == eventsInterface) {
      interface_ = spec;
      interfaceName_ = eventsInterface;
    }
  }
}

uint32_t BusEventDelivery::Advise(ObjectRef sink) {
  return Advise(connection_, std::move(sink));
}

uint32_t BusEventDelivery::Advise(const std::shared_ptr<BusConnection>& connection,
                                  ObjectRef sink) {
  if (nextCookie_ == 0) nextCookie_ = 1;  // 0 never names a sink, even after wrapping
  const uint32_t cookie = nextCookie_++;
  sinks_[cookie] = EventSink{connection ? connection : connection_, std::move(sink)};
  return cookie;
}

void BusEventDelivery::DropConnection(const BusConnection& connection) {
  std::erase_if(sinks_, [&](const auto& entry) {
    const auto c = entry.second.connection.lock();
    return !c || c.get() == &connection;
  });
}

void BusEventDelivery::SetDirectConnection(ObjectRef object,
                                           const std::shared_ptr<BusConnection>& connection) {
  directObject_ = std::move(object);
  directConnection_ = connection;
}

bool BusEventDelivery::Unadvise(uint32_t cookie) {
  return sinks_.erase(cookie) > 0;
}

void BusEventDelivery::Close() {
  closed_ = true;
  sinks_.clear();
}

void BusEventDelivery::Deliver(EventId id, const VariantList& args,
                               const ObjectRef& directCallBack) {
  DeliverNamed(EventName(id), args, directCallBack);
}

void BusEventDelivery::DeliverNamed(const std::string& name, const VariantList& args,
                                    const ObjectRef& directCallBack) {
  std::function<void()> sent = std::exchange(whenSent_, nullptr);
  if (closed_) return;
  const BusMethodSpec* event = interface_->Find(name);
  if (event == nullptr) return;

  // The sinks as they are now: one advised or unadvised by a handler counts from the
  // next event on.
  std::vector<EventSink> sinks;
  sinks.reserve(sinks_.size());
  for (const auto& [cookie, sink] : sinks_) sinks.push_back(sink);
  std::optional<EventSink> direct;
  // An in-process object cannot be reached over the bus.
  if (!directCallBack.IsNone() && !directCallBack.local) {
    // Over the connection that named it; one named over a peer connection that has
    // closed since is out of reach.
    if (directCallBack == directObject_) {
      if (!directConnection_.expired()) direct = EventSink{directConnection_, directCallBack};
    } else {
      direct = EventSink{connection_, directCallBack};
    }
  }
  if (sinks.empty() && !direct) return;

  // Shared with the fan-out, which may outlive this call if the connection breaks.
  auto finished = std::make_shared<bool>(false);
  if (sent) {
    EventFanout::DeliverAtOnce(std::move(sinks), std::move(direct), interfaceName_, *event, args,
                               sent, [finished] { *finished = true; });
  } else {
    EventFanout::Deliver(std::move(sinks), std::move(direct), interfaceName_, *event, args,
                         [finished] { *finished = true; });
  }
  ++depth_;
  driver_.WaitNested([&finished] { return *finished; });
  --depth_;
  if (depth_ == 0) RunWhenIdle(nullptr);
}

void BusEventDelivery::RunWhenIdle(std::function<void()> call) {
  if (call) whenIdle_.push_back(std::move(call));
  // Each call may deliver an event of its own; the ones it lets in meanwhile wait here.
  if (depth_ > 0 || runningIdle_) return;
  runningIdle_ = true;
  while (!whenIdle_.empty()) {
    std::function<void()> next = std::move(whenIdle_.front());
    whenIdle_.pop_front();
    next();
  }
  runningIdle_ = false;
}

}  // namespace netvane
