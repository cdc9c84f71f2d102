// The engine's pooled objects on a real session bus, as its client reaches them: a
// borrowed object keeps answering after the pool has dropped its record, until the
// client releases it.
#include "app/pool_object_maker.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <optional>

#include "app/app_main_loop.h"
#include "automation/dispatch.h"
#include "interfaces/interfaces.h"
#include "loop/clock.h"
#include "server/class_registry.h"
#include "tests/support/qt_application.h"

namespace netvane {
namespace {

using namespace std::chrono_literals;

// "Add"(n): the running total.
class Adder final : public Dispatch {
 public:
  // Another name, another number of arguments or a value that is not an int32 returns false and
  // leaves the total as it was.
  bool Invoke(std::string_view name, VariantList& args, Variant* result) override {
    if (name != "Add" || args.size() != 1 || !args[0].IsInt32()) return false;
    total_ += args[0].AsInt32();
    // The caller may pass null when it wants no result; the total still changes.
    if (result != nullptr) *result = Variant(total_);
    return true;
  }

 private:
  int32_t total_ = 0;
};

// Qt's application comes before the loop and the driver that use it.
struct WithQt {
  WithQt() { testing::EnsureQtApplication(); }
};

// WithQt is a base class because bases are constructed before members. Making the application in
// SetUp would be too late for loop and driver, which are members.
class PoolObjectMakerTest : public ::testing::Test, private WithQt {
 protected:
  // Members are built in the order they are declared, not in the order of this list: clock is not
  // named here but is ready before pool, which takes it. The maker also needs the driver and the
  // client's bus name, so pool comes last.
  PoolObjectMakerTest()
      : engineBus(BusConnection::OpenSession()),
        client(BusConnection::OpenSession()),
        loop(50ms),
        driver(engineBus, loop),
        pool(clock, BusPoolObjectMaker(PoolObjectSetup{engineBus, &driver, "/test/engine",
                                                       client->UniqueName()})) {}

  void SetUp() override {
    // Each object made starts with a total of 0, so the first Add(n) answers n.
    RegisterInProcessClass("Test.Adder", [] { return std::make_shared<Adder>(); });
  }

  // Calls the lent object from the client while the engine's side is served.
  BusReply CallLent(const ObjectRef& object, const std::string& interface,
                    const std::string& member, std::string_view signature,
                    const VariantList& args) {
    std::optional<BusReply> reply;
    // The call is asynchronous because this same thread serves both ends; a blocking call would
    // wait for an answer that only this thread can produce.
    EXPECT_TRUE(client->CallAsyncDetailed(BusTarget{object.busName, object.path, interface, member},
                                          signature, args,
                                          [&reply](BusReply r) { reply = std::move(r); }));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!reply && std::chrono::steady_clock::now() < deadline) {
      // The Qt loop serves the engine's side through the driver, and the next two calls serve the
      // client's side. Leaving out either would let the five seconds run out.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      client->ProcessPending();
      client->Wait(10'000);
    }
    return reply.value_or(BusReply{});
  }

  BusReply Add(const ObjectRef& object, int32_t n) {
    // The signature is a string followed by an array of variants: the method's name, then its
    // arguments as a list with n as the one entry.
    return CallLent(object, interfaces::kDispatch1, "Invoke", "sav",
                    {Variant(std::string("Add")), Variant(VariantList{Variant(n)})});
  }

  std::shared_ptr<BusConnection> engineBus;
  std::shared_ptr<BusConnection> client;
  AppMainLoop loop;
  LoopDriver driver;
  ManualClock clock;
  ObjectPool pool;
};

TEST_F(PoolObjectMakerTest, ABorrowedObjectAnswersAfterThePurgeUntilItsBorrowerReleasesIt) {
  std::string key;
  // Acquire fills in key, which later gives the object back to the pool. With forClient set, the
  // client holds a reference of its own besides the pool's.
  const ObjectRef lent = pool.Acquire("Test.Adder", 1, key, /*forClient=*/true);
  ASSERT_FALSE(lent.IsNone());
  EXPECT_EQ(lent.busName, engineBus->UniqueName());
  BusReply first = Add(lent, 2);
  ASSERT_TRUE(first.ok) << first.errorName;
  EXPECT_EQ(first.values[0].AsInt32(), 2);

  ASSERT_TRUE(pool.Release(key));
  // The manual clock moves 100 seconds without waiting, which makes the returned object old enough
  // for Purge to drop.
  clock.Advance(100s);
  pool.Purge();
  EXPECT_EQ(pool.CurrentCounts().objects, 0) << "the pool dropped its record";
  BusReply after = Add(lent, 3);
  ASSERT_TRUE(after.ok) << "the client's own reference keeps it: " << after.errorName;
  // 2 + 3 = 5 proves that the same object answered; a newly made one would have said 3.
  EXPECT_EQ(after.values[0].AsInt32(), 5);

  // Gives up the client's reference. The pool's record is already gone, so this was the last one
  // and the next call must fail.
  ASSERT_TRUE(CallLent(lent, interfaces::kObject1, "Release", "", {}).ok);
  EXPECT_FALSE(Add(lent, 1).ok) << "released by its last holder, the object is gone";
}

TEST_F(PoolObjectMakerTest, AnObjectLentOnlyToServletsGoesWithThePoolsRecord) {
  std::string key;
  const ObjectRef lent = pool.Acquire("Test.Adder", 0, key);  // a servlet borrows by key
  ASSERT_TRUE(Add(lent, 1).ok);
  // No client reference was taken here, so dropping the pool's record ends the object at once,
  // without a Release from the client.
  pool.Clear();
  EXPECT_FALSE(Add(lent, 1).ok);
}

}  // namespace
}  // namespace netvane
