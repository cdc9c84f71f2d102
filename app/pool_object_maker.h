// The classes of an engine's object pool as the engine's bus clients reach them.
#pragma once

#include <memory>
#include <string>

#include "app/loop_driver.h"
#include "bus/bus_connection.h"
#include "engine/object_pool.h"

namespace netvane {

/// What the pool's objects of one engine object are made with.
struct PoolObjectSetup {
  std::shared_ptr<BusConnection> connection;  // the engine's connection
  LoopDriver* driver = nullptr;               // serves the bus while a class factory answers
  std::string enginePath;                     // lent objects are exported below it
  std::string creator;                        // the only sender a lent object answers
};

/// Makes the pool's objects for an engine object on the bus, each exported at
/// <enginePath>/pool/<n> under org.netvane.Dispatch1 and org.netvane.Object1, answering
/// only the engine's creator; the reference carries the connection's unique name and
/// that path, and the object itself for in-process callers (servlets). The export lasts
/// while the pool holds the object or the client holds a reference of its own (each
/// AcquireObject over the bus adds one, Object1.Release on the object ends one).
/// In-process classes (registered in the process, or plugins) are made here. A class
/// file of kind=dbus is made by its class factory (org.netvane.ClassFactory1 at
/// bus_name and path), the loop serving the bus meanwhile; that object answers only
/// this process, so the export forwards each Invoke to it by member name (the interface
/// and argument types read from its introspection), and org.netvane.Object1.Release
/// ends the engine's reference once nothing holds the object. Main thread only.
ObjectMaker BusPoolObjectMaker(PoolObjectSetup setup);

}  // namespace netvane
