#include "app/com_smtp_object.h"

#include <systemd/sd-bus.h>

#include <cstdio>
#include <map>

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

std::shared_ptr<ComSmtpObject> ComSmtpObject::Create(Setup setup) {
  auto object = std::make_shared<ComSmtpObject>(Passkey{}, std::move(setup));
  object->Start();
  return object;
}

ComSmtpObject::ComSmtpObject(Passkey, Setup setup) : setup_(std::move(setup)) {
  delivery_ = std::make_unique<BusEventDelivery>(setup_.connection, *setup_.driver,
                                                 interfaces::kComSmtpEvents1);
  ComSmtpSetup mail;
  mail.mainThread = setup_.mainThread;
  mail.events = this;
  // Started for a client, the process has no window to show a warning in.
  mail.warn = [](std::string_view message) {
    std::fprintf(stderr, "netvane: %.*s\n", static_cast<int>(message.size()), message.data());
  };
  mail_ = std::make_unique<CComSMTP>(std::move(mail));
}

ComSmtpObject::~ComSmtpObject() {
  busObject_.reset();
  creatorWatch_ = PeerWatch{};
  delivery_->Close();
  mail_.reset();
  delivery_.reset();
}

void ComSmtpObject::Start() {
  std::map<std::string, BusMethod::Handler> mailCalls;
  for (const MethodEntry<ComSMTP1Interface>& entry : ComSMTP1Adaptor()) {
    mailCalls[std::string(entry.name)] = [this, call = entry.call](BusCall& c) {
      if (ended_) {
        c.ReplyError(kUnknownObject, "The object has ended");
        return;
      }
      // The three methods only touch the queue: they never fire an event, so they run
      // inside the dispatch.
      try {
        call(*mail_, c.In(), c.Out());
      } catch (const std::exception& e) {
        c.ReplyError(kFailed, e.what());
      }
    };
  }
  auto unlessEnded = [this](void (ComSmtpObject::*handler)(BusCall&)) {
    return [this, handler](BusCall& call) {
      if (ended_) {
        call.ReplyError(kUnknownObject, "The object has ended");
      } else {
        (this->*handler)(call);
      }
    };
  };
  std::map<std::string, BusMethod::Handler> connectionPoint{
      {"Advise", unlessEnded(&ComSmtpObject::OnAdvise)},
      {"Unadvise", unlessEnded(&ComSmtpObject::OnUnadvise)}};
  std::map<std::string, BusMethod::Handler> lifetime{{"Release", [this](BusCall& call) {
                                                        if (ended_) {
                                                          call.ReplyError(kUnknownObject,
                                                                          "The object has ended");
                                                        } else {
                                                          End();
                                                        }
                                                      }}};

  busObject_ = std::make_unique<BusObject>(std::vector<BusInterface>{
      BindInterface(interfaces::ComSMTP1(), std::move(mailCalls)),
      BindInterface(interfaces::ConnectionPoint1(), std::move(connectionPoint)),
      BindInterface(interfaces::Object1(), std::move(lifetime))});
  // The object is its creator's alone: nobody else may submit mail through it, read its
  // queue or end it.
  busObject_->SetAccessCheck(
      [creator = setup_.creator](const std::string& sender) { return sender == creator; });
  busObject_->Export(setup_.connection, setup_.path);

  std::weak_ptr<ComSmtpObject> weak = weak_from_this();
  creatorWatch_ = setup_.connection->WatchPeer(setup_.creator, [weak] {
    if (auto self = weak.lock()) self->End();
  });
}

void ComSmtpObject::End() {
  if (ended_) return;
  ended_ = true;
  delivery_->Close();
  creatorWatch_ = PeerWatch{};
  if (setup_.ended) setup_.ended(setup_.path);
}

void ComSmtpObject::MailStatus(int32_t mailId, int32_t status) {
  delivery_->DeliverNamed("MailStatus", {Variant(mailId), Variant(status)}, ObjectRef{});
}

void ComSmtpObject::OnAdvise(BusCall& call) {
  const Variant& sink = call.In().empty() ? Variant() : call.In()[0];
  if (!sink.IsObject() || sink.AsObject().busName.empty()) {
    call.ReplyError(kInvalidArgs, "Advise needs the path of a sink of the caller's");
    return;
  }
  call.Out()[0] = static_cast<int32_t>(delivery_->Advise(sink.AsObject()));
}

void ComSmtpObject::OnUnadvise(BusCall& call) {
  const std::optional<uint32_t> cookie = CookieOf(call);
  if (!cookie || !delivery_->Unadvise(*cookie))
    call.ReplyError(kInvalidArgs, "No sink is connected with this cookie");
}

}  // namespace netvane
