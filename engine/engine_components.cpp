#include "engine/engine_components.h"

#include "component/engine_link.h"
#include "engine/linkvane.h"
#include "http/http_client_table.h"
#include "multicast/multicast_socket.h"
#include "server/web_server.h"

namespace netvane {
namespace {

// The link a component gets from its engine. The notification handle is set later, once
// the engine has made its notification window (SetNotifyHandle).
EngineLink LinkOf(CLinkvane& engine) {
  EngineLink link;
  link.acceptingWork = [&engine] { return engine.AcceptingWork(); };
  link.notify = engine.NotifyWindowHandle();
  link.mainThread = &engine.MainThreadRef();
  link.clock = &engine.ClockRef();
  return link;
}

class RealComponentFactory final : public ComponentFactory {
 public:
  PartPtr<WebServerPart> MakeWebServer(CLinkvane& engine) override {
    return PartPtr<WebServerPart>(new CWebServer(LinkOf(engine)));
  }
  PartPtr<ClientTablePart> MakeClientTable(CLinkvane& engine) override {
    return PartPtr<ClientTablePart>(new CHttpClientTable(LinkOf(engine)));
  }
  PartPtr<MulticastPart> MakeMulticastChannel(CLinkvane& engine) override {
    return PartPtr<MulticastPart>(new CMultiCastSocket(LinkOf(engine)));
  }
};

}  // namespace

ComponentFactory& EngineComponents() {
  static RealComponentFactory factory;
  return factory;
}

void FinishEngineComponents() {
  CMultiCastSocket::FinishLeftChannels();
}

}  // namespace netvane
