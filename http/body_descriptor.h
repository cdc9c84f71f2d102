// Descriptors a client hands the engine for a body: where a response body goes, where a
// request body comes from.
#pragma once

#include <string>

namespace netvane {

/// The connection's own descriptor for a body, made from the one the client lent.
struct BodyDescriptor {
  int fd = -1;
  bool socket = false;  ///< used with per-call non-blocking send and recv
};

/// Checks that `fd` can be written (`forWrite`) or read, and makes the connection's own
/// descriptor for it, which its thread uses without ever blocking: a pipe or FIFO is
/// opened anew (a file description of the engine's own, non-blocking, so the client's
/// stays as it was); a regular file, a character device or a socket is duplicated.
/// Returns "" with `out` set, or why fd is refused (nothing is opened then).
std::string OpenBodyDescriptor(int fd, bool forWrite, BodyDescriptor& out);

}  // namespace netvane
