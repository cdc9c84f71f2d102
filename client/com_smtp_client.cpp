#include "client/com_smtp_client.h"

#include <atomic>

#include "bus/bus_object.h"

namespace netvane {

ComSmtpClient::ComSmtpClient(std::shared_ptr<BusConnection> connection)
    : ComSMTP1Proxy(std::move(connection)), events_(std::make_shared<ComSmtpEvents>()) {
  static std::atomic<unsigned> next{1};
  sinkPath_ = "/org/netvane/client/mailsink" + std::to_string(next++);
}

ComSmtpClient::~ComSmtpClient() {
  if (!object_.IsNone())
    connection_->CallAsync({object_.busName, object_.path, interfaces::kObject1, "Release"}, "", {},
                           nullptr);
}

void ComSmtpClient::Create(const std::string& busName, const std::string& factoryPath) {
  const BusReply reply = Check(connection_->Call(
      {busName, factoryPath, interfaces::kClassFactory1, "CreateInstance"}, "", {}));
  if (reply.values.size() != 1 || !reply.values[0].IsObject() ||
      reply.values[0].AsObject().IsNone())
    throw BusCallError("org.freedesktop.DBus.Error.InvalidArgs", "the factory made no object");
  object_ = reply.values[0].AsObject();

  std::map<std::string, BusMethod::Handler> handlers;
  for (const MethodEntry<ComSmtpEvents>& entry : ComSMTPEvents1HandlersAdaptor()) {
    handlers[std::string(entry.name)] = [events = events_, call = entry.call](BusCall& c) {
      call(*events, c.In(), c.Out());
    };
  }
  sink_ = std::make_unique<BusObject>(
      std::vector<BusInterface>{BindInterface(interfaces::ComSMTPEvents1(), std::move(handlers))});
  // Only the mail object's process may fire events at this client.
  sink_->SetAccessCheck([owner = object_.busName](const std::string& sender) {
    return sender.empty() || sender == owner;
  });
  sink_->Export(connection_, sinkPath_);
  Check(connection_->Call({object_.busName, object_.path, interfaces::kConnectionPoint1, "Advise"},
                          "o", {ObjectRef{"", sinkPath_, nullptr}}));
}

void ComSmtpClient::Release() {
  if (object_.IsNone()) return;
  const ObjectRef object = std::exchange(object_, ObjectRef{});
  sink_.reset();
  Check(connection_->Call({object.busName, object.path, interfaces::kObject1, "Release"}, "", {}));
}

void ComSmtpClient::SetEvents(ComSmtpEvents events) {
  *events_ = std::move(events);
}

}  // namespace netvane
