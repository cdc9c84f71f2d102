// The engine's named values and object pool, driven through the engine's methods and
// its housekeeping ticks on the test clock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "automation/dispatch.h"
#include "engine/linkvane.h"
#include "engine/linkvane_methods.h"
#include "engine/object_pool.h"
#include "engine/value_store.h"
#include "loop/main_loop.h"
#include "server/class_registry.h"

namespace netvane {
namespace {

using namespace std::chrono_literals;

constexpr char kCounterClass[] = "Test.PoolCounter";

// A pooled object with state: "Next" returns 1, 2, 3, ...; "Add"(byref n) adds to it.
class Counter final : public Dispatch {
 public:
  bool Invoke(std::string_view name, VariantList& args, Variant* result) override {
    if (name == "Next") {
      if (result != nullptr) *result = Variant(++count_);
      return true;
    }
    if (name == "Add" && args.size() == 1 && args[0].IsInt32()) {
      count_ += args[0].AsInt32();
      args[0] = Variant(count_);
      return true;
    }
    return false;
  }

 private:
  int32_t count_ = 0;
};

Variant Long(int32_t v) {
  return Variant(v);
}
Variant Text(const char* v) {
  return Variant(std::string(v));
}

class StoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterInProcessClass(kCounterClass, [this] {
      ++made;
      return std::make_shared<Counter>();
    });
    EngineSetup setup;
    setup.mainThread = &loop;
    setup.clock = &loop.TestClock();
    engine = std::make_unique<CLinkvane>(std::move(setup));
  }
  void TearDown() override {
    engine.reset();
    RegisterInProcessClass(kCounterClass, nullptr);
  }

  VariantList Call(std::string_view name, VariantList in = {}) {
    const EngineMethodEntry* entry = FindLinkvaneMethod(name);
    EXPECT_NE(entry, nullptr) << name;
    VariantList out;
    if (entry != nullptr) entry->call(*engine, in, out);
    return out;
  }
  Variant GetValue(const char* name) { return Call("GetValue", {Text(name)}).at(0); }
  int32_t PoolCount(int32_t which) { return Call("PoolCount", {Long(which)}).at(0).AsInt32(); }
  // (key, object) of AcquireObject.
  std::pair<std::string, ObjectRef> Acquire(const std::string& progId) {
    VariantList out = Call("AcquireObject", {Variant(progId)});
    return {out.at(0).AsString(), out.at(1).AsObject()};
  }
  static int32_t Next(const ObjectRef& object) {
    VariantList none;
    Variant result;
    EXPECT_TRUE(object.local && object.local->Invoke("Next", none, &result));
    return result.IsInt32() ? result.AsInt32() : -1;
  }

  ManualMainLoop loop;
  std::unique_ptr<CLinkvane> engine;
  int made = 0;
};

TEST_F(StoresTest, ValuesKeepTheirNamesAndLiveUntilAPurgeFindsThemExpired) {
  Call("SetValue", {Text("forever"), Text("kept"), Long(0)});
  Call("SetValue", {Text("short"), Variant(Bytes{1, 2, 3}), Long(5)});
  Call("SetValue", {Text("Short"), Long(7), Long(0)});
  Call("SetValue", {Text("list"), Variant(VariantList{Long(1), Text("two")}), Long(0)});

  // Names differ by case; a name never set reads as long 0.
  EXPECT_EQ(GetValue("short"), Variant(Bytes{1, 2, 3}));
  EXPECT_EQ(GetValue("Short"), Long(7));
  EXPECT_EQ(GetValue("SHORT"), Long(0));
  EXPECT_EQ(GetValue("list"), Variant(VariantList{Long(1), Text("two")}));

  // Ten seconds on, no purge has run yet (the first comes 30 s after the engine was
  // made): the expired value is still there.
  loop.AdvanceAndRun(10s);
  EXPECT_EQ(GetValue("short"), Variant(Bytes{1, 2, 3}));

  loop.AdvanceAndRun(22s);  // the purge at 30 s
  EXPECT_EQ(GetValue("short"), Long(0));
  EXPECT_EQ(GetValue("Short"), Long(7));
  EXPECT_EQ(GetValue("forever"), Text("kept"));

  // Set again: replaced, stored from now, lifetime renewed.
  Call("SetValue", {Text("Short"), Text("new"), Long(40)});
  loop.AdvanceAndRun(36s);  // a purge at 60 s: age 28, kept
  EXPECT_EQ(GetValue("Short"), Text("new"));
  loop.AdvanceAndRun(30s);  // a purge at 90 s: age 58, gone
  EXPECT_EQ(GetValue("Short"), Long(0));
  loop.AdvanceAndRun(3600s);
  EXPECT_EQ(GetValue("forever"), Text("kept"));
}

