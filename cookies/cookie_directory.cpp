#include "cookies/cookie_directory.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string>

namespace netvane {

CookieDirectory::CookieDirectory(const Clock& clock, int regionLockTimeoutMs)
    : clock_(clock),
      regionLockTimeoutMs_(regionLockTimeoutMs),
      lastPurge_(clock.CalendarSeconds()) {}

CookieDirectory::~CookieDirectory() {
  Clear();
}

bool CookieDirectory::LockDirectory() {
  return lock_.try_lock_for(kLockWait);
}

void CookieDirectory::UnlockDirectory() {
  lock_.unlock();
}

CookieDirectory::Entry* CookieDirectory::Find(std::string_view name, int32_t lifetime) {
  if (auto found = entries_.find(name); found != entries_.end()) return &found->second;
  if (entries_.size() >= kMaxCookies) return nullptr;
  auto region = std::make_unique<SharedRegion>(regionLockTimeoutMs_);
  if (!region->Open(name)) return nullptr;
  if (region->Created() && !region->SetLength(0)) return nullptr;
  Entry entry;
  entry.region = std::move(region);
  entry.stored = clock_.CalendarSeconds();
  entry.lifetime = lifetime;
  return &entries_.emplace(std::string(name), std::move(entry)).first->second;
}

bool CookieDirectory::WriteCookie(std::string_view name, const uint8_t* bytes, int64_t n,
                                  int32_t lifetime, CookieFailure* failure) {
  CookieFailure ignored;
  CookieFailure& why = failure != nullptr ? *failure : ignored;
  why = CookieFailure::None;
  // Refused whole before anything is touched: the previous value stays.
  if (n < 0 || n > SharedRegion::kMaxValueBytes) return false;
  if (!LockDirectory()) {
    why = CookieFailure::LockTimedOut;
    return false;
  }
  bool written = false;
  Entry* entry = Find(name, lifetime);
  if (entry == nullptr && entries_.size() >= kMaxCookies) why = CookieFailure::TooMany;
  if (entry != nullptr) {
    // Length and bytes in one hold of the region's lock: a reader in any process sees
    // this value whole or the one before it.
    written = entry->region->WriteValue(bytes, n);
    if (written) {
      entry->stored = clock_.CalendarSeconds();
      entry->lifetime = lifetime;
    } else if (entry->region->LockTimedOut()) {
      why = CookieFailure::LockTimedOut;
    }
  }
  UnlockDirectory();
  return written;
}

Bytes CookieDirectory::ReadCookie(std::string_view name, int32_t lifetime, CookieFailure* failure) {
  CookieFailure ignored;
  CookieFailure& why = failure != nullptr ? *failure : ignored;
  why = CookieFailure::None;
  Bytes value;
  if (LockDirectory()) {
    Entry* entry = Find(name, lifetime);
    if (entry == nullptr && entries_.size() >= kMaxCookies) why = CookieFailure::TooMany;
    if (entry == nullptr || !entry->region->ReadValue(value)) {
      value.clear();
      if (entry != nullptr && entry->region->LockTimedOut()) why = CookieFailure::LockTimedOut;
    }
    UnlockDirectory();
  } else {
    why = CookieFailure::LockTimedOut;
  }
  if (value.empty()) value.push_back(0);  // what clients of an empty cookie have always received
  return value;
}

namespace {

// The entry of a file in the cache: a NUL byte begins it, which no cookie name on the bus
// holds (D-Bus strings have none), so no cookie's entry or region is a file's.
std::string FileKey(std::string_view path) {
  std::string key("\0file:", 6);
  key.append(path);
  return key;
}

// The identity as the bytes in front of the file's (little-endian, 32 bytes).
std::array<uint8_t, 32> IdentityBytes(const FileIdentity& id) {
  std::array<uint8_t, 32> out{};
  const uint64_t fields[4] = {id.device, id.inode, static_cast<uint64_t>(id.size),
                              static_cast<uint64_t>(id.modifiedNs)};
  for (int f = 0; f < 4; ++f)
    for (int i = 0; i < 8; ++i) out[f * 8 + i] = static_cast<uint8_t>(fields[f] >> (8 * i));
  return out;
}

}  // namespace

int64_t CookieDirectory::ReadFileRange(std::string_view path, const FileIdentity& id,
                                       uint8_t* destination, int64_t offset, int64_t n,
                                       int32_t lifetime) {
  Entry* entry = Find(FileKey(path), lifetime);
  if (entry == nullptr || offset < 0 || n <= 0) return 0;
  const auto prefix = IdentityBytes(id);
  const int64_t got = entry->region->ReadAfterPrefix(prefix.data(), static_cast<int>(prefix.size()),
                                                     destination, offset, n);
  if (got >= 0) return got;
  // Another version (or nothing yet): from now on the region holds this one.
  entry->region->ClaimPrefix(prefix.data(), static_cast<int>(prefix.size()));
  return 0;
}

int64_t CookieDirectory::WriteFileRange(std::string_view path, const FileIdentity& id,
                                        const uint8_t* bytes, int64_t offset, int64_t n,
                                        int32_t lifetime) {
  Entry* entry = Find(FileKey(path), lifetime);
  if (entry == nullptr || offset < 0 || n <= 0) return 0;
  const auto prefix = IdentityBytes(id);
  const int64_t written = entry->region->WriteAfterPrefix(
      prefix.data(), static_cast<int>(prefix.size()), bytes, offset, n);
  if (written <= 0) return 0;
  entry->stored = clock_.CalendarSeconds();
  entry->lifetime = lifetime;
  return written;
}

void CookieDirectory::Purge() {
  if (!lock_.try_lock()) return;
  const int64_t now = clock_.CalendarSeconds();
  if (now - lastPurge_ >= kPurgeInterval) {
    std::erase_if(entries_, [now](const auto& item) {
      const Entry& entry = item.second;
      return entry.lifetime != 0 && entry.lifetime < now - entry.stored;
    });
    lastPurge_ = now;
  }
  lock_.unlock();
}

void CookieDirectory::Clear() {
  std::lock_guard hold(lock_);
  entries_.clear();
}

size_t CookieDirectory::Count() {
  std::lock_guard hold(lock_);
  return entries_.size();
}

}  // namespace netvane
