/*
 * Gives a mail client its own event sink path and handler set, and passes creation, release and
 * calls on to the proxy base class.
 */
#include "client/com_smtp_client.h"

#include <atomic>

#include "bus/bus_object.h"

namespace netvane {

ComSmtpClient::ComSmtpClient(std::shared_ptr<BusConnection> connection)
    : ComSMTP1Proxy(std::move(connection)), events_(std::make_shared<ComSmtpEvents>()) {
  // The counter is shared by the whole process, so clients on one connection get different paths:
  // mailsink1, then mailsink2.
  static std::atomic<unsigned> next{1};
  sinkPath_ = "/org/netvane/client/mailsink" + std::to_string(next++);
}

ComSmtpClient::~ComSmtpClient() = default;

void ComSmtpClient::Create(const std::string& busName, const std::string& factoryPath) {
  CreateWithSink(
      busName, factoryPath,
      BindHandlers(interfaces::ComSMTPEvents1(), ComSMTPEvents1HandlersAdaptor(), events_),
      sinkPath_);
}

void ComSmtpClient::Release() {
  EndObject();
}

// Assigns into the shared object rather than replacing the pointer, so handlers already bound by
// Create see the change.
void ComSmtpClient::SetEvents(ComSmtpEvents events) {
  *events_ = std::move(events);
}

VariantList ComSmtpClient::Invoke(const std::string& member, const VariantList& inValues,
                                  const BusInterfaceSpec& spec) {
  return Call(spec, member, inValues);
}

}  // namespace netvane
