// ObjectPool: automation objects made by ProgID and lent out by key (AcquireObject,
// ReleaseObject, PoolCount).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "automation/variant.h"
#include "engine/store_lock.h"
#include "loop/clock.h"

namespace netvane {

/// An object the pool had made: the reference it lends, and what keeps the object
/// reachable for the engine's clients while the pool holds it (the export of an
/// in-process object on the bus, the release of a bus object when dropped). A none
/// reference means the class could not be made.
struct MadeObject {
  ObjectRef object;
  std::shared_ptr<void> hold;
  /// Adds a reference of the engine's bus client, which it ends itself (a lent export
  /// then outlives the pool's record until the client releases it). Empty: nothing to add.
  std::function<void()> lendToClient;
};

/// Makes an object of the class registered under a ProgID, on the engine's main thread.
/// The process supplies one that reaches the bus; ObjectPool::InProcessMaker() makes
/// only in-process classes.
using ObjectMaker = std::function<MadeObject(const std::string& progId)>;

/// The engine's pool of lent objects: records least recently used first; each record is
/// made in use by Acquire, idle after Release, in use again by the next Acquire of its
/// ProgID, and dropped by a purge once idle longer than its lifetime (or by Clear). The
/// pool keeps its own reference; a borrower keeps its own. Every operation takes the
/// pool's lock; one whose lock is not obtained in time changes nothing. Lives on the
/// engine's main thread.
class ObjectPool {
 public:
  /// Longer ProgIDs are refused: no class is looked up and no object made.
  static constexpr size_t kMaxProgIdBytes = 257;
  static constexpr int64_t kPurgeEverySeconds = 30;
  /// The most records one pool keeps: past it, a ProgID with no idle object makes nothing
  /// (the documented failure: no object, no key), so a client cannot multiply objects
  /// (exports, descriptors, other processes) without bound.
  static constexpr int32_t kMaxObjects = 256;

  struct Counts {
    int32_t objects = 0;  // records in the pool
    int32_t inUse = 0;    // records lent out
  };

  /// Makes objects with `maker`; with InProcessMaker() when it is empty.
  explicit ObjectPool(const Clock& clock, ObjectMaker maker = {});
  ~ObjectPool();
  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;

  /// Makes in-process objects through the class registry (plugin and registered classes).
  static ObjectMaker InProcessMaker();
  /// Makes the next objects with `maker` (InProcessMaker() when empty); objects already
  /// in the pool stay.
  void SetMaker(ObjectMaker maker);

  /// Lends the idle object of `progId` that has waited longest, or makes a new one that
  /// an idle purge drops `lifetime` seconds after its release (0 = never). Writes the
  /// record's 32-character key to `key`; none (and `key` untouched) when nothing could
  /// be made. For the engine's bus client (`forClient`) the object gains a reference of
  /// the client's own (MadeObject::lendToClient); a servlet borrows by key.
  ObjectRef Acquire(const std::string& progId, int32_t lifetime, std::string& key,
                    bool forClient = false);
  /// The object of `key`, lent or idle; none when no record has this key.
  ObjectRef Find(const std::string& key);
  /// Marks the object of `key` idle from now; an idle one stays as it was. False when no
  /// object has this key (or the lock was not obtained).
  bool Release(const std::string& key);
  /// Both counts read at once; zeros when the lock was not obtained.
  Counts CurrentCounts();
  /// Drops every idle object past its lifetime. Does nothing while the lock is held or
  /// within 30 s of the last purge.
  void Purge();
  /// Drops every object, lent or not (the engine's end).
  void Clear();

  StoreLock& Lock() { return lock_; }

 private:
  struct Record {
    MadeObject made;
    int64_t released = 0;  // calendar seconds; meaningful while idle
    int32_t lifetime = 0;
    bool inUse = true;
    std::string key;
    std::string progId;
  };

  const Clock& clock_;
  ObjectMaker maker_;
  StoreLock lock_;
  int64_t lastPurge_;
  std::list<Record> records_;
  int32_t objects_ = 0;
  int32_t inUse_ = 0;
};

}  // namespace netvane
