// The components a real engine object owns, as the netvane process makes them.
#pragma once

#include "engine/components.h"

namespace netvane {

/// Makes the real web server (and, once it exists, the HTTP client table) for an engine.
ComponentFactory& EngineComponents();

}  // namespace netvane
