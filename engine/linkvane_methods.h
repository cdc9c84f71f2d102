// The 43 methods of a Linkvane engine object, callable by name.
//
// One table serves every caller: the bus export of org.netvane.Linkvane1 and in-process
// servlets. It is the adaptor generated from the interface XML (interfaces/linkvane1.h):
// each entry converts its in values at the boundary, calls CLinkvane's method of that
// name (engine/linkvane_methods.cpp) and writes its out values; none throws for a bad
// argument or reports an error: outcomes travel in the out values and in events. Calls
// run on the engine's main thread.
#pragma once

#include <span>
#include <string_view>

#include "interfaces/linkvane1.h"

namespace netvane {

/// One method: `call(engine, in, out)` with the values of the method's in arguments in
/// interface order as the binding converts them (long -> Int32, string -> String, byte
/// array or variant -> the value itself, object -> Object); a missing value, or one of
/// the wrong kind, reads as 0, the empty string or "no data". The out values are written
/// in the order of the method's out arguments; `out` grows to their count.
using EngineMethodEntry = MethodEntry<Linkvane1Interface>;

/// In interface order (1..43).
std::span<const EngineMethodEntry> LinkvaneMethods();

/// The entry named `name` (case-sensitive), or null.
const EngineMethodEntry* FindLinkvaneMethod(std::string_view name);

}  // namespace netvane
