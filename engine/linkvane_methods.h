// The 43 methods of a Linkvane engine object, callable by name.
//
// One table serves every caller: the bus export of org.netvane.Linkvane1 and
// in-process servlets. Each entry converts its in values at the boundary, hands
// the work to the engine or the component that owns it and writes its out values;
// none throws for a bad argument or reports an error: outcomes travel in the out
// values and in events. Calls run on the engine's main thread.
#pragma once

#include <span>
#include <string_view>

#include "automation/variant.h"

namespace netvane {

class CLinkvane;

/// One method. `in` holds the values of the method's in arguments in interface
/// order as the binding converts them (long -> Int32, string -> String, byte array
/// or variant -> the value itself, object -> Object); a missing value, or one of the
/// wrong kind, reads as 0, the empty string or "no data". The method writes its out
/// values into `out` in the order of its out arguments; `out` is sized to their
/// count beforehand (the method grows it if it is shorter).
using EngineMethod = void (*)(CLinkvane& engine, const VariantList& in, VariantList& out);

struct EngineMethodEntry {
  std::string_view name;
  EngineMethod call;
};

/// In interface order (1..43); in values in the order of the method's in arguments,
/// out values written in the order of its out arguments (out is pre-sized to the count).
std::span<const EngineMethodEntry> LinkvaneMethods();

/// The entry named `name` (case-sensitive), or null.
const EngineMethodEntry* FindLinkvaneMethod(std::string_view name);

}  // namespace netvane
