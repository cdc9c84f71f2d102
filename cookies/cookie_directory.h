// CookieDirectory: the shared cookie regions one engine holds open, by name.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "automation/variant.h"
#include "cookies/shared_region.h"
#include "cookies/timed_lock.h"
#include "loop/clock.h"

namespace netvane {

/// The regions an engine has touched, each kept open for its lifetime after its last
/// write or touch, so that a value outlives the call that wrote it while this engine
/// holds it. Also the web server's machine-wide cache of file slices (a region of each
/// file's path, keyed apart from every cookie; see ReadFileRange).
///
/// Owned by its engine. Every operation takes the directory lock (waited for at most
/// 10 s; a lock not obtained gives the operation's failure result and changes nothing),
/// except the range operations, whose caller holds it through LockDirectory; any thread
/// may call, one at a time under that lock. Lifetimes read calendar seconds on the
/// engine's clock.
/// Why a cookie could not be read or written, when the caller is to hear of it (a cookie
/// that is unset, or a value refused for its size, is no such failure).
enum class CookieFailure {
  None,
  LockTimedOut,  ///< another holder kept the directory's or the region's lock too long
  TooMany,       ///< the engine holds CookieDirectory::kMaxCookies cookies already
};

/// One version of a file, as the shared file cache tells versions apart.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNs = 0;
};

class CookieDirectory {
 public:
  static constexpr auto kLockWait = std::chrono::seconds(10);
  /// The most cookies one engine holds at once: each costs three descriptors and a
  /// 64 MB mapping while held, and a client must not take its process to the
  /// descriptor limit (the web server's connections need descriptors too).
  static constexpr size_t kMaxCookies = 256;
  static constexpr int64_t kPurgeInterval = 30;  // seconds

  explicit CookieDirectory(const Clock& clock = SystemClock::Instance(),
                           int regionLockTimeoutMs = SharedRegion::kLockTimeoutMs);
  ~CookieDirectory();
  CookieDirectory(const CookieDirectory&) = delete;
  CookieDirectory& operator=(const CookieDirectory&) = delete;

  /// Stores `n` bytes as the cookie's value, whole (readers in every process see this
  /// value or the previous one). False, with the previous value kept, for a value longer
  /// than SharedRegion::kMaxValueBytes, a region that cannot be opened, or a lock not
  /// obtained, or a new cookie past kMaxCookies; `failure` (when given) tells the last two.
  bool WriteCookie(std::string_view name, const uint8_t* bytes, int64_t n, int32_t lifetime,
                   CookieFailure* failure = nullptr);
  /// The cookie's value; one byte 0 for a cookie that is empty, new or cannot be read.
  /// `failure` (when given) says when it could not be read for a lock not obtained in
  /// time or for a new cookie past kMaxCookies.
  Bytes ReadCookie(std::string_view name, int32_t lifetime, CookieFailure* failure = nullptr);

  /// The directory lock, for the web server around each file-cache operation below.
  bool LockDirectory();
  void UnlockDirectory();

  // ---- The web server's shared file cache (the caller holds the directory lock) ----
  //
  // A file's bytes live in a region of their own, keyed by the file's path in a way no
  // cookie name reaches, with the identity of the version they are of in front of them:
  // a region holding another version of the file is emptied and given this one's, so no
  // engine ever serves bytes of another version.

  /// Up to n bytes of version `id` of the file at `offset`: the count, 0 when the region
  /// does not hold them (yet).
  int64_t ReadFileRange(std::string_view path, const FileIdentity& id, uint8_t* destination,
                        int64_t offset, int64_t n, int32_t lifetime);
  /// Keeps n bytes of version `id` at `offset` (at most at the end of what is kept, so
  /// that what is kept has no gap); n, or 0.
  int64_t WriteFileRange(std::string_view path, const FileIdentity& id, const uint8_t* bytes,
                         int64_t offset, int64_t n, int32_t lifetime);

  /// Closes the regions whose lifetime has passed; at most every 30 s, and only when the
  /// lock is free at once. The engine's housekeeping calls it.
  void Purge();
  /// Closes every region.
  void Clear();
  /// Entries held open now.
  size_t Count();

 private:
  struct Entry {
    std::unique_ptr<SharedRegion> region;
    int64_t stored = 0;    // calendar seconds of the last write or touch
    int32_t lifetime = 0;  // seconds; 0 = kept until the engine ends
  };

  /// The entry of `name`, opened if absent; null when its region cannot be opened.
  Entry* Find(std::string_view name, int32_t lifetime);

  const Clock& clock_;
  int regionLockTimeoutMs_;
  TimedLock lock_;
  int64_t lastPurge_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace netvane
