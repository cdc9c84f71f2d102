// Delivery of one event to a client's sinks and direct callback object over the bus.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automation/variant.h"
#include "bus/bus_connection.h"
#include "interfaces/bus_spec.h"

namespace netvane {

/// An object that receives events, and the connection to reach it on (the one its
/// owner registered it through). The connection is not kept alive for the sink: a
/// sink whose connection has gone is skipped.
struct EventSink {
  std::weak_ptr<BusConnection> connection;
  ObjectRef ref;
};

/// Delivers one event: to each sink in order, one call after the other, each awaited
/// without blocking the loop; then to the direct callback object as member
/// "Direct_<event>" without an interface; then reports completion. A sink that fails,
/// times out or has left the bus is skipped, and so is any error of the direct callback
/// (an unknown member included). Runs on the thread driving the connections.
class EventFanout : public std::enable_shared_from_this<EventFanout> {
 public:
  /// Starts the delivery of `event` (its name and argument signature) of `interfaceName`
  /// with `args`. `done` runs when every call has been answered or skipped; it may run
  /// before Deliver returns when there is nobody to call. The fan-out keeps itself alive
  /// through its pending call; if that call's connection is destroyed meanwhile, the
  /// delivery is dropped unfinished and `done` never runs.
  static void Deliver(std::vector<EventSink> sinks, std::optional<EventSink> direct,
                      const std::string& interfaceName, const BusMethodSpec& event,
                      VariantList args, std::function<void()> done);
  /// As Deliver, except that the calls are not awaited one by one: every sink's call,
  /// then the direct callback's, is sent at once, in that order, and `sent` runs as soon
  /// as all are on their way (queued on their connections, so a message sent after
  /// `sent` on one of them arrives after the event). `done` still runs only when every
  /// call has been answered or skipped. For an event whose raiser must be answered
  /// before its sinks can be: the raiser's reply goes out in `sent`.
  static void DeliverAtOnce(std::vector<EventSink> sinks, std::optional<EventSink> direct,
                            const std::string& interfaceName, const BusMethodSpec& event,
                            VariantList args, const std::function<void()>& sent,
                            std::function<void()> done);

  struct Passkey {};
  explicit EventFanout(Passkey) {}

 private:
  void Next();
  void SendAll(const std::function<void()>& sent);
  void Answered();

  std::vector<EventSink> sinks_;
  std::optional<EventSink> direct_;
  std::string interface_;
  std::string member_;
  std::string signature_;
  VariantList args_;
  std::function<void()> done_;
  size_t next_ = 0;
  bool directCalled_ = false;
  size_t awaited_ = 0;  // DeliverAtOnce: calls sent and not answered yet
};

}  // namespace netvane
