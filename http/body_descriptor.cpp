/*
 * Screens a lent descriptor by its access mode and file type, then reopens a pipe through /proc or
 * duplicates anything else, leaving the lent fd itself open.
 */
#include "http/body_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace netvane {

std::string OpenBodyDescriptor(int fd, bool forWrite, BodyDescriptor& out) {
  out = BodyDescriptor{};
  struct stat info {};
  const int flags = fd >= 0 ? ::fcntl(fd, F_GETFL) : -1;
  if (flags < 0 || ::fstat(fd, &info) != 0) return "The descriptor is not open";
  const int access = flags & O_ACCMODE;
  // O_RDWR equals neither constant, so a read-write descriptor passes in both directions.
  if (forWrite ? access == O_RDONLY : access == O_WRONLY)
    return forWrite ? "The descriptor is not open for writing"
                    : "The descriptor is not open for reading";
  if (S_ISDIR(info.st_mode)) return "The descriptor is a directory";
  if (S_ISFIFO(info.st_mode)) {
    // A description of the engine's own: O_NONBLOCK on a duplicate would change the
    // client's end as well.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // A non-blocking open for writing fails with ENXIO when the pipe has no reader, so that case
    // is refused here.
    const int mine =
        ::open(path.c_str(), (forWrite ? O_WRONLY : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
    if (mine < 0) return std::string("The pipe cannot be opened: ") + std::strerror(errno);
    out.fd = mine;
    return {};
  }
  // The minimum of 3 keeps the copy off the standard streams; it still shares file offset and
  // status flags with fd.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return std::string("The descriptor cannot be duplicated: ") + std::strerror(errno);
  out.fd = copy;
  out.socket = S_ISSOCK(info.st_mode);
  return {};
}

}  // namespace netvane
