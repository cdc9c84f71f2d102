// Fresh 16-byte unique identifiers, the raw material of Netvane's unique IDs. Any
// thread may call it.
#pragma once

#include "automation/variant.h"

namespace netvane {

/// 16 bytes from the kernel's random source; all zero when that source fails, so callers
/// always get 16 bytes.
Bytes NewGuidBytes();

}  // namespace netvane
