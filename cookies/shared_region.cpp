#include "cookies/shared_region.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "codec/hex_text.h"
#include "codec/md5.h"

namespace netvane {
namespace {

constexpr char kMutexSuffix[] = "_Netvane_Mutex";

// A folder of ours: a real directory (no link), owned by this user, 0700 when made.
bool UsableFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 0077) == 0;
}

// Opens `name` in the folder without following a link; a regular file of this user, with
// no other name.
// Creates it (0600) when `create` is set; `created` tells whether this call made it.
int OpenOwnFile(int folderFd, const std::string& name, bool& created) {
  created = false;
  int fd =
      ::openat(folderFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    created = true;
  } else if (errno == EEXIST) {
    fd = ::openat(folderFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return -1;
  struct stat info {};
  // One name only: a hard link planted here would let a region's truncation and writes
  // reach a file elsewhere, as a symbolic link would.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      info.st_nlink != 1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether `fd` is still the file the folder names `name` (a closer may have removed it).
bool StillNamed(int folderFd, const std::string& name, int fd) {
  struct stat opened {
  }, named{};
  if (::fstat(fd, &opened) != 0 || opened.st_nlink == 0) return false;
  if (::fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

int32_t LoadLength(const uint8_t* view) {
  uint32_t raw = 0;
  for (int i = 3; i >= 0; --i) raw = (raw << 8) | view[i];
  return static_cast<int32_t>(raw);
}

void StoreLength(uint8_t* view, int32_t length) {
  const auto raw = static_cast<uint32_t>(length);
  for (int i = 0; i < 4; ++i) view[i] = static_cast<uint8_t>(raw >> (8 * i));
}

}  // namespace

SharedRegion::SharedRegion(int lockTimeoutMs) : lockTimeoutMs_(lockTimeoutMs) {}

SharedRegion::~SharedRegion() {
  CloseAll();
}

std::string SharedRegion::RegionName(std::string_view cookieName) {
  const auto digest = Md5Digest(cookieName.data(), cookieName.size());
  return HexText(digest.data(), digest.size());
}

std::string SharedRegion::Folder() {
  std::string folder;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime) {
    folder = std::string(runtime) + "/netvane";
    if (!UsableFolder(folder)) return {};
    folder += "/shm";
    return UsableFolder(folder) ? folder : std::string();
  }
  return SharedMemoryFolder("/dev/shm");
}

std::string SharedRegion::SharedMemoryFolder(const std::string& root) {
  std::string folder = root + "/netvane-" + std::to_string(::geteuid());
  if (UsableFolder(folder)) return folder;
  // Anybody may make that name first. Then the user's regions go to a folder in the
  // user's own cache instead (on disk, still shared by every engine of this user), and
  // the user is told once per process why.
  std::string fallback;
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  if (cache != nullptr && cache[0] == '/')
    fallback = cache;
  else if (home != nullptr && home[0] == '/')
    fallback = std::string(home) + "/.cache";
  if (!fallback.empty()) {
    ::mkdir(fallback.c_str(), 0700);
    fallback += "/netvane";
    fallback = UsableFolder(fallback) && UsableFolder(fallback + "/shm") ? fallback + "/shm" : "";
  }
  static std::mutex toldLock;
  static std::set<std::string> told;
  std::lock_guard<std::mutex> hold(toldLock);
  if (told.insert(folder).second) {
    std::fprintf(stderr,
                 "netvane: %s is not a folder of this user alone (another user may have made "
                 "it); %s. Remove that folder, or set XDG_RUNTIME_DIR, to keep them in memory.\n",
                 folder.c_str(),
                 fallback.empty()
                     ? "shared cookies cannot be kept"
                     : ("shared cookies are kept in " + fallback + " instead").c_str());
  }
  return fallback;
}

bool SharedRegion::Open(std::string_view cookieName) {
  CloseAll();
  const std::string folder = Folder();
  if (folder.empty()) return false;
  folderFd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folderFd_ < 0) return false;
  name_ = RegionName(cookieName);

  // Holders keep a shared flock; a closer that gets it exclusively removes the region
  // (mutex file first). An open that lands on a file being removed sees it unnamed once
  // it holds its lock, and starts again on the new one.
  for (int attempt = 0; attempt < 100 && regionFd_ < 0; ++attempt) {
    bool created = false;
    const int fd = OpenOwnFile(folderFd_, name_, created);
    if (fd < 0) break;
    // Exclusive at once: nobody holds the region, it is new or its last holder crashed.
    // Either way it starts empty, as a region nobody holds does not exist.
    const bool alone = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (alone) {
      if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, kRegionBytes) != 0) {
        ::close(fd);
        break;
      }
      created = true;
    }
    if (::flock(fd, LOCK_SH) != 0 || !StillNamed(folderFd_, name_, fd)) {
      ::close(fd);
      continue;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size != kRegionBytes) {
      ::close(fd);  // not a region of this layout
      break;
    }
    regionFd_ = fd;
    created_ = created;
  }
  if (regionFd_ < 0) {
    CloseAll();
    return false;
  }
  bool mutexCreated = false;
  mutexFd_ = OpenOwnFile(folderFd_, name_ + kMutexSuffix, mutexCreated);
  void* view = mutexFd_ < 0 ? MAP_FAILED
                            : ::mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_SHARED,
                                     regionFd_, 0);
  if (view == MAP_FAILED) {
    CloseAll();
    return false;
  }
  view_ = static_cast<uint8_t*>(view);
  return true;
}

