// Conversions between byte buffers and the byte-array automation values in which all
// binary data crosses Netvane's client interface (heads, bodies, cookies, messages).
// No state, no locks.
#pragma once

#include <cstddef>

#include "automation/variant.h"

namespace netvane {

class CByteQueue;

/// Makes value a byte array holding a copy of length bytes. False when the copy cannot
/// be made; value is then an empty byte array.
bool ToByteArrayValue(Variant& value, const void* bytes, size_t length);

/// Copies the bytes of value into bytes. False, with bytes untouched, unless value is
/// exactly a byte array (any other type carries no data) or when the copy cannot be made.
bool FromByteArrayValue(const Variant& value, Bytes& bytes);

/// Appends the bytes of value to queue. False, with queue unchanged, unless value is a
/// byte array; an empty byte array appends nothing and succeeds.
bool AppendByteArrayValue(const Variant& value, CByteQueue& queue);

}  // namespace netvane