TEST_F(StoresTest, AReleasedObjectComesBackWithItsKeyUntilThePoolDropsIt) {
  auto [key1, object1] = Acquire(kCounterClass);
  auto [key2, object2] = Acquire(kCounterClass);
  EXPECT_EQ(key1.size(), 32u);
  EXPECT_EQ(key1.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(key1, key2);
  EXPECT_NE(object1.local, object2.local);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(PoolCount(0), 2);
  EXPECT_EQ(PoolCount(1), 0);
  EXPECT_EQ(PoolCount(2), 0);

  EXPECT_EQ(Next(object1), 1);
  EXPECT_EQ(Call("ReleaseObject", {Text(key1.c_str())}), VariantList{Long(0)});
  EXPECT_EQ(PoolCount(1), 1);
  // A second release and an unknown key change nothing.
  Call("ReleaseObject", {Text(key1.c_str())});
  Call("ReleaseObject", {Text("0123456789abcdef0123456789abcdef")});
  EXPECT_EQ(PoolCount(0), 2);
  EXPECT_EQ(PoolCount(1), 1);

  // The same object, with its state, and the same key come back.
  auto [again, objectAgain] = Acquire(kCounterClass);
  EXPECT_EQ(again, key1);
  EXPECT_EQ(objectAgain.local, object1.local);
  EXPECT_EQ(Next(objectAgain), 2);
  EXPECT_EQ(PoolCount(1), 0);
  EXPECT_EQ(made, 2);

  // Released at t = 10 s, the object is dropped by the first purge after 69 s: the one
  // at 90 s (purges run at 30, 60, 90 s). The other one, still lent out, stays.
  loop.AdvanceAndRun(10s);
  Call("ReleaseObject", {Text(key1.c_str())});
  loop.AdvanceAndRun(70s);  // t = 80 s
  EXPECT_EQ(PoolCount(0), 2);
  EXPECT_EQ(PoolCount(1), 1);
  loop.AdvanceAndRun(12s);  // t = 92 s
  EXPECT_EQ(PoolCount(0), 1);
  EXPECT_EQ(PoolCount(1), 0);
  // The borrower's reference still works; the next acquire makes a new object.
  EXPECT_EQ(Next(object1), 3);
  auto [key3, object3] = Acquire(kCounterClass);
  EXPECT_NE(key3, key1);
  EXPECT_EQ(Next(object3), 1);
  EXPECT_EQ(made, 3);
  loop.AdvanceAndRun(3600s);  // nothing idle: nothing dropped
  EXPECT_EQ(PoolCount(0), 2);
}

TEST_F(StoresTest, ProgIdsThatMakeNothingAddNothing) {
  // Both classes exist; the longer ProgID does not fit a pool record and is refused.
  const std::string longest(ObjectPool::kMaxProgIdBytes, 'a');
  const std::string tooLong(ObjectPool::kMaxProgIdBytes + 1, 'a');
  for (const std::string& progId : {longest, tooLong})
    RegisterInProcessClass(progId, [] { return std::make_shared<Counter>(); });
  for (const std::string& progId :
       {std::string(), std::string("No.Such.Class"), tooLong, std::string("../x")}) {
    VariantList out = Call("AcquireObject", {Variant(progId)});
    EXPECT_EQ(out, (VariantList{Text(""), Variant(ObjectRef{})})) << progId.size();
  }
  EXPECT_EQ(PoolCount(0), 0);
  EXPECT_FALSE(Acquire(longest).second.IsNone());
  EXPECT_EQ(PoolCount(0), 1);
  for (const std::string& progId : {longest, tooLong}) RegisterInProcessClass(progId, nullptr);
}

TEST_F(StoresTest, APoolKeepsAtMostItsBoundOfObjects) {
  std::vector<std::string> keys;
  for (int i = 0; i < ObjectPool::kMaxObjects; ++i) keys.push_back(Acquire(kCounterClass).first);
  EXPECT_EQ(Call("AcquireObject", {Text(kCounterClass)}),
            (VariantList{Text(""), Variant(ObjectRef{})}));
  EXPECT_EQ(made, ObjectPool::kMaxObjects);
  // An idle object is still lent again.
  Call("ReleaseObject", {Text(keys[3].c_str())});
  EXPECT_EQ(Acquire(kCounterClass).first, keys[3]);
  EXPECT_EQ(PoolCount(0), ObjectPool::kMaxObjects);
}

// A store whose lock is not obtained in time changes nothing and reports its failure
// value; the wait is measured on the engine's clock.
TEST(StoreLockTest, AnOperationThatCannotTakeTheLockChangesNothing) {
  ManualClock clock;
  ValueStore values(clock);
  ObjectPool pool(clock, [](const std::string&) {
    return MadeObject{ObjectRef{":1.5", "/made", nullptr}, nullptr};
  });
  ASSERT_TRUE(values.Set("name", Variant(int32_t{1}), 0));
  std::string key;
  ASSERT_FALSE(pool.Acquire("Some.Class", 59, key).IsNone());

  ASSERT_TRUE(values.Lock().Take());
  ASSERT_TRUE(pool.Lock().Take());
  auto set =
      std::async(std::launch::async, [&] { return values.Set("name", Variant(int32_t{2}), 0); });
  auto release = std::async(std::launch::async, [&] { return pool.Release(key); });
  // Neither gives up before the clock has moved 10 s, however long the wait in real time.
  EXPECT_EQ(set.wait_for(50ms), std::future_status::timeout);
  clock.Advance(9s);
  EXPECT_EQ(release.wait_for(50ms), std::future_status::timeout);
  clock.Advance(1s);
  EXPECT_FALSE(set.get());
  EXPECT_FALSE(release.get());
  values.Purge();  // only tries
  pool.Purge();
  values.Lock().Give();
  pool.Lock().Give();

  EXPECT_EQ(values.Get("name"), Variant(int32_t{1}));
  EXPECT_EQ(pool.CurrentCounts().inUse, 1);
  // A lock given back within the wait is taken at once.
  ASSERT_TRUE(pool.Lock().Take());
  auto counts = std::async(std::launch::async, [&] { return pool.CurrentCounts().objects; });
  pool.Lock().Give();
  EXPECT_EQ(counts.get(), 1);
}

}  // namespace
}  // namespace netvane
