// Test support: what a sanitizer build changes for the tests.
#pragma once

#include <cstdlib>
#include <string>

namespace netvane::testing {

/// The sanitizer the tests run under ("address" or "thread"), as CTest gives it to every
/// test of a sanitizer build in NETVANE_SANITIZER; empty in the other builds.
inline std::string Sanitizer() {
  const char* name = std::getenv("NETVANE_SANITIZER");
  return name != nullptr ? name : "";
}

/// Why resident memory is not measured in this build, or empty when it is: a sanitizer's
/// shadow memory and quarantine of freed blocks inflate every process of the build.
inline std::string ResidentMemoryUnmeasured() {
  const std::string name = Sanitizer();
  if (name.empty()) return "";
  return "resident memory not measured under the " + name +
         " sanitizer (its shadow memory and quarantine inflate it)";
}

}  // namespace netvane::testing
