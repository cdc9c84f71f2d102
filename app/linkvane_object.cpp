#include "app/linkvane_object.h"

#include <systemd/sd-bus.h>

#include <cstdio>
#include <map>

#include "app/pool_object_maker.h"
#include "interfaces/interfaces.h"

namespace netvane {
namespace {

constexpr char kFailed[] = "org.freedesktop.DBus.Error.Failed";
constexpr char kInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr char kUnknownObject[] = "org.freedesktop.DBus.Error.UnknownObject";

// The cookie of an Unadvise call: the binding reads a `u` argument as no value, so it is
// taken from the message being dispatched when the converted value is missing.
std::optional<uint32_t> CookieOf(BusCall& call) {
  if (!call.In().empty() && call.In()[0].IsInt32())
    return static_cast<uint32_t>(call.In()[0].AsInt32());
  if (!call.Connection()) return std::nullopt;
  sd_bus_message* m = sd_bus_get_current_message(call.Connection()->Raw());
  uint32_t cookie = 0;
  if (m == nullptr || sd_bus_message_rewind(m, 1) < 0 || sd_bus_message_read(m, "u", &cookie) <= 0)
    return std::nullopt;
  return cookie;
}

}  // namespace

std::shared_ptr<LinkvaneObject> LinkvaneObject::Create(Setup setup) {
  auto object = std::make_shared<LinkvaneObject>(Passkey{}, std::move(setup));
  object->Start();
  return object;
}

LinkvaneObject::LinkvaneObject(Passkey, Setup setup) : setup_(std::move(setup)) {
  delivery_ = std::make_unique<BusEventDelivery>(setup_.connection, *setup_.driver);
  EngineSetup engine;
  engine.mainThread = setup_.mainThread;
  engine.components = setup_.components;
  engine.events = delivery_.get();
  // Started for a client, the process has no window to show a warning in.
  engine.warn = [](std::string_view message) {
    std::fprintf(stderr, "netvane: %.*s\n", static_cast<int>(message.size()), message.data());
  };
  engine_ = std::make_unique<CLinkvane>(std::move(engine));
  // Pooled objects are lent to this object's creator alone, like the object itself.
  engine_->Pool().SetMaker(BusPoolObjectMaker(
      PoolObjectSetup{setup_.connection, setup_.driver, setup_.path, setup_.creator}));
}

LinkvaneObject::~LinkvaneObject() {
  busObject_.reset();
  creatorWatch_ = PeerWatch{};
  delivery_->Close();
  engine_.reset();
  delivery_.reset();
}

void LinkvaneObject::Start() {
  std::map<std::string, BusMethod::Handler> engineCalls;
  for (const BusMethodSpec& spec : interfaces::Linkvane1().methods) {
    const EngineMethodEntry* method = FindLinkvaneMethod(spec.name);
    if (method == nullptr) continue;  // answered with NotSupported
    engineCalls[spec.name] = [this, method](BusCall& call) { OnEngineCall(*method, call); };
  }
  // After the end the export stays until the object is destroyed (see End) and answers
  // like an object that is gone.
  auto unlessEnded = [this](void (LinkvaneObject::*handler)(BusCall&)) {
    return [this, handler](BusCall& call) {
      if (ended_) {
        call.ReplyError(kUnknownObject, "The object has ended");
      } else {
        (this->*handler)(call);
      }
    };
  };
  std::map<std::string, BusMethod::Handler> connectionPoint{
      {"Advise", unlessEnded(&LinkvaneObject::OnAdvise)},
      {"Unadvise", unlessEnded(&LinkvaneObject::OnUnadvise)}};
  std::map<std::string, BusMethod::Handler> lifetime{
      {"Release", unlessEnded(&LinkvaneObject::OnRelease)}};

  busObject_ = std::make_unique<BusObject>(std::vector<BusInterface>{
      BindInterface(interfaces::Linkvane1(), std::move(engineCalls)),
      BindInterface(interfaces::ConnectionPoint1(), std::move(connectionPoint)),
      BindInterface(interfaces::Object1(), std::move(lifetime))});
  // The object is its creator's alone: nobody else may call it, read its data or end it.
  busObject_->SetAccessCheck(
      [creator = setup_.creator](const std::string& sender) { return sender == creator; });
  busObject_->Export(setup_.connection, setup_.path);

  std::weak_ptr<LinkvaneObject> weak = weak_from_this();
  creatorWatch_ = setup_.connection->WatchPeer(setup_.creator, [weak] {
    if (auto self = weak.lock()) self->End();
  });
}

void LinkvaneObject::End() {
  if (ended_) return;
  ended_ = true;
  delivery_->Close();
  // The watch may be running the very callback that ended the object; it allows that.
  // The export stays: a deferred reply, such as that of an engine call delivering an
  // event right now, is checked by sd-bus against the method table, which must outlive
  // it. Every reply has gone out by the time the owner destroys the object.
  creatorWatch_ = PeerWatch{};
  // The pooled objects it lent stop answering with it, not only when it is freed.
  engine_->Pool().Clear();
  if (setup_.ended) setup_.ended(setup_.path);
}

void LinkvaneObject::OnRelease(BusCall&) {
  End();
}

void LinkvaneObject::OnEngineCall(const EngineMethodEntry& method, BusCall& call) {
  // The method may fire events and wait for their replies, which sd-bus cannot serve
  // from inside this handler: it runs as soon as the dispatch has returned.
  std::shared_ptr<BusPendingReply> reply = call.Defer();
  setup_.driver->RunOutsideDispatch([weak = weak_from_this(), &method, reply,
                                     in = std::move(call.In()), outCount = call.Out().size()] {
    const std::shared_ptr<LinkvaneObject> self = weak.lock();
    if (!self || self->ended_) {
      reply->ReplyError(kUnknownObject, "The object has ended");
      return;
    }
    VariantList out(outCount);
    try {
      method.call(*self->engine_, in, out);
    } catch (const std::exception& e) {
      reply->ReplyError(kFailed, e.what());
      return;
    } catch (...) {
      reply->ReplyError(kFailed, "The engine failed");
      return;
    }
    reply->Reply(out);
  });
}

void LinkvaneObject::OnAdvise(BusCall& call) {
  // A plain `o` argument names an object of the caller's.
  const Variant& sink = call.In().empty() ? Variant() : call.In()[0];
  if (!sink.IsObject() || sink.AsObject().busName.empty()) {
    call.ReplyError(kInvalidArgs, "Advise needs the path of a sink of the caller's");
    return;
  }
  call.Out()[0] = static_cast<int32_t>(delivery_->Advise(sink.AsObject()));
}

void LinkvaneObject::OnUnadvise(BusCall& call) {
  const std::optional<uint32_t> cookie = CookieOf(call);
  if (!cookie || !delivery_->Unadvise(*cookie))
    call.ReplyError(kInvalidArgs, "No sink is connected with this cookie");
}

}  // namespace netvane
