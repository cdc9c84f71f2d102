// Descriptions of D-Bus interfaces: methods with their arguments in declared order.
//
// Plain data, free of sd-bus: the tables for Netvane's own interfaces are generated
// from the introspection XML in interfaces/ (see interfaces/interfaces.h),
// so the XML stays the single source of truth for what the binding exports and calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "automation/variant.h"

namespace netvane {

enum class BusDirection { In, Out };

/// One argument of a bus method: its name, its D-Bus signature (one complete type) and
/// whether the caller sends it or the reply carries it.
struct BusArg {
  std::string name;
  std::string signature;
  BusDirection direction = BusDirection::In;
};

/// One method of a bus interface, arguments in their declared order (in and out
/// arguments may interleave, as in the automation interface they mirror).
struct BusMethodSpec {
  std::string name;
  std::vector<BusArg> args;

  std::vector<BusArg> InArgs() const;
  std::vector<BusArg> OutArgs() const;
  /// Concatenated signatures of the in (or out) arguments, as sd-bus expects them.
  std::string InSignature() const;
  std::string OutSignature() const;
};

/// One bus interface: its name and its methods in declared order.
struct BusInterfaceSpec {
  std::string name;
  std::vector<BusMethodSpec> methods;

  /// The method called `member`, or nullptr.
  const BusMethodSpec* Find(std::string_view member) const;
};

/// Splits a signature into its complete types ("i(so)av" -> "i", "(so)", "av").
/// Returns an empty list for a malformed signature.
std::vector<std::string> SplitSignature(std::string_view signature);

/// All arguments of `method` in declared order: the in values at their positions, Empty
/// at the out positions. For callees written against a late-bound call with
/// by-reference arguments (Invoke(name, args)).
VariantList ToDeclaredOrder(const BusMethodSpec& method, const VariantList& inValues);

/// The values at the out positions of `args` (declared order), in order.
VariantList OutValuesFromDeclared(const BusMethodSpec& method, const VariantList& args);

}  // namespace netvane
