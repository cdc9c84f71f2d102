#include "app/exported_object.h"

#include <systemd/sd-bus.h>

#include <optional>

#include "interfaces/interfaces.h"

namespace netvane {
namespace {

constexpr char kInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";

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

ExportedObject::ExportedObject(ObjectSetup setup, const char* eventsInterface)
    : setup_(std::move(setup)),
      delivery_(
          std::make_unique<BusEventDelivery>(setup_.connection, *setup_.driver, eventsInterface)) {}

ExportedObject::~ExportedObject() {
  Unexport();
}

void ExportedObject::Unexport() {
  busObject_.reset();
  creatorWatch_ = PeerWatch{};
  delivery_->Close();
}

void ExportedObject::Export(const BusInterfaceSpec& classInterface,
                            std::map<std::string, BusMethod::Handler> handlers) {
  // After the end the export stays until the object is destroyed (see End) and answers
  // like an object that is gone.
  auto unlessEnded = [this](BusMethod::Handler handler) {
    return [this, handler = std::move(handler)](BusCall& call) {
      if (ended_) {
        call.ReplyError(kUnknownObject, "The object has ended");
      } else {
        handler(call);
      }
    };
  };
  for (auto& [name, handler] : handlers) handler = unlessEnded(std::move(handler));
  std::map<std::string, BusMethod::Handler> connectionPoint{
      {"Advise", unlessEnded([this](BusCall& call) { OnAdvise(call); })},
      {"Unadvise", unlessEnded([this](BusCall& call) { OnUnadvise(call); })}};
  std::map<std::string, BusMethod::Handler> lifetime{
      {"Release", unlessEnded([this](BusCall&) { End(); })}};

  busObject_ = std::make_unique<BusObject>(std::vector<BusInterface>{
      BindInterface(classInterface, std::move(handlers)),
      BindInterface(interfaces::ConnectionPoint1(), std::move(connectionPoint)),
      BindInterface(interfaces::Object1(), std::move(lifetime))});
  // The object is its creator's alone: nobody else may call it, read its data or end it.
  busObject_->SetAccessCheck(
      [creator = setup_.creator](const std::string& sender) { return sender == creator; });
  busObject_->Export(setup_.connection, setup_.path);

  std::weak_ptr<ExportedObject> weak = weak_from_this();
  creatorWatch_ = setup_.connection->WatchPeer(setup_.creator, [weak] {
    if (auto self = weak.lock()) self->End();
  });
}

void ExportedObject::End() {
  if (ended_) return;
  ended_ = true;
  delivery_->Close();
  // The watch may be running the very callback that ended the object; it allows that.
  // The export stays: a deferred reply, such as that of an engine call delivering an
  // event right now, is checked by sd-bus against the method table, which must outlive
  // it. Every reply has gone out by the time the owner destroys the object.
  creatorWatch_ = PeerWatch{};
  OnEnd();
  if (setup_.ended) setup_.ended(setup_.path);
}

void ExportedObject::OnAdvise(BusCall& call) {
  // A plain `o` argument names an object of the caller's.
  const Variant& sink = call.In().empty() ? Variant() : call.In()[0];
  if (!sink.IsObject() || sink.AsObject().busName.empty()) {
    call.ReplyError(kInvalidArgs, "Advise needs the path of a sink of the caller's");
    return;
  }
  call.Out()[0] = static_cast<int32_t>(delivery_->Advise(sink.AsObject()));
}

void ExportedObject::OnUnadvise(BusCall& call) {
  const std::optional<uint32_t> cookie = CookieOf(call);
  if (!cookie || !delivery_->Unadvise(*cookie))
    call.ReplyError(kInvalidArgs, "No sink is connected with this cookie");
}

}  // namespace netvane
