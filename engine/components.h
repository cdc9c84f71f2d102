// The engine object's view of the components it owns.
//
// The web server, the HTTP client table and the multicast channel implement these
// interfaces; the engine calls them on the main thread only. A component is made
// by its owner on the heap and ends through its Dispose(), which stops whatever
// threads it runs, waits for them and frees the object; PartPtr does that for the
// engine. Components keep a plain back pointer to the engine and never outlive it.
#pragma once

#include <memory>
#include <string>

#include "automation/variant.h"
#include "http/client_table_part.h"
#include "loop/main_thread.h"
#include "multicast/multicast_part.h"
#include "server/web_server_part.h"

namespace netvane {

class CLinkvane;

/// Ends a component through its Dispose().
struct DisposePart {
  template <class T>
  void operator()(T* part) const {
    part->Dispose();
  }
};
template <class T>
using PartPtr = std::unique_ptr<T, DisposePart>;

/// Makes the components an engine object owns: the web server and the client table
/// once each, during the engine's construction; a multicast channel for each start of
/// one. Main thread; the factory outlives the engines it serves.
class ComponentFactory {
 public:
  virtual ~ComponentFactory() = default;
  virtual PartPtr<WebServerPart> MakeWebServer(CLinkvane& engine) = 0;
  virtual PartPtr<ClientTablePart> MakeClientTable(CLinkvane& engine) = 0;
  /// Called by each MultiCastStart that finds no channel; none makes no channel.
  virtual PartPtr<MulticastPart> MakeMulticastChannel(CLinkvane& engine) {
    return PartPtr<MulticastPart>();
  }
};

/// A factory that makes nothing: an engine without web server and client table.
ComponentFactory& NoComponents();

}  // namespace netvane
