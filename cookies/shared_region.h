// SharedRegion: one shared cookie's region of memory, as every engine of the user sees it.
//
// The layout all engines (and any other program that follows it) agree on: the region is
// named after the cookie, HexText of the MD5 digest of the name's bytes; it is 64,000,000
// bytes, zero when created; offset 0 holds the stored length (32-bit signed,
// little-endian), offset 4 the bytes; the rest is unused. Its lock is named after the
// region with "_Netvane_Mutex".
//
// On this platform a region is a file of that name in the user's own runtime folder
// ($XDG_RUNTIME_DIR/netvane/shm, else /dev/shm/netvane-<uid>; folders 0700, files 0600,
// owner checked, links refused), mapped shared and sparse, so a fresh region costs no
// memory until written. Every holder keeps a shared flock on the region file; the last
// one to close (or the next opener, when the last holder crashed) removes the region,
// so a region exists exactly while some process holds it. The lock is an
// open-file-description write lock on the "_Netvane_Mutex" file: the kernel drops it when
// its holder dies, so a crashed holder cannot leave it locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace netvane {

/// One open region. Owned by its engine's CookieDirectory; used by one thread at a time
/// (the directory's lock). Not copyable; closing it (destruction) unmaps it and, when no
/// other process holds the region, removes it.
class SharedRegion {
 public:
  /// The region's size and the largest value it holds.
  static constexpr int64_t kRegionBytes = 64'000'000;
  static constexpr int64_t kMaxValueBytes = kRegionBytes - 4;
  /// How long Read, Write and Length wait for the region's lock.
  static constexpr int kLockTimeoutMs = 5000;

  explicit SharedRegion(int lockTimeoutMs = kLockTimeoutMs);
  ~SharedRegion();
  SharedRegion(const SharedRegion&) = delete;
  SharedRegion& operator=(const SharedRegion&) = delete;

  /// Opens (or creates) the region of `cookieName`. False when the folder or a file is
  /// owned by another user, is a link or cannot be made, or the mapping fails.
  bool Open(std::string_view cookieName);
  /// Whether this Open created the region (it holds length 0).
  bool Created() const { return created_; }

  /// Copies under the region's lock, at region offsets (the value starts at 4). False,
  /// with nothing copied, when the lock is not obtained in time or [offset, offset + n)
  /// is not inside the region.
  bool Write(int64_t offset, const void* bytes, int64_t n);
  bool Read(void* destination, int64_t offset, int64_t n);
  /// Writes the stored length; false as Write.
  bool SetLength(int64_t length);
  /// The whole value in one hold of the lock, so that no process ever sees a value that
  /// is half one writer's and half another's. False as Write, or for a value longer than
  /// kMaxValueBytes.
  bool WriteValue(const void* bytes, int64_t n);
  /// The whole value in one hold; false when the lock is not obtained.
  bool ReadValue(std::vector<uint8_t>& value);
  /// Whether the last lock this object asked for was not obtained in time (another
  /// holder kept it): a failure the caller reports, unlike a cookie that is unset.
  bool LockTimedOut() const { return lockTimedOut_; }
  /// Up to n bytes of the value from value offset `offset`, with the stored length read
  /// in the same hold: the count copied, 0 when the value ends at or before `offset`, -1
  /// when the lock is not obtained.
  int64_t ReadValueRange(void* destination, int64_t offset, int64_t n);
  /// The value as a record of `prefix` (prefixLength bytes) followed by content, each
  /// operation in one hold of the lock. ClaimPrefix: when the value does not start with
  /// `prefix`, the value becomes `prefix` alone (its content dropped); false when the lock
  /// is not obtained. ReadAfterPrefix / WriteAfterPrefix: content bytes at content offset
  /// `offset` (a write at most one past the stored content, growing it), only while the
  /// value starts with `prefix`: the count, 0 when the content ends at `offset`, -1 when
  /// the value holds another prefix or the lock is not obtained.
  bool ClaimPrefix(const void* prefix, int prefixLength);
  int64_t ReadAfterPrefix(const void* prefix, int prefixLength, void* destination, int64_t offset,
                          int64_t n);
  int64_t WriteAfterPrefix(const void* prefix, int prefixLength, const void* bytes, int64_t offset,
                           int64_t n);
  /// The stored length under the lock; -1 when the lock is not obtained. A stored length
  /// that is negative or larger than the value area reads as 0.
  int64_t Length();

  /// The region's name: 32 lower-case hexadecimal characters.
  static std::string RegionName(std::string_view cookieName);
  /// The folder regions live in, created and checked; empty when it cannot be used:
  /// $XDG_RUNTIME_DIR/netvane/shm, else the shared-memory folder of this user.
  static std::string Folder();
  /// `root`/netvane-<uid>, created and checked; when that name is taken by a folder that
  /// is not this user's alone, a private folder in the user's cache instead
  /// ($XDG_CACHE_HOME/netvane/shm), with a message on standard error.
  static std::string SharedMemoryFolder(const std::string& root);

 private:
  bool Lock();
  void Unlock();
  bool CopyIn(int64_t offset, const void* bytes, int64_t n);
  int64_t CopyOut(void* destination, int64_t offset, int64_t n);
  void CloseAll();

  int lockTimeoutMs_;
  bool lockTimedOut_ = false;
  bool created_ = false;
  int folderFd_ = -1;
  int regionFd_ = -1;
  int mutexFd_ = -1;
  uint8_t* view_ = nullptr;
  std::string name_;
};

}  // namespace netvane
