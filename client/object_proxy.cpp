#include "client/object_proxy.h"

#include <unistd.h>

#include "interfaces/interfaces.h"

namespace netvane {

ObjectProxy::~ObjectProxy() {
  // The object is ended through the bus, whose connection outlives this proxy and
  // sends the call when it is next processed or closed.
  if (!object_.IsNone() && sink_)
    connection_->CallAsync({object_.busName, object_.path, interfaces::kObject1, "Release"}, "", {},
                           nullptr);
  sink_.reset();
  ClosePeer();
}

BusTarget ObjectProxy::Target(const std::string& interface, const std::string& member) const {
  // A peer connection has no bus names: the object is the peer's.
  return {peer_ ? std::string() : object_.busName, object_.path, interface, member};
}

std::shared_ptr<BusConnection> ObjectProxy::ConnectPeer() {
  const BusReply reply =
      connection_->Call({object_.busName, object_.path, interfaces::kPeer1, "Connect"}, "", {});
  // An engine that offers no peer connection is used through the bus.
  if (!reply.ok) return nullptr;
  const int fd = reply.values.size() == 1 ? adaptor::ReplyDescriptor(reply.values[0]) : -1;
  if (fd < 0) return nullptr;
  std::shared_ptr<BusConnection> peer;
  try {
    peer = BusConnection::OpenPeer(fd);
  } catch (const std::system_error&) {
    return nullptr;
  }
  std::weak_ptr<BusConnection> weak = peer;
  connection_->AddCompanion(peer, [this, weak] {
    // The engine ended the object (or went away): its calls go through the bus again,
    // where the object answers for itself.
    if (peer_ && peer_ == weak.lock()) peer_.reset();
  });
  return peer;
}

void ObjectProxy::ClosePeer() {
  if (!peer_) return;
  connection_->RemoveCompanion(*peer_);
  peer_.reset();
}

void ObjectProxy::CreateWithSink(const std::string& busName, const std::string& factoryPath,
                                 BusInterface sink, const std::string& sinkPath) {
  const BusReply reply = Check(connection_->Call(
      {busName, factoryPath, interfaces::kClassFactory1, "CreateInstance"}, "", {}));
  if (reply.values.size() != 1 || !reply.values[0].IsObject() ||
      reply.values[0].AsObject().IsNone())
    throw BusCallError("org.freedesktop.DBus.Error.InvalidArgs", "the factory made no object");
  object_ = reply.values[0].AsObject();
  if (usePeer_) peer_ = ConnectPeer();
  sink_ = std::make_unique<BusObject>(std::vector<BusInterface>{std::move(sink)});
  // Only the object's process may fire events at this client: on the bus the sender
  // says who calls; a peer connection (no sender) leads to that process alone.
  sink_->SetAccessCheck([owner = object_.busName](const std::string& sender) {
    return sender.empty() || sender == owner;
  });
  sink_->Export(peer_ ? peer_ : connection_, sinkPath);
  const VariantList advise{ObjectRef{"", sinkPath, nullptr}};
  const std::shared_ptr<BusConnection> peer = peer_;  // its closing lets peer_ go
  BusReply advised =
      CallConnection()->Call(Target(interfaces::kConnectionPoint1, "Advise"), "o", advise);
  if (!advised.ok && peer && !peer->IsOpen()) {
    // The engine refused the connection (it did not recognise this process as the
    // creator's): the bus carries everything, as without one.
    sink_->Unexport(*peer);
    ClosePeer();
    sink_->Export(connection_, sinkPath);
    advised = connection_->Call(Target(interfaces::kConnectionPoint1, "Advise"), "o", advise);
  }
  Check(std::move(advised));
}

void ObjectProxy::EndObject() {
  if (object_.IsNone()) return;
  const ObjectRef object = std::exchange(object_, ObjectRef{});
  sink_.reset();
  // Released through the bus: the engine then shuts the peer connection down.
  ClosePeer();
  Check(connection_->Call({object.busName, object.path, interfaces::kObject1, "Release"}, "", {}));
}

BusReply ObjectProxy::Check(BusReply reply) {
  if (!reply.ok) throw BusCallError(reply.errorName, reply.errorMessage);
  return reply;
}

VariantList ObjectProxy::Call(const BusInterfaceSpec& spec, size_t index,
                              const VariantList& inValues) {
  const BusMethodSpec& method = spec.methods.at(index);
  if (object_.IsNone())
    throw BusCallError("org.freedesktop.DBus.Error.UnknownObject", "no engine object");
  const std::shared_ptr<BusConnection> connection = CallConnection();
  BusReply reply =
      Check(connection->Call(Target(spec.name, method.name), method.InSignature(), inValues));
  if (reply.values.size() != method.OutArgs().size())
    throw BusCallError("org.freedesktop.DBus.Error.InvalidArgs",
                       method.name + " answered with the wrong number of values");
  return std::move(reply.values);
}

void ObjectProxy::CallAsync(const BusInterfaceSpec& spec, size_t index, const VariantList& inValues,
                            BusConnection::DetailedReplyHandler done, uint64_t timeoutUsec) {
  const BusMethodSpec& method = spec.methods.at(index);
  if (object_.IsNone()) {
    done(BusReply{false, {}, "org.freedesktop.DBus.Error.UnknownObject", "no engine object"});
    return;
  }
  const size_t outs = method.OutArgs().size();
  auto checked = [outs, name = method.name, done = std::move(done)](BusReply reply) {
    if (reply.ok && reply.values.size() != outs) {
      reply = BusReply{false,
                       {},
                       "org.freedesktop.DBus.Error.InvalidArgs",
                       name + " answered with the wrong number of values"};
    }
    done(std::move(reply));
  };
  if (!CallConnection()->CallAsyncDetailed(Target(spec.name, method.name), method.InSignature(),
                                           inValues, checked, timeoutUsec)) {
    checked(BusReply{
        false, {}, "org.freedesktop.DBus.Error.Disconnected", method.name + " could not be sent"});
  }
}

VariantList ObjectProxy::Call(const BusInterfaceSpec& spec, const std::string& member,
                              const VariantList& inValues) {
  for (size_t i = 0; i < spec.methods.size(); ++i) {
    if (spec.methods[i].name == member) return Call(spec, i, inValues);
  }
  throw BusCallError("org.freedesktop.DBus.Error.UnknownMethod", member);
}

}  // namespace netvane
