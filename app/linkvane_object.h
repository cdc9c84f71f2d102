// One Linkvane engine object as it is exported on the bus.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/bus_event_delivery.h"
#include "app/class_factory.h"
#include "app/loop_driver.h"
#include "bus/bus_object.h"
#include "engine/components.h"
#include "engine/linkvane.h"
#include "engine/linkvane_methods.h"

namespace netvane {

/// One engine object on the bus: owns its CLinkvane, the delivery of its events and its
/// export at one path (org.netvane.Linkvane1, org.netvane.ConnectionPoint1,
/// org.netvane.Object1), which answers only the object's creator. It ends on Release or
/// when the creator leaves the bus: from then on it delivers nothing and answers every
/// call with UnknownObject, and its owner, told through the ended handler, destroys it
/// from the top of the loop, so an engine that is still delivering an event, or a reply
/// still to be sent, is never freed under it.
/// Main thread only.
class LinkvaneObject : public std::enable_shared_from_this<LinkvaneObject> {
 public:
  using EndedHandler = std::function<void(const std::string& path)>;

  struct Setup : ObjectSetup {
    ComponentFactory* components = nullptr;  // NoComponents() when null
  };

  /// Makes the engine and exports it. Throws std::system_error when it cannot be exported.
  static std::shared_ptr<LinkvaneObject> Create(Setup setup);
  ~LinkvaneObject();
  LinkvaneObject(const LinkvaneObject&) = delete;
  LinkvaneObject& operator=(const LinkvaneObject&) = delete;

  const std::string& Path() const { return setup_.path; }
  const std::string& Creator() const { return setup_.creator; }
  bool Ended() const { return ended_; }

  /// Stops answering and delivering and tells the owner; the rest goes with the object.
  void End();

  struct Passkey {};
  LinkvaneObject(Passkey, Setup setup);

 private:
  void Start();
  void OnEngineCall(const EngineMethodEntry& method, BusCall& call);
  void OnAdvise(BusCall& call);
  void OnUnadvise(BusCall& call);
  void OnRelease(BusCall& call);

  Setup setup_;
  std::unique_ptr<BusEventDelivery> delivery_;
  std::unique_ptr<CLinkvane> engine_;  // ends before the delivery it fires into
  std::unique_ptr<BusObject> busObject_;
  PeerWatch creatorWatch_;
  bool ended_ = false;
};

}  // namespace netvane
