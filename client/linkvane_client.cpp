#include "client/linkvane_client.h"

#include <atomic>

#include "bus/bus_object.h"

namespace netvane {
namespace {

constexpr char kSinkPathPrefix[] = "/org/netvane/client/sink";

}  // namespace

LinkvaneClient::LinkvaneClient(std::shared_ptr<BusConnection> connection)
    : Linkvane1Proxy(std::move(connection)), events_(std::make_shared<LinkvaneEvents>()) {
  static std::atomic<unsigned> next{1};
  sinkPath_ = kSinkPathPrefix + std::to_string(next++);
}

LinkvaneClient::~LinkvaneClient() {
  if (!object_.IsNone())
    connection_->CallAsync({object_.busName, object_.path, interfaces::kObject1, "Release"}, "", {},
                           nullptr);
}

void LinkvaneClient::Create(const std::string& busName, const std::string& factoryPath) {
  const BusReply reply = Check(connection_->Call(
      {busName, factoryPath, interfaces::kClassFactory1, "CreateInstance"}, "", {}));
  if (reply.values.size() != 1 || !reply.values[0].IsObject() ||
      reply.values[0].AsObject().IsNone())
    throw BusCallError("org.freedesktop.DBus.Error.InvalidArgs", "the factory made no object");
  object_ = reply.values[0].AsObject();
  ExportSink();
  Check(connection_->Call({object_.busName, object_.path, interfaces::kConnectionPoint1, "Advise"},
                          "o", {ObjectRef{"", sinkPath_, nullptr}}));
}

void LinkvaneClient::Release() {
  if (object_.IsNone()) return;
  const ObjectRef object = std::exchange(object_, ObjectRef{});
  sink_.reset();
  Check(connection_->Call({object.busName, object.path, interfaces::kObject1, "Release"}, "", {}));
}

void LinkvaneClient::SetEvents(LinkvaneEvents events) {
  *events_ = std::move(events);
}

void LinkvaneClient::ExportSink() {
  std::map<std::string, BusMethod::Handler> handlers;
  for (const MethodEntry<LinkvaneEvents>& entry : LinkvaneEvents1HandlersAdaptor()) {
    handlers[std::string(entry.name)] = [events = events_, call = entry.call](BusCall& c) {
      call(*events, c.In(), c.Out());
    };
  }
  sink_ = std::make_unique<BusObject>(
      std::vector<BusInterface>{BindInterface(interfaces::LinkvaneEvents1(), std::move(handlers))});
  // Only the engine's process may fire events at this client.
  sink_->SetAccessCheck([engine = object_.busName](const std::string& sender) {
    return sender.empty() || sender == engine;
  });
  sink_->Export(connection_, sinkPath_);
}

VariantList LinkvaneClient::Invoke(const std::string& member, const VariantList& inValues) {
  return Call(interfaces::Linkvane1(), member, inValues);
}

}  // namespace netvane
