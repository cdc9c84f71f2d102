/*
 * Moves binary data between raw buffers, byte-array values and a CByteQueue; the two buffer copies
 * turn a failed allocation into false.
 */
#include "http/byte_array_value.h"

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>

#include "http/byte_queue.h"

namespace netvane {

bool ToByteArrayValue(Variant& value, const void* bytes, size_t length) {
  // Comes before the checks so that a null pointer with a nonzero length still leaves an empty
  // byte array behind.
  value = Bytes();
  if (length == 0) return true;
  if (bytes == nullptr) return false;
  try {
    const auto* first = static_cast<const uint8_t*>(bytes);
    value.AsBytes().assign(first, first + length);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

bool FromByteArrayValue(const Variant& value, Bytes& bytes) {
  if (!value.IsByteArray()) return false;
  try {
    bytes = value.AsBytes();
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool AppendByteArrayValue(const Variant& value, CByteQueue& queue) {
  if (!value.IsByteArray()) return false;
  // Straight from the value's own storage: no intermediate buffer is needed.
  const Bytes& bytes = value.AsBytes();
  size_t done = 0;
  while (done < bytes.size()) {
    // The int cast is lossless because a piece is capped at INT_MAX: 3,000,000,000 bytes go in as
    // 2,147,483,647 and then 852,516,353.
    const int piece = static_cast<int>(std::min<size_t>(bytes.size() - done, INT_MAX));
    queue.Append(bytes.data() + done, 1, piece);
    done += static_cast<size_t>(piece);
  }
  return true;
}

}  // namespace netvane
