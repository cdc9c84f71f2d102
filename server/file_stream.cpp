/*
 * Wraps one C file stream that is either open or null. Both opening methods close the old stream
 * first, so a failed open leaves the object closed. Reading, writing and positioning reach the
 * stream through Require, which throws when there is none.
 */
#include "server/file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace netvane {

bool CFileStream::Open(const std::string& path, const char* mode) {
  Close();
  file_ = std::fopen(path.c_str(), mode);
  return file_ != nullptr;
}

int OpenRegularFile(const std::string& path, int64_t& size) {
  // O_NOCTTY keeps a terminal from becoming the controlling one before the type check below can
  // refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  // Checked on the descriptor: the file opened is the file checked.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  size = info.st_size;
  return fd;
}

bool CFileStream::OpenRegular(const std::string& path) {
  Close();
  int64_t size = 0;
  const int fd = OpenRegularFile(path, size);
  if (fd < 0) return false;
  file_ = ::fdopen(fd, "rb");
  // fdopen takes over the descriptor only when it succeeds; otherwise it must be closed here or it
  // leaks.
  if (file_ == nullptr) ::close(fd);
  return file_ != nullptr;
}

void CFileStream::Close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

std::FILE* CFileStream::Require() {
  if (file_ == nullptr) throw std::runtime_error(kStreamNullError);
  return file_;
}

size_t CFileStream::Read(void* buffer, size_t count) {
  return std::fread(buffer, 1, count, Require());
}

size_t CFileStream::Write(const void* data, size_t count) {
  return std::fwrite(data, 1, count, Require());
}

bool CFileStream::Seek(int64_t offset, int origin) {
  return ::fseeko(Require(), static_cast<off_t>(offset), origin) == 0;
}

int64_t CFileStream::Tell() {
  return static_cast<int64_t>(::ftello(Require()));
}

bool CFileStream::Flush() {
  return std::fflush(Require()) == 0;
}

bool CFileStream::AtEnd() {
  // True only after a read has run into the end; standing exactly at the end is not enough.
  return std::feof(Require()) != 0;
}

int64_t CFileStream::Length() {
  std::FILE* file = Require();
  const off_t position = ::ftello(file);
  if (position < 0 || ::fseeko(file, 0, SEEK_END) != 0) return -1;
  const off_t end = ::ftello(file);
  ::fseeko(file, position, SEEK_SET);
  return static_cast<int64_t>(end);
}

void CFileStream::SetBinary(bool) {
  Require();
}

}  // namespace netvane
