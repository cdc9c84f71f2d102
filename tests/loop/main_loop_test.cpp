#include "loop/main_loop.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace netvane {
namespace {

using namespace std::chrono_literals;

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// Writes "<name> <code>/<index>" and "<name> tick" into a shared log.
class LogReceiver final : public NotifyReceiver {
 public:
  LogReceiver(std::string name, std::vector<std::string>& log)
      : name_(std::move(name)), log_(log) {}
  void OnNotify(int code, int index) override {
    log_.push_back(name_ + " " + std::to_string(code) + "/" + std::to_string(index));
    if (onNotify) onNotify(code);
  }
  void OnTick() override { log_.push_back(name_ + " tick"); }
  std::function<void(int)> onNotify;

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

TEST(MainLoop, CallFromAnotherThreadWaitsForTheMainThreadAndGetsItsResult) {
  MainLoop loop;
  std::atomic<bool> returned{false};
  std::optional<std::thread::id> ranOn;
  std::thread worker([&] {
    ranOn = RunOnMainThread(loop, [] { return std::this_thread::get_id(); });
    returned = true;
  });
  ASSERT_TRUE(loop.WaitForWork(10s));  // the call is queued and the descriptor says so
  EXPECT_FALSE(returned.load());       // ...and its caller is still waiting
  EXPECT_TRUE(loop.RunPending());
  worker.join();
  ASSERT_TRUE(ranOn.has_value());
  EXPECT_EQ(*ranOn, std::this_thread::get_id());
}

TEST(MainLoop, CallOnTheMainThreadRunsAtOnceWithoutQueueing) {
  MainLoop loop;
  EXPECT_EQ(RunOnMainThread(loop, [] { return 41 + 1; }), std::optional<int>(42));
  bool ran = false;
  EXPECT_TRUE(RunOnMainThread(loop, [&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(Readable(loop.WakeDescriptor()));
  EXPECT_FALSE(loop.RunPending());
}

TEST(MainLoop, ExceptionOfACarriedCallReachesItsCaller) {
  MainLoop loop;
  std::atomic<bool> caught{false};
  std::thread worker([&] {
    try {
      RunOnMainThread(loop, []() -> int { throw std::runtime_error("servlet call failed"); });
    } catch (const std::runtime_error&) {
      caught = true;
    }
  });
  ASSERT_TRUE(loop.WaitForWork(10s));
  EXPECT_NO_THROW(loop.RunPending());  // the main loop itself goes on
  worker.join();
  EXPECT_TRUE(caught.load());
}

TEST(MainLoop, WaitingCallIsCancelledWhenTheLoopEnds) {
  auto loop = std::make_unique<MainLoop>();
  std::atomic<int> outcome{-1};
  std::thread worker([&, raw = loop.get()] { outcome = raw->CallOnMainThread([] {}) ? 1 : 0; });
  ASSERT_TRUE(loop->WaitForWork(10s));
  loop.reset();
  worker.join();
  EXPECT_EQ(outcome.load(), 0);
}

TEST(MainLoop, NotificationsReachTheirReceiverInPostingOrder) {
  MainLoop loop;
  std::vector<std::string> log;
  LogReceiver a("a", log), b("b", log);
  const NotifyHandle ha = loop.AddReceiver(a);
  const NotifyHandle hb = loop.AddReceiver(b);
  EXPECT_FALSE(Readable(loop.WakeDescriptor()));

  PostNotify(ha, 4, 0);
  PostNotify(hb, 101, 1);
  PostNotify(ha, 8, 0);
  PostNotify(NotifyHandle{}, 8, 0);  // a null handle posts nothing
  EXPECT_TRUE(Readable(loop.WakeDescriptor()));
  loop.RunUntilIdle();
  EXPECT_FALSE(Readable(loop.WakeDescriptor()));
  EXPECT_EQ(log, (std::vector<std::string>{"a 4/0", "b 101/1", "a 8/0"}));

  // Removing a receiver drops what is still queued for it, and only that.
  log.clear();
  PostNotify(ha, 9, 0);
  PostNotify(hb, 100, 1);
  loop.RemoveReceiver(ha);
  PostNotify(ha, 105, 0);  // a worker that has not heard of the removal yet
  loop.RunUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"b 100/1"}));
}

// A post that finds the queue holding something does not wake the loop: the run that
// takes the queue must wake it again for what it leaves, also when a handler throws.
TEST(MainLoop, WhatARunLeavesQueuedWakesTheLoopAgain) {
  MainLoop loop;
  std::vector<std::string> log;
  LogReceiver r("r", log);
  const NotifyHandle h = loop.AddReceiver(r);
  r.onNotify = [&](int code) {
    if (code == 1) PostNotify(h, 3, 0);  // arrives while the run is busy
    if (code == 2) throw std::runtime_error("handler failed");
  };
  PostNotify(h, 1, 0);
  PostNotify(h, 2, 0);
  PostNotify(h, 4, 0);
  EXPECT_THROW(loop.RunPending(), std::runtime_error);
  EXPECT_TRUE(Readable(loop.WakeDescriptor()));
  PostNotify(h, 5, 0);  // the queue still holds 4 and 3: no wake of its own
  loop.RunUntilIdle();
  EXPECT_FALSE(Readable(loop.WakeDescriptor()));
  EXPECT_EQ(log, (std::vector<std::string>{"r 1/0", "r 2/0", "r 4/0", "r 3/0", "r 5/0"}));
}

// While an event is delivered the bus binding runs a nested loop to serve calls;
// that loop must not start on the next notification.
TEST(MainLoop, NestedRunServesCallsButNotTheNextNotification) {
  MainLoop loop;
  std::vector<std::string> log;
  LogReceiver r("r", log);
  const NotifyHandle h = loop.AddReceiver(r);
  std::thread worker;
  r.onNotify = [&](int code) {
    if (code != 1) return;
    std::atomic<bool> served{false};
    worker = std::thread([&] { loop.CallOnMainThread([&] { log.push_back("call"); }); });
    while (!served) {
      loop.WaitForWork(100ms);
      if (loop.RunPending()) served = true;
    }
    worker.join();
    log.push_back("r 1 done");
  };
  PostNotify(h, 1, 0);
  PostNotify(h, 2, 0);
  loop.RunUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"r 1/0", "call", "r 1 done", "r 2/0"}));
}

