#include "engine/object_pool.h"

#include <utility>

#include "codec/guid.h"
#include "codec/hex_text.h"
#include "server/class_registry.h"

namespace netvane {
namespace {

constexpr size_t kKeyLength = 32;

std::string NewKey() {
  const Bytes guid = NewGuidBytes();
  return HexText(guid.data(), guid.size()).substr(0, kKeyLength);
}

}  // namespace

ObjectPool::ObjectPool(const Clock& clock, ObjectMaker maker)
    : clock_(clock),
      maker_(maker ? std::move(maker) : InProcessMaker()),
      lock_(clock),
      lastPurge_(clock.CalendarSeconds()) {}

ObjectPool::~ObjectPool() {
  Clear();
}

ObjectMaker ObjectPool::InProcessMaker() {
  return [](const std::string& progId) {
    MadeObject made;
    made.object.local = CreateObject(progId);
    return made;
  };
}

void ObjectPool::SetMaker(ObjectMaker maker) {
  maker_ = maker ? std::move(maker) : InProcessMaker();
}

ObjectRef ObjectPool::Acquire(const std::string& progId, int32_t lifetime, std::string& key,
                              bool forClient) {
  const auto lend = [forClient](const Record& record) {
    if (forClient && record.made.lendToClient) record.made.lendToClient();
    return record.made.object;
  };
  if (progId.empty() || progId.size() > kMaxProgIdBytes) return ObjectRef{};
  {
    StoreHold hold(lock_);
    if (!hold) return ObjectRef{};
    for (auto it = records_.begin(); it != records_.end(); ++it) {
      if (it->inUse || it->progId != progId) continue;
      it->inUse = true;
      records_.splice(records_.end(), records_, it);
      ++inUse_;
      key = it->key;
      return lend(*it);
    }
  }
  if (CurrentCounts().objects >= kMaxObjects) return ObjectRef{};
  // Made without the lock: making a bus class waits for its class factory while the
  // main loop serves other calls, and those may reach the pool.
  MadeObject made = maker_(progId);
  if (made.object.IsNone()) return ObjectRef{};

  StoreHold hold(lock_);
  // `made` goes, and with it the object, when the lock is not obtained or the pool filled
  // up while it was made.
  if (!hold || objects_ >= kMaxObjects) return ObjectRef{};
  Record record;
  record.made = std::move(made);
  record.lifetime = lifetime;
  record.key = NewKey();
  record.progId = progId;
  records_.push_back(std::move(record));
  ++objects_;
  ++inUse_;
  key = records_.back().key;
  return lend(records_.back());
}

ObjectRef ObjectPool::Find(const std::string& key) {
  StoreHold hold(lock_);
  if (!hold) return ObjectRef{};
  for (const Record& record : records_)
    if (record.key == key) return record.made.object;
  return ObjectRef{};
}

bool ObjectPool::Release(const std::string& key) {
  StoreHold hold(lock_);
  if (!hold) return false;
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    if (it->key != key) continue;
    if (it->inUse) {
      it->inUse = false;
      it->released = clock_.CalendarSeconds();
      records_.splice(records_.end(), records_, it);
      --inUse_;
    }
    return true;
  }
  return false;
}

ObjectPool::Counts ObjectPool::CurrentCounts() {
  StoreHold hold(lock_);
  if (!hold) return Counts{};
  return Counts{objects_, inUse_};
}

void ObjectPool::Purge() {
  std::list<Record> dropped;  // ends after the lock is given back
  StoreHold hold(lock_, StoreHold::Mode::TryOnly);
  if (!hold) return;
  const int64_t now = clock_.CalendarSeconds();
  if (now - lastPurge_ < kPurgeEverySeconds) return;
  for (auto it = records_.begin(); it != records_.end();) {
    const auto next = std::next(it);
    if (!it->inUse && it->lifetime != 0 && now - it->released > it->lifetime) {
      dropped.splice(dropped.end(), records_, it);
      --objects_;
    }
    it = next;
  }
  lastPurge_ = now;
}

void ObjectPool::Clear() {
  std::list<Record> dropped;  // ends after the lock is given back
  StoreHold hold(lock_);
  // At the engine's end nothing else can be inside the pool: clear either way.
  dropped.swap(records_);
  objects_ = 0;
  inUse_ = 0;
}

}  // namespace netvane
