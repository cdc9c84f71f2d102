/*
 * Sends one event to a list of sinks and then to an optional direct callback object, and runs a
 * completion callback once. Deliver goes through Next, which has one call outstanding at a time
 * and is re-entered by each reply; DeliverAtOnce goes through SendAll, which sends everything and
 * lets Answered count the replies down. An object serves a single delivery in one of the two
 * modes, and the reply handlers hold it alive.
 */
#include "bus/event_fanout.h"

#include "interfaces/interfaces.h"

namespace netvane {

void EventFanout::Deliver(std::vector<EventSink> sinks, std::optional<EventSink> direct,
                          const std::string& interfaceName, const BusMethodSpec& event,
                          VariantList args, std::function<void()> done) {
  // Must be owned by a shared_ptr before Next runs, because Next calls shared_from_this.
  auto fanout = std::make_shared<EventFanout>(Passkey{});
  fanout->sinks_ = std::move(sinks);
  fanout->direct_ = std::move(direct);
  fanout->interface_ = interfaceName;
  fanout->member_ = event.name;
  fanout->signature_ = event.InSignature();
  fanout->args_ = std::move(args);
  fanout->done_ = std::move(done);
  fanout->Next();
}

void EventFanout::DeliverAtOnce(std::vector<EventSink> sinks, std::optional<EventSink> direct,
                                const std::string& interfaceName, const BusMethodSpec& event,
                                VariantList args, const std::function<void()>& sent,
                                std::function<void()> done) {
  auto fanout = std::make_shared<EventFanout>(Passkey{});
  fanout->sinks_ = std::move(sinks);
  fanout->direct_ = std::move(direct);
  fanout->interface_ = interfaceName;
  fanout->member_ = event.name;
  fanout->signature_ = event.InSignature();
  fanout->args_ = std::move(args);
  fanout->done_ = std::move(done);
  fanout->SendAll(sent);
}

void EventFanout::SendAll(const std::function<void()>& sent) {
  // Each reply handler holds the fan-out, as in Next.
  auto self = shared_from_this();
  auto answered = [self](bool, const VariantList&) { self->Answered(); };
  // Counted before the first call goes out: a reply can only come from a later
  // processing of the connection, but a call that cannot be sent is simply not counted.
  ++awaited_;
  // With two reachable sinks and a direct callback, awaited_ climbs from 1 to 4; the closing
  // Answered leaves 3, and the third reply runs done. With nobody reachable it drops from 1 to 0,
  // so done runs right after `sent`.
  for (const EventSink& sink : sinks_) {
    const auto connection = sink.connection.lock();
    if (!connection || sink.ref.IsNone()) continue;
    const BusTarget target{sink.ref.busName, sink.ref.path, interface_, member_};
    if (connection->CallAsync(target, signature_, args_, answered)) ++awaited_;
  }
  directCalled_ = true;
  next_ = sinks_.size();
  const auto connection = direct_ ? direct_->connection.lock() : nullptr;
  if (connection && !direct_->ref.IsNone()) {
    const BusTarget target{direct_->ref.busName, direct_->ref.path, "",
                           interfaces::kDirectCallbackPrefix + member_};
    if (connection->CallAsync(target, signature_, args_, answered)) ++awaited_;
  }
  if (sent) sent();
  Answered();  // the count's own share
}

void EventFanout::Answered() {
  // The zero test comes first because the counter is unsigned and would wrap around.
  if (awaited_ == 0 || --awaited_ > 0) return;
  // Taken out of the member before the call, so a later pass finds it null and cannot run it
  // twice.
  auto done = std::move(done_);
  done_ = nullptr;
  if (done) done();
}

void EventFanout::Next() {
  // Each reply handler holds the fan-out; a call that cannot even be sent moves on here.
  auto self = shared_from_this();
  auto resume = [self](bool, const VariantList&) { self->Next(); };
  while (next_ < sinks_.size()) {
    // The index moves on before the call is sent, so the reply's Next starts at the following
    // sink, whether or not this one succeeded.
    const EventSink& sink = sinks_[next_++];
    const auto connection = sink.connection.lock();
    if (!connection || sink.ref.IsNone()) continue;
    const BusTarget target{sink.ref.busName, sink.ref.path, interface_, member_};
    if (connection->CallAsync(target, signature_, args_, resume)) return;
  }
  if (!directCalled_) {
    // Set before sending, so that the reply to this call falls through to done.
    directCalled_ = true;
    const auto connection = direct_ ? direct_->connection.lock() : nullptr;
    if (connection && !direct_->ref.IsNone()) {
      const BusTarget target{direct_->ref.busName, direct_->ref.path, "",
                             interfaces::kDirectCallbackPrefix + member_};
      if (connection->CallAsync(target, signature_, args_, resume)) return;
    }
  }
  auto done = std::move(done_);
  done_ = nullptr;
  if (done) done();
}

}  // namespace netvane
