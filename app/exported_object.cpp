#include "app/exported_object.h"

#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "interfaces/interfaces.h"

namespace netvane {
namespace {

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
  DropPeers();
}

void ExportedObject::DropPeers() {
  // The object goes from the top of the loop, where no peer is being processed.
  for (const auto& peer : peers_) setup_.connection->RemoveCompanion(*peer);
  peers_.clear();
}

void ExportedObject::Export(const BusInterfaceSpec& classInterface, HandlerMap handlers,
                            std::vector<std::pair<const BusInterfaceSpec*, HandlerMap>> more) {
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
  std::map<std::string, BusMethod::Handler> peer{
      {"Connect", unlessEnded([this](BusCall& call) { OnConnect(call); })}};

  std::vector<BusInterface> bound{
      BindInterface(classInterface, std::move(handlers)),
      BindInterface(interfaces::ConnectionPoint1(), std::move(connectionPoint)),
      BindInterface(interfaces::Object1(), std::move(lifetime)),
      BindInterface(interfaces::Peer1(), std::move(peer))};
  for (auto& interface : more) {
    for (auto& [name, handler] : interface.second) handler = unlessEnded(std::move(handler));
    bound.push_back(BindInterface(*interface.first, std::move(interface.second)));
  }
  busObject_ = std::make_unique<BusObject>(std::move(bound));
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
  ShutdownPeers();
  // The watch may be running the very callback that ended the object; it allows that.
  // The export stays: a deferred reply, such as that of an engine call delivering an
  // event right now, is checked by sd-bus against the method table, which must outlive
  // it. Every reply has gone out by the time the owner destroys the object.
  creatorWatch_ = PeerWatch{};
  OnEnd();
  if (setup_.ended) setup_.ended(setup_.path);
}

void ExportedObject::OnAdvise(BusCall& call) {
  // A plain `o` argument names an object of the caller's: on the bus at the sender's
  // unique name, on a peer connection at the peer itself (no name at all).
  const Variant& sink = call.In().empty() ? Variant() : call.In()[0];
  const bool overPeer = call.Sender().empty();
  if (!sink.IsObject() || (sink.AsObject().busName.empty() && !overPeer) || !call.Connection()) {
    call.ReplyError(kInvalidArgs, "Advise needs the path of a sink of the caller's");
    return;
  }
  call.Out()[0] = static_cast<int32_t>(delivery_->Advise(call.Connection(), sink.AsObject()));
}

void ExportedObject::OnConnect(BusCall& call) {
  if (creatorPid_ <= 0) {
    // The creator's process, as the bus daemon knows it: the one process whose writes the
    // peer connection serves.
    sd_bus_creds* creds = nullptr;
    pid_t pid = 0;
    if (sd_bus_get_name_creds(setup_.connection->Raw(), setup_.creator.c_str(), SD_BUS_CREDS_PID,
                              &creds) >= 0)
      sd_bus_creds_get_pid(creds, &pid);
    sd_bus_creds_unref(creds);
    if (pid <= 0) {
      call.ReplyError(kFailed, "The creator's process is not known to the bus");
      return;
    }
    creatorPid_ = pid;
  }
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    call.ReplyError(kFailed, std::string("No socket pair: ") + std::strerror(errno));
    return;
  }
  std::shared_ptr<BusConnection> peer;
  try {
    peer = BusConnection::ServePeer(ends[0], creatorPid_);
    // The connection is checked as a whole (the creator's process alone writes on it),
    // and its calls carry no sender to check.
    busObject_->Export(peer, setup_.path, [](const std::string&) { return true; });
  } catch (const std::exception& e) {
    close(ends[1]);
    call.ReplyError(kFailed, std::string("No peer connection: ") + e.what());
    return;
  }
  std::weak_ptr<ExportedObject> weak = weak_from_this();
  std::weak_ptr<BusConnection> weakPeer = peer;
  setup_.connection->AddCompanion(peer, [weak, weakPeer] {
    const auto self = weak.lock();
    const auto closed = weakPeer.lock();
    if (self && closed) self->OnPeerClosed(closed);
  });
  peers_.push_back(std::move(peer));
  call.Out()[0] = Variant(int32_t{ends[1]});  // sent, then closed by the binding
}

void ExportedObject::OnPeerClosed(const std::shared_ptr<BusConnection>& peer) {
  // Run from the loop after the connection has closed, outside its dispatch.
  if (busObject_) busObject_->Unexport(*peer);
  delivery_->DropConnection(*peer);
  std::erase(peers_, peer);
}

void ExportedObject::ShutdownPeers() {
  for (const auto& peer : peers_) {
    if (sd_bus_get_current_message(peer->Raw()) == nullptr) {
      peer->Shutdown();
      continue;
    }
    // A Release sent over this very connection: its answer goes out first.
    std::weak_ptr<BusConnection> weak = peer;
    setup_.driver->RunOutsideDispatch([weak] {
      if (auto p = weak.lock()) p->Shutdown();
    });
  }
}

void ExportedObject::OnUnadvise(BusCall& call) {
  const std::optional<uint32_t> cookie = CookieOf(call);
  if (!cookie || !delivery_->Unadvise(*cookie))
    call.ReplyError(kInvalidArgs, "No sink is connected with this cookie");
}

}  // namespace netvane
