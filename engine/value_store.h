// ValueStore: the named values of one engine object (SetValue, GetValue).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "automation/variant.h"
#include "engine/store_lock.h"
#include "loop/clock.h"

namespace netvane {

/// Named values with a lifetime in whole seconds (0 = never expires), private to one
/// engine object. A value is the store's own copy; reading gives a copy and neither
/// refreshes nor checks the lifetime: an expired value stays readable until a purge,
/// which the housekeeping runs at most every 30 s, removes it. Names are byte strings
/// compared byte by byte. Every operation takes the store's lock; one whose lock is not
/// obtained in time changes nothing. Lives on the engine's main thread.
class ValueStore {
 public:
  static constexpr int64_t kPurgeEverySeconds = 30;

  explicit ValueStore(const Clock& clock);
  ValueStore(const ValueStore&) = delete;
  ValueStore& operator=(const ValueStore&) = delete;

  /// Replaces the value of `name`, stored now. False when the lock was not obtained
  /// (nothing changed) or the copy could not be made (the name is then absent).
  bool Set(const std::string& name, const Variant& value, int32_t lifetime);
  /// A copy of the value of `name`; the long integer 0 when absent or the lock was not
  /// obtained.
  Variant Get(const std::string& name);
  /// Removes every value whose lifetime is not 0 and is smaller than its age. Does
  /// nothing while the lock is held or within 30 s of the last purge.
  void Purge();
  /// Removes every value (the engine's end).
  void Clear();

  StoreLock& Lock() { return lock_; }

 private:
  struct Entry {
    Variant value;
    int64_t stored = 0;    // calendar seconds
    int32_t lifetime = 0;  // seconds; 0 = never
  };

  const Clock& clock_;
  StoreLock lock_;
  int64_t lastPurge_;
  std::map<std::string, Entry> entries_;
};

}  // namespace netvane
