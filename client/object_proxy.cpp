#include "client/object_proxy.h"

#include "interfaces/interfaces.h"

namespace netvane {

ObjectProxy::~ObjectProxy() {
  if (!object_.IsNone() && sink_)
    connection_->CallAsync({object_.busName, object_.path, interfaces::kObject1, "Release"}, "", {},
                           nullptr);
}

void ObjectProxy::CreateWithSink(const std::string& busName, const std::string& factoryPath,
                                 BusInterface sink, const std::string& sinkPath) {
  const BusReply reply = Check(connection_->Call(
      {busName, factoryPath, interfaces::kClassFactory1, "CreateInstance"}, "", {}));
  if (reply.values.size() != 1 || !reply.values[0].IsObject() ||
      reply.values[0].AsObject().IsNone())
    throw BusCallError("org.freedesktop.DBus.Error.InvalidArgs", "the factory made no object");
  object_ = reply.values[0].AsObject();
  sink_ = std::make_unique<BusObject>(std::vector<BusInterface>{std::move(sink)});
  // Only the object's process may fire events at this client.
  sink_->SetAccessCheck([owner = object_.busName](const std::string& sender) {
    return sender.empty() || sender == owner;
  });
  sink_->Export(connection_, sinkPath);
  Check(connection_->Call({object_.busName, object_.path, interfaces::kConnectionPoint1, "Advise"},
                          "o", {ObjectRef{"", sinkPath, nullptr}}));
}

void ObjectProxy::EndObject() {
  if (object_.IsNone()) return;
  const ObjectRef object = std::exchange(object_, ObjectRef{});
  sink_.reset();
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
  BusReply reply = Check(connection_->Call({object_.busName, object_.path, spec.name, method.name},
                                           method.InSignature(), inValues));
  if (reply.values.size() != method.OutArgs().size())
    throw BusCallError("org.freedesktop.DBus.Error.InvalidArgs",
                       method.name + " answered with the wrong number of values");
  return std::move(reply.values);
}

VariantList ObjectProxy::Call(const BusInterfaceSpec& spec, const std::string& member,
                              const VariantList& inValues) {
  for (size_t i = 0; i < spec.methods.size(); ++i) {
    if (spec.methods[i].name == member) return Call(spec, i, inValues);
  }
  throw BusCallError("org.freedesktop.DBus.Error.UnknownMethod", member);
}

}  // namespace netvane