TEST(MainLoop, TickFallsDueEveryPeriodOfTheDrivenClock) {
  ManualMainLoop loop;
  std::vector<std::string> log;
  LogReceiver a("a", log), b("b", log);
  loop.AddReceiver(a);
  loop.AddReceiver(b);
  EXPECT_EQ(loop.AdvanceAndRun(1999ms), 0u);
  EXPECT_EQ(loop.AdvanceAndRun(1ms), 1u);
  EXPECT_EQ(log, (std::vector<std::string>{"a tick", "b tick"}));
  EXPECT_EQ(loop.AdvanceAndRun(10s), 5u);

  // Ticks missed while the thread was blocked merge into one.
  loop.TestClock().Advance(7s);
  loop.RunUntilIdle();
  EXPECT_EQ(loop.TicksRun(), 7u);
  EXPECT_EQ(loop.TimeUntilTick(), 2000ms);
}

TEST(MainLoop, RealClockTickWakesTheWaitingLoop) {
  MainLoop loop(SystemClock::Instance(), 20ms);
  std::vector<std::string> log;
  LogReceiver r("r", log);
  loop.AddReceiver(r);
  while (loop.TicksRun() < 2) {
    loop.WaitForWork(10s);
    loop.RunPending();
  }
  EXPECT_EQ(log, (std::vector<std::string>{"r tick", "r tick"}));
}

TEST(ManualClock, CalendarMovesInWholeSecondsWithTheMonotonicTime) {
  ManualClock clock(1'000);
  const Clock::TimePoint start = clock.Now();
  clock.Advance(1500ms);
  EXPECT_EQ(clock.CalendarSeconds(), 1'001);
  EXPECT_EQ(clock.Now() - start, 1500ms);
  clock.Advance(-5s);  // time never runs back
  clock.SetCalendarSeconds(50);
  EXPECT_EQ(clock.CalendarSeconds(), 50);
  EXPECT_EQ(clock.Now() - start, 1500ms);
}

// Threads waiting for a deadline on the clock are told of every forward move of its
// monotonic time, and of nothing else, until they leave.
TEST(ManualClock, WaitersAreToldOfEachMoveUntilRemoved) {
  struct Counter final : ClockWaiter {
    int moves = 0;
    void OnClockMoved() override { ++moves; }
  };
  ManualClock clock;
  Counter first;
  Counter second;
  clock.AddWaiter(first);
  clock.AddWaiter(second);
  clock.Advance(1s);
  clock.AdvanceTo(clock.Now() + 2s);
  clock.Advance(-1s);  // no move
  clock.AdvanceTo(clock.Now() - 1s);
  clock.SetCalendarSeconds(5);  // the monotonic time stays
  EXPECT_EQ(first.moves, 2);
  clock.RemoveWaiter(first);
  clock.Advance(1s);
  EXPECT_EQ(first.moves, 2);
  EXPECT_EQ(second.moves, 3);
}

}  // namespace
}  // namespace netvane
