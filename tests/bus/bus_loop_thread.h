// Test support: a thread that owns one bus connection and drives it with poll().
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "bus/bus_connection.h"

namespace netvane::testing {

/// A separate bus peer for tests: opens its own session-bus connection (or adopts one
/// made by `open`) on its own thread and serves it, with its companions, until destroyed.
/// Everything that touches the connection goes through Run(), which executes on that thread.
class BusLoopThread {
 public:
  using Opener = std::function<std::shared_ptr<BusConnection>()>;

  explicit BusLoopThread(Opener open = [] { return BusConnection::OpenSession(); })
      : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, open = std::move(open), &ready] {
      connection_ = open();
      ready.set_value();
      Loop();
      extras_.clear();
      connection_.reset();
    });
    started.wait();
  }

  ~BusLoopThread() {
    Post([this] { stop_ = true; });
    thread_.join();
    close(wake_);
  }

  /// Runs `fn(connection)` on the loop thread and returns its result.
  template <class F>
  auto Run(F&& fn) {
    using R = std::invoke_result_t<F&, BusConnection&>;
    std::promise<R> result;
    auto future = result.get_future();
    Post([&] {
      if constexpr (std::is_void_v<R>) {
        fn(*connection_);
        result.set_value();
      } else {
        result.set_value(fn(*connection_));
      }
    });
    return future.get();
  }

  /// Drives `connection` too, on this thread, from now on (call inside Run()).
  void AddConnection(std::shared_ptr<BusConnection> connection) {
    extras_.push_back(std::move(connection));
  }

  /// The connection; use it only inside Run() or the loop's own handlers.
  const std::shared_ptr<BusConnection>& Connection() const { return connection_; }
  std::string UniqueName() {
    return Run([](BusConnection& c) { return c.UniqueName(); });
  }

 private:
  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }

  void Loop() {
    while (!stop_) {
      connection_->ProcessPending();
      for (auto& extra : extras_) extra->ProcessPending();
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
      }
      for (auto& task : tasks) task();
      if (!tasks.empty()) continue;  // process what the tasks queued before sleeping
      std::vector<pollfd> fds{{wake_, POLLIN, 0}};
      int timeout = connection_->PollTimeoutMs();
      fds.push_back({connection_->Fd(), static_cast<short>(connection_->Events()), 0});
      std::vector<std::shared_ptr<BusConnection>> watched = extras_;
      for (auto& companion : connection_->Companions()) watched.push_back(companion);
      for (auto& extra : watched) {
        if (!extra->IsOpen()) continue;
        fds.push_back({extra->Fd(), static_cast<short>(extra->Events()), 0});
        const int t = extra->PollTimeoutMs();
        if (t >= 0 && (timeout < 0 || t < timeout)) timeout = t;
      }
      poll(fds.data(), fds.size(), timeout);
      if (fds[0].revents & POLLIN) {
        uint64_t n = 0;
        (void)!read(wake_, &n, sizeof n);
      }
    }
  }

  int wake_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::shared_ptr<BusConnection> connection_;
  std::vector<std::shared_ptr<BusConnection>> extras_;  // loop thread only
  bool stop_ = false;                                   // loop thread only
  std::thread thread_;
};

/// Keeps `connection` processed until `done()` holds, checking at least every 10 ms so
/// that conditions changed by other threads are noticed; true when done.
inline bool Eventually(BusConnection& connection, const std::function<bool()>& done,
                       int timeoutMs = 5000) {
  for (int waited = 0; waited < timeoutMs; waited += 10)
    if (connection.RunUntil(done, 10'000)) return true;
  return done();
}

}  // namespace netvane::testing
