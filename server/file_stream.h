// CFileStream: one open file, for the web server's file slices.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace netvane {

/// The error every operation on a closed stream raises.
inline constexpr const char* kStreamNullError = "Stream NULL Error";

/// Opens the regular file at `path` for reading as CFileStream::OpenRegular does (no link
/// at the last component, never blocking on a FIFO or device); its descriptor, or -1.
/// `size` is the file's length.
int OpenRegularFile(const std::string& path, int64_t& size);

/// Owns one buffered standard-library file stream; used by one thread at a time.
/// Every operation but Open and Close throws std::runtime_error(kStreamNullError)
/// when no file is open. Closed on destruction.
class CFileStream {
 public:
  CFileStream() = default;
  ~CFileStream() { Close(); }
  CFileStream(const CFileStream&) = delete;
  CFileStream& operator=(const CFileStream&) = delete;

  /// mode as for fopen ("rb", "wb", ...); closes a file already open first.
  bool Open(const std::string& path, const char* mode);
  /// Opens path for binary reading only if it names a regular file itself: a link at its
  /// last component is not followed, and a FIFO, device or folder is refused without
  /// being waited on (the open never blocks), so a path a servlet names cannot hold up
  /// the thread that serves it. Closes a file already open first.
  bool OpenRegular(const std::string& path);
  void Close();
  bool IsOpen() const { return file_ != nullptr; }

  size_t Read(void* buffer, size_t count);
  size_t Write(const void* data, size_t count);
  /// origin: SEEK_SET, SEEK_CUR or SEEK_END; true on success.
  bool Seek(int64_t offset, int origin);
  int64_t Tell();
  bool Flush();
  bool AtEnd();
  /// Seeks to the end, takes the position and seeks back; -1 on failure.
  int64_t Length();
  /// Binary (true) or text mode; the same on this system, kept for the callers.
  void SetBinary(bool binary);

 private:
  std::FILE* Require();

  std::FILE* file_ = nullptr;
};

}  // namespace netvane
