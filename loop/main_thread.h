// How Netvane's Qt-free code reaches the process's main thread.
//
// The main thread serialises everything that touches an engine object: client
// calls, notifications from worker threads, the 2000 ms housekeeping tick and
// calls carried over from servlet threads. Worker threads never call an engine
// object directly: they post a notification, a pair (code, index), to the
// receiver named by a NotifyHandle, or carry a call over with
// CallOnMainThread/RunOnMainThread and wait for it. MainLoop (loop/main_loop.h)
// is the implementation; the process's event loop drives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace netvane {

/// Period of the housekeeping tick that every receiver gets.
inline constexpr std::chrono::milliseconds kHousekeepingPeriod{2000};

/// One owner's end of the notification queue (such as the engine's notification
/// window). Its handlers run on the main thread only, one
/// notification at a time.
class NotifyReceiver {
 public:
  /// A notification posted to this receiver, in posting order.
  virtual void OnNotify(int code, int index) = 0;
  /// The housekeeping tick, every kHousekeepingPeriod.
  virtual void OnTick() = 0;

 protected:
  virtual ~NotifyReceiver() = default;
};

class MainThread;

/// Where notifications for one receiver go; a plain value that worker threads copy.
/// The default (null) handle posts nothing.
struct NotifyHandle {
  MainThread* mainThread = nullptr;
  uint32_t receiver = 0;

  explicit operator bool() const { return mainThread != nullptr; }
  friend bool operator==(const NotifyHandle&, const NotifyHandle&) = default;
};

/// The main thread as seen from Netvane's core. It outlives every object that
/// holds one of its handles and every thread that posts or carries calls to it.
class MainThread {
 public:
  virtual ~MainThread() = default;

  /// Main thread: registers a receiver; it gets notifications and ticks until removed.
  virtual NotifyHandle AddReceiver(NotifyReceiver& receiver) = 0;
  /// Main thread: unregisters a receiver; notifications still queued for it are dropped.
  virtual void RemoveReceiver(NotifyHandle handle) = 0;

  /// Any thread: queues (code, index) for a receiver. Only queues, never waits.
  /// Notifications posted by one thread are handled in the order posted.
  virtual void Post(uint32_t receiver, int code, int index) = 0;

  /// Any thread: runs `call` on the main thread and returns when it has run.
  /// On the main thread itself the call runs at once (no queue, no deadlock).
  /// False when the main thread has shut down and the call did not run. An
  /// exception thrown by the call is rethrown to the caller.
  virtual bool CallOnMainThread(std::function<void()> call) = 0;

  /// True on the main thread.
  virtual bool IsMainThread() const = 0;
};

/// Posts (code, index) to the receiver behind `handle`; a null handle posts nothing.
/// Any thread; never waits.
inline void PostNotify(NotifyHandle handle, int code, int index) {
  if (handle.mainThread != nullptr) handle.mainThread->Post(handle.receiver, code, index);
}

/// Runs `fn` on the main thread, waits, and hands back its result: std::optional<R>
/// (empty when the main thread has shut down), or bool for a call without result.
template <class F>
auto RunOnMainThread(MainThread& mainThread, F&& fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    return mainThread.CallOnMainThread([&fn] { fn(); });
  } else {
    std::optional<R> result;
    mainThread.CallOnMainThread([&fn, &result] { result.emplace(fn()); });
    return result;
  }
}

}  // namespace netvane
