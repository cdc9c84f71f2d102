// The pool behind the select threads: a run joined has returned, a parked thread takes the
// next run of its nice value only, and a run's captures go when it ends.
#include "net/pooled_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace netvane {
namespace {

using namespace std::chrono_literals;

TEST(PooledThreadTest, JoinWaitsForTheRunAndParkedThreadsServeTheirNiceValueOnly) {
  std::atomic<bool> release{false};
  std::atomic<bool> returned{false};
  std::thread::id first;
  PooledThread run = PooledThread::Start(
      [&] {
        first = std::this_thread::get_id();
        while (!release.load()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);
        returned = true;
      },
      7);
  ASSERT_TRUE(run.Joinable());
  release = true;
  run.Join();
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(run.Joinable());
  EXPECT_NE(first, std::this_thread::get_id());

  // The thread parks once its run is over: the next run of nice 7 is its.
  std::this_thread::sleep_for(20ms);
  std::thread::id second;
  PooledThread again = PooledThread::Start([&] { second = std::this_thread::get_id(); }, 7);
  again.Join();
  EXPECT_EQ(second, first);
  // A run of another nice value never gets it.
  std::thread::id other;
  PooledThread elsewhere = PooledThread::Start([&] { other = std::this_thread::get_id(); }, 3);
  elsewhere.Join();
  EXPECT_NE(other, first);
}

TEST(PooledThreadTest, ARunsCapturesGoWhenItEndsAndADetachedRunStillRuns) {
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  std::atomic<bool> ran{false};
  PooledThread run = PooledThread::Start([held = std::move(held), &ran] { ran = *held == 1; }, 5);
  run.Detach();
  for (int i = 0; i < 2000 && !watch.expired(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(watch.expired());  // not kept by the parked thread until its next run
}

}  // namespace
}  // namespace netvane
