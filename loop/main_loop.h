// The Qt-free main-thread queue of a Netvane process.
//
// MainLoop holds the notifications and carried-over calls that other threads hand
// to the main thread, in posting order, and the schedule of the housekeeping tick.
// It owns no thread: whatever loop runs the main thread drives it. A poll loop
// (or the sd-bus loop) waits on WakeDescriptor() with a timeout of TimeUntilTick()
// and then calls RunPending(); Qt watches the descriptor with a socket notifier
// and arms a single-shot timer with TimeUntilTick() after each RunPending().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "loop/clock.h"
#include "loop/main_thread.h"

namespace netvane {

/// Queue of notifications and cross-thread calls for the main thread, plus its
/// tick; the thread that constructs it is the main thread. Post and
/// CallOnMainThread may be used from any thread, everything else on the main thread.
class MainLoop : public MainThread {
 public:
  explicit MainLoop(const Clock& clock = SystemClock::Instance(),
                    std::chrono::milliseconds tickPeriod = kHousekeepingPeriod);
  /// Calls still waiting are cancelled: their callers get false.
  ~MainLoop() override;
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  NotifyHandle AddReceiver(NotifyReceiver& receiver) override;
  void RemoveReceiver(NotifyHandle handle) override;
  void Post(uint32_t receiver, int code, int index) override;
  bool CallOnMainThread(std::function<void()> call) override;
  bool IsMainThread() const override;

  /// Readable (an eventfd) while something is queued for RunPending.
  int WakeDescriptor() const { return wakeFd_; }

  /// Runs, in this order, the carried-over calls queued so far, the notifications
  /// queued so far (in posting order) and the tick if it is due. True when
  /// anything ran. Called from inside a notification handler (a nested loop while
  /// an event is delivered) it runs only the calls: one notification at a time.
  bool RunPending();
  /// RunPending until nothing is left, including what the handlers post.
  void RunUntilIdle();
  /// Runs the tick now and schedules the next one a period later.
  void Tick();

  /// Time left until the tick is due (0 when due).
  std::chrono::milliseconds TimeUntilTick() const;
  /// Waits on the wake descriptor for at most `timeout`, less when the tick falls
  /// due sooner; true when something can run.
  bool WaitForWork(std::chrono::milliseconds timeout);

  uint64_t TicksRun() const { return ticksRun_; }

 private:
  struct Notification {
    uint32_t receiver;
    int code;
    int index;
  };
  // One carried-over call; its caller waits on it, so it lives in a shared_ptr
  // that both ends hold and the waiter never touches the loop after release.
  struct PendingCall {
    std::function<void()> call;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool ran = false;
    std::exception_ptr error;
  };

  void Wake();
  void ClearWake();
  bool RunCalls();
  void RunTick();
  static void Finish(PendingCall& pending, bool ran, std::exception_ptr error);

  const Clock& clock_;
  const std::chrono::milliseconds tickPeriod_;
  const std::thread::id owner_;
  int wakeFd_ = -1;

  mutable std::mutex mutex_;  // guards the two queues and shutDown_
  std::deque<Notification> notifications_;
  std::deque<std::shared_ptr<PendingCall>> calls_;
  bool shutDown_ = false;

  // Main thread only.
  std::vector<std::pair<uint32_t, NotifyReceiver*>> receivers_;  // in registration order
  uint32_t nextReceiver_ = 1;
  bool dispatching_ = false;
  Clock::TimePoint nextTick_;
  uint64_t ticksRun_ = 0;
};

namespace detail {
// Base of ManualMainLoop, so that its clock exists before the MainLoop that reads it.
struct ManualClockHolder {
  ManualClock manualClock;
};
}  // namespace detail

/// MainLoop on a ManualClock of its own, for tests: time moves only when the test
/// says so, and the ticks that fall due on the way run in order.
class ManualMainLoop : private detail::ManualClockHolder, public MainLoop {
 public:
  explicit ManualMainLoop(std::chrono::milliseconds tickPeriod = kHousekeepingPeriod);

  ManualClock& TestClock() { return manualClock; }
  /// Moves time forward by `span`, stopping at every tick deadline on the way to
  /// run everything pending and the tick; returns the number of ticks run.
  uint64_t AdvanceAndRun(std::chrono::milliseconds span);
};

}  // namespace netvane
