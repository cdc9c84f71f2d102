// One ComSMTP mail object as it is exported on the bus.
#pragma once

#include <memory>

#include "app/exported_object.h"
#include "mail/com_smtp.h"

namespace netvane {

/// One mail object on the bus (org.netvane.ComSMTP1 beside what every exported object
/// has): owns its CComSMTP and turns its reports into MailStatus events. Main thread only.
class ComSmtpObject final : public ExportedObject, private MailEventDelivery {
 public:
  using Setup = ObjectSetup;

  /// Makes the mail object and exports it. Throws std::system_error when it cannot be
  /// exported.
  static std::shared_ptr<ComSmtpObject> Create(Setup setup);
  ~ComSmtpObject() override;

  /// A mail is in flight (the session-end handling asks about it).
  bool IsBusy() const { return mail_ && mail_->IsBusy(); }
  /// The mail object's busy-at-shutdown prompt while a mail is in flight.
  std::string_view SessionEndPrompt() override {
    return IsBusy() ? kMailBusyAtShutdownPrompt : std::string_view();
  }

  struct Passkey {};
  ComSmtpObject(Passkey, Setup setup);

 private:
  void Start();
  void MailStatus(int32_t mailId, int32_t status) override;

  std::unique_ptr<CComSMTP> mail_;  // ends before the delivery it fires into
};

}  // namespace netvane
