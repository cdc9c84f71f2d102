// Lower-case hexadecimal text of bytes, as used for shared region names, object
// pool keys and the engine's hexadecimal encoding for clients. Any thread.
#pragma once

#include <cstddef>
#include <string>

namespace netvane {

/// Two digits from "0123456789abcdef" per byte, high nibble first.
std::string HexText(const void* bytes, size_t n);

}  // namespace netvane
