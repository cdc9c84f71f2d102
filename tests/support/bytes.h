// Test support: byte-array values from text.
#pragma once

#include <string_view>

#include "automation/variant.h"

namespace netvane::testing {

/// A byte-array Variant holding the bytes of `text`, as a client passes a request's head
/// or body.
inline Variant BytesOf(std::string_view text) {
  return Variant(Bytes(text.begin(), text.end()));
}

}  // namespace netvane::testing
