// One ComSMTP mail object as it is exported on the bus.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/bus_event_delivery.h"
#include "app/class_factory.h"
#include "app/loop_driver.h"
#include "bus/bus_object.h"
#include "mail/com_smtp.h"

namespace netvane {

/// One mail object on the bus: owns its CComSMTP, the delivery of its MailStatus events
/// and its export at one path (org.netvane.ComSMTP1, org.netvane.ConnectionPoint1,
/// org.netvane.Object1), which answers only the object's creator. It ends on Release or
/// when the creator leaves the bus; from then on it delivers nothing and answers every
/// call with UnknownObject, and its owner, told through the ended handler, destroys it
/// from the top of the loop. Main thread only.
class ComSmtpObject : public std::enable_shared_from_this<ComSmtpObject>,
                      private MailEventDelivery {
 public:
  using EndedHandler = std::function<void(const std::string& path)>;

  using Setup = ObjectSetup;

  /// Makes the mail object and exports it. Throws std::system_error when it cannot be
  /// exported.
  static std::shared_ptr<ComSmtpObject> Create(Setup setup);
  ~ComSmtpObject();
  ComSmtpObject(const ComSmtpObject&) = delete;
  ComSmtpObject& operator=(const ComSmtpObject&) = delete;

  const std::string& Path() const { return setup_.path; }
  bool Ended() const { return ended_; }
  /// A mail is in flight (the session-end handling asks about it).
  bool IsBusy() const { return mail_ && mail_->IsBusy(); }

  /// Stops answering and delivering and tells the owner; the rest goes with the object.
  void End();

  struct Passkey {};
  ComSmtpObject(Passkey, Setup setup);

 private:
  void Start();
  void MailStatus(int32_t mailId, int32_t status) override;
  void OnAdvise(BusCall& call);
  void OnUnadvise(BusCall& call);

  Setup setup_;
  std::unique_ptr<BusEventDelivery> delivery_;
  std::unique_ptr<CComSMTP> mail_;  // ends before the delivery it fires into
  std::unique_ptr<BusObject> busObject_;
  PeerWatch creatorWatch_;
  bool ended_ = false;
};

}  // namespace netvane
