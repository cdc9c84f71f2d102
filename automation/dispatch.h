// Dispatch: a late-bound in-process object, called by method name.
//
// Servlets loaded from plugins and the engine reference handed to them are both
// reached this way: the caller knows only the method's name and its positional
// arguments. A failed look-up or call is reported by the return value, never by
// a result value, so every int a method returns stays meaningful.
#pragma once

#include <string_view>

#include "automation/variant.h"

namespace netvane {

/// One late-bound object. Which thread may call it is part of each object's own
/// contract (a servlet: its connection thread only; the engine reference: any thread).
class Dispatch {
 public:
  virtual ~Dispatch() = default;

  /// Calls the method `name` with `args` in declared order. By-reference arguments
  /// are changed in place. An object whose methods have out values (the engine
  /// reference) appends them to `args` after the in values and stores the first
  /// of them in `result`. `result` may be null. False when there is no such method,
  /// the arguments do not fit it or the call could not run; `result` is then
  /// unspecified.
  virtual bool Invoke(std::string_view name, VariantList& args, Variant* result) = 0;
};

}  // namespace netvane
