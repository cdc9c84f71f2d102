#include "loop/main_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace netvane {

MainLoop::MainLoop(const Clock& clock, std::chrono::milliseconds tickPeriod)
    : clock_(clock),
      tickPeriod_(tickPeriod),
      owner_(std::this_thread::get_id()),
      nextTick_(clock.Now() + tickPeriod) {
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

MainLoop::~MainLoop() {
  std::deque<std::shared_ptr<PendingCall>> cancelled;
  {
    std::lock_guard lock(mutex_);
    shutDown_ = true;
    cancelled.swap(calls_);
    notifications_.clear();
  }
  for (auto& pending : cancelled) Finish(*pending, false, nullptr);
  ::close(wakeFd_);
}

NotifyHandle MainLoop::AddReceiver(NotifyReceiver& receiver) {
  const uint32_t id = nextReceiver_++;
  receivers_.emplace_back(id, &receiver);
  return NotifyHandle{this, id};
}

void MainLoop::RemoveReceiver(NotifyHandle handle) {
  if (handle.mainThread != this) return;
  std::erase_if(receivers_, [&](const auto& entry) { return entry.first == handle.receiver; });
  std::lock_guard lock(mutex_);
  std::erase_if(notifications_,
                [&](const Notification& n) { return n.receiver == handle.receiver; });
}

void MainLoop::Post(uint32_t receiver, int code, int index) {
  // Only the notification that finds the queue empty wakes the main thread: one already
  // queued has woken it (or a run that is taking the queue will re-arm for what is left,
  // see RunPending), so a select thread that receives faster than events are delivered
  // posts without a system call.
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    if (shutDown_) return;
    first = notifications_.empty();
    notifications_.push_back(Notification{receiver, code, index});
  }
  if (first) Wake();
}

bool MainLoop::CallOnMainThread(std::function<void()> call) {
  if (IsMainThread()) {
    call();
    return true;
  }
  auto pending = std::make_shared<PendingCall>();
  pending->call = std::move(call);
  {
    std::lock_guard lock(mutex_);
    if (shutDown_) return false;
    calls_.push_back(pending);
  }
  Wake();
  std::unique_lock lock(pending->mutex);
  pending->done.wait(lock, [&] { return pending->finished; });
  if (pending->error) std::rethrow_exception(pending->error);
  return pending->ran;
}

bool MainLoop::IsMainThread() const {
  return std::this_thread::get_id() == owner_;
}

void MainLoop::Wake() {
  const uint64_t one = 1;
  // The counter only saturates after 2^64 - 2 posts; EAGAIN then still leaves it readable.
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void MainLoop::ClearWake() {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
}

void MainLoop::Finish(PendingCall& pending, bool ran, std::exception_ptr error) {
  std::lock_guard lock(pending.mutex);
  pending.finished = true;
  pending.ran = ran;
  pending.error = std::move(error);
  pending.done.notify_all();
}

bool MainLoop::RunCalls() {
  std::deque<std::shared_ptr<PendingCall>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(calls_);
  }
  for (auto& pending : batch) {
    std::exception_ptr error;
    try {
      pending->call();
    } catch (...) {
      error = std::current_exception();
    }
    Finish(*pending, error == nullptr, error);
  }
  return !batch.empty();
}

void MainLoop::RunTick() {
  ++ticksRun_;
  // A tick handler may remove receivers (an engine released from housekeeping),
  // so each one is looked up again before it is called.
  std::vector<uint32_t> ids;
  ids.reserve(receivers_.size());
  for (const auto& entry : receivers_) ids.push_back(entry.first);
  for (uint32_t id : ids) {
    auto it = std::find_if(receivers_.begin(), receivers_.end(),
                           [id](const auto& entry) { return entry.first == id; });
    if (it != receivers_.end()) it->second->OnTick();
  }
}

bool MainLoop::RunPending() {
  // Cleared before the queues are taken, so anything posted meanwhile wakes the loop again.
  ClearWake();
  // Re-armed on the way out (a handler that throws included) for what a nested run left to
  // the outer one and for what arrived while this run was busy: a post that finds the
  // queue holding something does not wake the loop itself. A nested run does not re-arm
  // for notifications, so a loop waiting inside an event delivery does not spin on them.
  struct Rearm {
    MainLoop& loop;
    ~Rearm() {
      bool left = false;
      {
        std::lock_guard lock(loop.mutex_);
        left = !loop.calls_.empty() || (!loop.dispatching_ && !loop.notifications_.empty());
      }
      if (left) loop.Wake();
    }
  } rearm{*this};
  bool ran = RunCalls();
  if (!dispatching_) {
    dispatching_ = true;
    struct Reset {
      bool& flag;
      ~Reset() { flag = false; }
    } reset{dispatching_};

    // Taken one at a time, so that a handler that throws leaves the rest queued.
    size_t count = 0;
    {
      std::lock_guard lock(mutex_);
      count = notifications_.size();
    }
    for (; count > 0; --count) {
      Notification n{};
      {
        std::lock_guard lock(mutex_);
        if (notifications_.empty()) break;  // the receiver was removed meanwhile
        n = notifications_.front();
        notifications_.pop_front();
      }
      auto it = std::find_if(receivers_.begin(), receivers_.end(),
                             [&](const auto& entry) { return entry.first == n.receiver; });
      if (it != receivers_.end()) it->second->OnNotify(n.code, n.index);
      ran = true;
    }
    if (clock_.Now() >= nextTick_) {
      nextTick_ += tickPeriod_;
      // Ticks missed while the thread was busy are not caught up, they merge into one.
      if (nextTick_ <= clock_.Now()) nextTick_ = clock_.Now() + tickPeriod_;
      RunTick();
      ran = true;
    }
  }
  return ran;
}

void MainLoop::RunUntilIdle() {
  while (RunPending()) {
  }
}

void MainLoop::Tick() {
  nextTick_ = clock_.Now() + tickPeriod_;
  RunTick();
}

std::chrono::milliseconds MainLoop::TimeUntilTick() const {
  const auto left = nextTick_ - clock_.Now();
  if (left <= Clock::TimePoint::duration::zero()) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

bool MainLoop::WaitForWork(std::chrono::milliseconds timeout) {
  const auto wait = std::min(timeout, TimeUntilTick());
  pollfd fd{wakeFd_, POLLIN, 0};
  const int ready = ::poll(&fd, 1, static_cast<int>(wait.count()));
  return ready > 0 || TimeUntilTick().count() == 0;
}

ManualMainLoop::ManualMainLoop(std::chrono::milliseconds tickPeriod)
    : MainLoop(manualClock, tickPeriod) {}

uint64_t ManualMainLoop::AdvanceAndRun(std::chrono::milliseconds span) {
  const uint64_t before = TicksRun();
  const Clock::TimePoint end = manualClock.Now() + span;
  RunUntilIdle();
  while (manualClock.Now() + TimeUntilTick() <= end) {
    manualClock.Advance(TimeUntilTick());
    RunUntilIdle();
  }
  manualClock.AdvanceTo(end);
  RunUntilIdle();
  return TicksRun() - before;
}

}  // namespace netvane
