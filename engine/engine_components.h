// The components a real engine object owns, as the netvane process makes them.
#pragma once

#include "engine/components.h"

namespace netvane {

/// Makes the real HTTP client table, web server and multicast channels for an engine.
ComponentFactory& EngineComponents();

/// The process's end: waits until every multicast channel that was left while it still
/// had messages to send has sent them (each is bounded by its own finishing time).
void FinishEngineComponents();

}  // namespace netvane
