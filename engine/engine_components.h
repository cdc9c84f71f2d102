// The components a real engine object owns, as the netvane process makes them.
#pragma once

#include "engine/components.h"

namespace netvane {

/// Makes the real HTTP client table, web server and multicast channels for an engine.
ComponentFactory& EngineComponents();

}  // namespace netvane
