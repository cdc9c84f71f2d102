/*
 * Gathers 16 random bytes over as many getrandom calls as it takes.
 */
#include "codec/guid.h"

#include <sys/random.h>

#include <cerrno>

namespace netvane {

Bytes NewGuidBytes() {
  Bytes bytes(16, 0);
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Drops a partial fill, so a failure gives zeros throughout.
      return Bytes(16, 0);
    }
    filled += static_cast<size_t>(n);
  }
  return bytes;
}

}  // namespace netvane