void SharedRegion::CloseAll() {
  if (view_ != nullptr) ::munmap(view_, kRegionBytes);
  view_ = nullptr;
  if (regionFd_ >= 0) {
    // The last holder removes the region; the mutex file goes first, so nobody can
    // open a mutex that is about to disappear while holding the region.
    if (::flock(regionFd_, LOCK_EX | LOCK_NB) == 0 && StillNamed(folderFd_, name_, regionFd_)) {
      ::unlinkat(folderFd_, (name_ + kMutexSuffix).c_str(), 0);
      ::unlinkat(folderFd_, name_.c_str(), 0);
    }
    ::close(regionFd_);
  }
  if (mutexFd_ >= 0) ::close(mutexFd_);
  if (folderFd_ >= 0) ::close(folderFd_);
  regionFd_ = mutexFd_ = folderFd_ = -1;
  created_ = false;
}

bool SharedRegion::Lock() {
  lockTimedOut_ = false;
  if (mutexFd_ < 0) return false;
  // An open-file-description lock: per open, so two engines of one process exclude each
  // other too, and released by the kernel when its holder dies. Waited for with a
  // growing pause, at most lockTimeoutMs_.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(lockTimeoutMs_);
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    if (::fcntl(mutexFd_, F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      lockTimedOut_ = true;
      return false;
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(10'000));
  }
}

void SharedRegion::Unlock() {
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  ::fcntl(mutexFd_, F_OFD_SETLK, &lock);
}

bool SharedRegion::Write(int64_t offset, const void* bytes, int64_t n) {
  if (view_ == nullptr || offset < 0 || n < 0 || offset > kRegionBytes - n) return false;
  if (!Lock()) return false;
  const bool whole = CopyIn(offset, bytes, n);
  Unlock();
  return whole;
}

bool SharedRegion::Read(void* destination, int64_t offset, int64_t n) {
  if (view_ == nullptr || offset < 0 || n < 0 || offset > kRegionBytes - n) return false;
  if (!Lock()) return false;
  const bool whole = CopyOut(destination, offset, n) == n;
  Unlock();
  return whole;
}

bool SharedRegion::SetLength(int64_t length) {
  if (view_ == nullptr || length < 0 || length > kMaxValueBytes) return false;
  if (!Lock()) return false;
  StoreLength(view_, static_cast<int32_t>(length));
  Unlock();
  return true;
}

bool SharedRegion::WriteValue(const void* bytes, int64_t n) {
  if (view_ == nullptr || n < 0 || n > kMaxValueBytes) return false;
  if (!Lock()) return false;
  const bool whole = CopyIn(4, bytes, n);
  if (whole) StoreLength(view_, static_cast<int32_t>(n));
  Unlock();
  return whole;
}

bool SharedRegion::ReadValue(std::vector<uint8_t>& value) {
  if (view_ == nullptr || !Lock()) return false;
  const int32_t stored = LoadLength(view_);
  const int64_t n = stored < 0 || stored > kMaxValueBytes ? 0 : stored;
  value.resize(static_cast<size_t>(n));
  const bool whole = CopyOut(value.data(), 4, n) == n;
  Unlock();
  if (!whole) value.clear();
  return whole;
}

// Large copies go through the descriptor rather than the mapping: the same pages, without
// a page fault for every page of the value this process has not touched yet.
bool SharedRegion::CopyIn(int64_t offset, const void* bytes, int64_t n) {
  int64_t written = 0;
  while (written < n) {
    const ssize_t put = ::pwrite(regionFd_, static_cast<const uint8_t*>(bytes) + written,
                                 static_cast<size_t>(n - written), offset + written);
    if (put <= 0) break;
    written += put;
  }
  return written == n;
}

int64_t SharedRegion::CopyOut(void* destination, int64_t offset, int64_t n) {
  int64_t copied = 0;
  while (copied < n) {
    const ssize_t got = ::pread(regionFd_, static_cast<uint8_t*>(destination) + copied,
                                static_cast<size_t>(n - copied), offset + copied);
    if (got <= 0) break;
    copied += got;
  }
  return copied;
}

int64_t SharedRegion::ReadValueRange(void* destination, int64_t offset, int64_t n) {
  if (view_ == nullptr || offset < 0 || n <= 0) return 0;
  if (!Lock()) return -1;
  const int32_t stored = LoadLength(view_);
  const int64_t length = stored < 0 || stored > kMaxValueBytes ? 0 : stored;
  const int64_t count = offset >= length ? 0 : std::min(n, length - offset);
  const int64_t copied = CopyOut(destination, 4 + offset, count);
  Unlock();
  return copied;
}

namespace {

// Whether the value (length `length`) starts with `prefix`; the lock is held.
bool StartsWith(const uint8_t* view, int64_t length, const void* prefix, int prefixLength) {
  return length >= prefixLength && std::memcmp(view + 4, prefix, prefixLength) == 0;
}

int64_t StoredLengthOf(const uint8_t* view) {
  const int32_t stored = LoadLength(view);
  return stored < 0 || stored > SharedRegion::kMaxValueBytes ? 0 : stored;
}

}  // namespace

bool SharedRegion::ClaimPrefix(const void* prefix, int prefixLength) {
  if (view_ == nullptr || prefixLength <= 0 || prefixLength > kMaxValueBytes) return false;
  if (!Lock()) return false;
  bool held = StartsWith(view_, StoredLengthOf(view_), prefix, prefixLength);
  if (!held) {
    held = CopyIn(4, prefix, prefixLength);
    StoreLength(view_, held ? prefixLength : 0);
  }
  Unlock();
  return held;
}

int64_t SharedRegion::ReadAfterPrefix(const void* prefix, int prefixLength, void* destination,
                                      int64_t offset, int64_t n) {
  if (view_ == nullptr || offset < 0 || n <= 0 || prefixLength <= 0) return 0;
  if (!Lock()) return -1;
  const int64_t length = StoredLengthOf(view_);
  int64_t copied = -1;
  if (StartsWith(view_, length, prefix, prefixLength)) {
    const int64_t content = length - prefixLength;
    const int64_t count = offset >= content ? 0 : std::min(n, content - offset);
    copied = CopyOut(destination, 4 + prefixLength + offset, count);
  }
  Unlock();
  return copied;
}

int64_t SharedRegion::WriteAfterPrefix(const void* prefix, int prefixLength, const void* bytes,
                                       int64_t offset, int64_t n) {
  if (view_ == nullptr || offset < 0 || n < 0 || prefixLength <= 0 ||
      offset > kMaxValueBytes - prefixLength - n)
    return -1;
  if (!Lock()) return -1;
  const int64_t length = StoredLengthOf(view_);
  int64_t written = -1;
  if (StartsWith(view_, length, prefix, prefixLength) && offset <= length - prefixLength) {
    if (CopyIn(4 + prefixLength + offset, bytes, n)) {
      written = n;
      if (prefixLength + offset + n > length)
        StoreLength(view_, static_cast<int32_t>(prefixLength + offset + n));
    }
  }
  Unlock();
  return written;
}

int64_t SharedRegion::Length() {
  if (view_ == nullptr || !Lock()) return -1;
  const int32_t stored = LoadLength(view_);
  Unlock();
  return stored < 0 || stored > kMaxValueBytes ? 0 : stored;
}

}  // namespace netvane
