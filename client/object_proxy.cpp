#include "client/object_proxy.h"

namespace netvane {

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
