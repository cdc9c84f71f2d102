// PooledThread: a run of work on one of the process's parked threads.
#pragma once

#include <functional>
#include <memory>
#include <thread>

namespace netvane {

/// A handle on a run of `work` on a thread of the process's pool, used like a std::thread:
/// Join waits until the run has returned (the work no longer touches anything), Detach lets
/// go, Id names the thread running it. A thread whose run has ended parks for the next run
/// of the same nice value (a thread cannot get back a priority it has lowered) and ends
/// once it has waited kParkTime, so that a server accepting one short connection after
/// another does not create and tear down a thread for each.
class PooledThread {
 public:
  static constexpr auto kParkTime = std::chrono::seconds(10);
  static constexpr size_t kMaxParked = 64;
  /// The name a parked thread has (in /proc, top -H, gdb) while it waits for a run; a
  /// thread running socket work is "netvane-socket".
  static constexpr char kParkedName[] = "netvane-parked";

  PooledThread() = default;

  /// Runs `work` on a parked thread of nice value `nice`, or on a new thread. Throws
  /// std::system_error when no thread can be started.
  static PooledThread Start(std::function<void()> work, int nice);

  bool Joinable() const { return run_ != nullptr; }
  /// Waits until the run has returned; the handle is then empty.
  void Join();
  void Detach() { run_.reset(); }
  /// The thread of the run; set before the work starts.
  std::thread::id Id() const;

  struct Run;

 private:
  std::shared_ptr<Run> run_;
};

}  // namespace netvane
