// The C++ client library of Netvane's mail object, on sd-bus.
#pragma once

#include <memory>
#include <string>

#include "client/com_smtp1_proxy.h"
#include "interfaces/com_smtp_events1.h"
#include "interfaces/interfaces.h"

namespace netvane {

class BusObject;

/// Handlers for the mail object's event (MailStatus of org.netvane.ComSMTPEvents1).
using ComSmtpEvents = ComSMTPEvents1Handlers;

/// One mail object as seen by a client: creates it through the class factory on
/// org.netvane.ComSMTP (which activates a netvane process of its own), calls SendMail,
/// PendingCount and ClearPending, receives MailStatus through a sink object of its own and
/// ends it. Owns the sink; shares the connection. Every member runs on the thread that
/// drives the connection; bus failures throw BusCallError.
class ComSmtpClient : public ComSMTP1Proxy {
 public:
  explicit ComSmtpClient(std::shared_ptr<BusConnection> connection);
  /// Ends the mail object if this client still holds it, without waiting.
  ~ComSmtpClient() override;

  void Create(const std::string& busName = interfaces::kComSmtpBusName,
              const std::string& factoryPath = interfaces::kComSmtpFactoryPath);
  void Release();

  /// Replaces the event handlers; an empty handler ignores its event.
  void SetEvents(ComSmtpEvents events);
  const std::string& SinkPath() const { return sinkPath_; }

  /// Calls a mail method by name with its in values in order; its out values in order.
  /// `spec`: another interface of the mail object (org.netvane.Secure1, say).
  VariantList Invoke(const std::string& member, const VariantList& inValues,
                     const BusInterfaceSpec& spec = interfaces::ComSMTP1());

 private:
  std::string sinkPath_;
  std::shared_ptr<ComSmtpEvents> events_;  // shared with the sink's handlers
};

}  // namespace netvane
