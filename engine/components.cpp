/*
 * Backs NoComponents() with one stateless factory, built on the first call and shared by every
 * engine whose setup names no factory.
 */
#include "engine/components.h"

namespace netvane {
namespace {

class NoComponentFactory final : public ComponentFactory {
 public:
  PartPtr<WebServerPart> MakeWebServer(CLinkvane&) override { return nullptr; }
  PartPtr<ClientTablePart> MakeClientTable(CLinkvane&) override { return nullptr; }
};

}  // namespace

ComponentFactory& NoComponents() {
  static NoComponentFactory factory;
  return factory;
}

}  // namespace netvane
