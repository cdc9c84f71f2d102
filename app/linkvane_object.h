// One Linkvane engine object as it is exported on the bus.
#pragma once

#include <memory>

#include "app/exported_object.h"
#include "engine/components.h"
#include "engine/linkvane.h"
#include "engine/linkvane_methods.h"

namespace netvane {

/// One engine object on the bus (org.netvane.Linkvane1 beside what every exported object
/// has): owns its CLinkvane, whose events go to the object's sinks. Engine calls run just
/// outside the bus dispatch, as they may fire events and wait for their replies. Main
/// thread only.
class LinkvaneObject final : public ExportedObject {
 public:
  struct Setup : ObjectSetup {
    ComponentFactory* components = nullptr;  // NoComponents() when null
  };

  /// Makes the engine and exports it. Throws std::system_error when it cannot be exported.
  static std::shared_ptr<LinkvaneObject> Create(const Setup& setup);
  ~LinkvaneObject() override;

  /// The busy-at-shutdown prompt while the engine's work is busy.
  std::string_view SessionEndPrompt() override;

  struct Passkey {};
  LinkvaneObject(Passkey, const Setup& setup);

 private:
  void Start();
  void OnEnd() override;
  void OnEngineCall(const EngineMethodEntry& method, BusCall& call);

  std::unique_ptr<CLinkvane> engine_;  // ends before the delivery it fires into
};

}  // namespace netvane
