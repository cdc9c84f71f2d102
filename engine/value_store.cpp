/*
 * Guards one map of named values with a scoped hold on a shared lock, which Set, Get and Purge
 * must obtain before touching it. Set stamps each entry with calendar seconds, and Purge later
 * weighs that stamp against the lifetime.
 */
#include "engine/value_store.h"

#include <new>
#include <utility>

namespace netvane {

ValueStore::ValueStore(const Clock& clock)
    : clock_(clock), lock_(clock), lastPurge_(clock.CalendarSeconds()) {}

bool ValueStore::Set(const std::string& name, const Variant& value, int32_t lifetime) {
  StoreHold hold(lock_);
  if (!hold) return false;
  // Erasing first means a failed copy cannot leave the old value behind.
  entries_.erase(name);
  try {
    entries_.insert_or_assign(name, Entry{value, clock_.CalendarSeconds(), lifetime});
  } catch (const std::bad_alloc&) {
    return false;  // the name stays absent
  }
  return true;
}

Variant ValueStore::Get(const std::string& name) {
  StoreHold hold(lock_);
  if (!hold) return Variant(int32_t{0});
  const auto it = entries_.find(name);
  if (it == entries_.end()) return Variant(int32_t{0});
  return it->second.value;
}

void ValueStore::Purge() {
  StoreHold hold(lock_, StoreHold::Mode::TryOnly);
  if (!hold) return;
  const int64_t now = clock_.CalendarSeconds();
  if (now - lastPurge_ < kPurgeEverySeconds) return;
  std::erase_if(entries_, [now](const auto& item) {
    const Entry& entry = item.second;
    // Strictly smaller: stored at 100 with lifetime 10, an entry survives a purge at 110 and goes
    // at 111.
    return entry.lifetime != 0 && entry.lifetime < now - entry.stored;
  });
  // Reached only after a sweep, so a purge skipped for the lock is retried on the next call.
  lastPurge_ = now;
}

void ValueStore::Clear() {
  StoreHold hold(lock_);
  // At the engine's end nothing else can be inside the store: clear either way.
  std::map<std::string, Entry> gone = std::move(entries_);
  // A moved-from map is valid but not guaranteed empty. The old values are destroyed with `gone`,
  // before `hold` ends.
  entries_.clear();
}

}  // namespace netvane
