// The delivery of a Linkvane engine object's events to its client over the bus.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/loop_driver.h"
#include "bus/event_fanout.h"
#include "engine/event_delivery.h"

namespace netvane {

/// The connection point of one engine object and the delivery of its events: owns the
/// sinks (by cookie, in the order they were advised) and hands each event to
/// EventFanout, then keeps the loop serving (LoopDriver::WaitNested) until every sink and
/// the direct callback object have answered or been skipped. A sink is called on the
/// connection it was advised over, the direct callback on the one that set it: the
/// session bus, or an object's private peer connection. Main thread only.
class BusEventDelivery final : public EventDelivery {
 public:
  /// Delivers the events of `eventsInterface` (org.netvane.LinkvaneEvents1 unless given).
  BusEventDelivery(std::shared_ptr<BusConnection> connection, LoopDriver& driver,
                   const char* eventsInterface = nullptr);

  /// Adds the sink `sink` (an object of the client's) and returns its cookie (never 0).
  uint32_t Advise(ObjectRef sink);
  /// The same for a sink advised over `connection`, where its events go.
  uint32_t Advise(const std::shared_ptr<BusConnection>& connection, ObjectRef sink);
  /// Removes the sink of `cookie`; false when there is none.
  bool Unadvise(uint32_t cookie);
  /// Drops the sinks advised over `connection` (it has closed).
  void DropConnection(const BusConnection& connection);

  /// The direct callback object `object` was set over `connection`: while the engine's
  /// direct callback is that object, its events go over that connection (otherwise over
  /// the session connection).
  void SetDirectConnection(ObjectRef object, const std::shared_ptr<BusConnection>& connection);

  /// For the next event delivered, and for it alone: its calls go out to every sink and
  /// the direct callback at once rather than one after the other, and `sent` runs as soon
  /// as they are all on their way; the delivery still returns only when all have
  /// answered. Given null, or left unused by an event that reached nobody, it is cleared.
  void AnswerWhenSent(std::function<void()> sent) { whenSent_ = std::move(sent); }

  /// Ends delivery for good: the sinks are dropped and later events go nowhere.
  void Close();
  /// Runs `call` now or, while an event is being delivered, once that delivery has ended,
  /// in the order given. A call that fires an event at once (RaiseServerCallBack) goes
  /// through here: served while the loop waits for the sinks, it would otherwise start a
  /// delivery inside the delivery, one level deeper for every call a client sends without
  /// waiting, until the stack runs out.
  void RunWhenIdle(std::function<void()> call);

  void Deliver(EventId id, const VariantList& args, const ObjectRef& directCallBack) override;
  /// Delivers the event `name` of this delivery's events interface with `args`.
  void DeliverNamed(const std::string& name, const VariantList& args,
                    const ObjectRef& directCallBack);

 private:
  std::shared_ptr<BusConnection> connection_;
  LoopDriver& driver_;
  std::string interfaceName_;
  const BusInterfaceSpec* interface_;
  std::map<uint32_t, EventSink> sinks_;  // cookies grow, so this is the order of Advise
  uint32_t nextCookie_ = 1;
  ObjectRef directObject_;
  std::weak_ptr<BusConnection> directConnection_;
  std::function<void()> whenSent_;
  bool closed_ = false;
  int depth_ = 0;
  std::deque<std::function<void()>> whenIdle_;
  bool runningIdle_ = false;
};

}  // namespace netvane
