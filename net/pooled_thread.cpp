#include "net/pooled_thread.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace netvane {

struct PooledThread::Run {
  std::function<void()> work;
  std::atomic<std::thread::id> thread{};
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;  // guarded by lock
};

namespace {

using Run = PooledThread::Run;

constexpr char kRunningName[] = "netvane-socket";

// A thread waiting for its next run. Shared with whoever hands it a run, who signals it
// after letting go of the pool's lock (so that it does not wake only to wait for that lock),
// when the thread may already have run and ended.
struct Parked {
  int nice = 0;
  std::shared_ptr<Run> next;  // guarded by the pool's lock
  std::condition_variable wake;
};

class Pool {
 public:
  // Never destroyed: parked threads may still wait on it while the process exits.
  static Pool& Instance() {
    static Pool* pool = new Pool();
    return *pool;
  }

  // Hands `run` to a parked thread of the same nice value; false when there is none.
  bool Hand(const std::shared_ptr<Run>& run, int nice) {
    std::shared_ptr<Parked> parked;
    {
      std::lock_guard hold(lock_);
      const auto found =
          std::find_if(parked_.begin(), parked_.end(),
                       [nice](const std::shared_ptr<Parked>& p) { return p->nice == nice; });
      if (found == parked_.end()) return false;
      parked = *found;
      parked_.erase(found);
      parked->next = run;
    }
    parked->wake.notify_one();
    return true;
  }

  // The life of one pool thread: its first run, then each run it is handed while parked.
  void Serve(std::shared_ptr<Run> run, int nice) {
    const auto me = std::make_shared<Parked>();
    me->nice = nice;
    while (run) {
      ::pthread_setname_np(::pthread_self(), kRunningName);
      run->thread.store(std::this_thread::get_id());
      run->work();
      run->work = nullptr;  // what the work held goes now, not at the next run
      {
        std::lock_guard hold(run->lock);
        run->done = true;
      }
      run->finished.notify_all();
      run.reset();
      run = Park(me);
    }
  }

 private:
  std::shared_ptr<Run> Park(const std::shared_ptr<Parked>& me) {
    std::unique_lock hold(lock_);
    if (parked_.size() >= PooledThread::kMaxParked) return nullptr;
    ::pthread_setname_np(::pthread_self(), PooledThread::kParkedName);
    parked_.push_back(me);
    if (!me->wake.wait_for(hold, PooledThread::kParkTime, [&me] { return me->next != nullptr; })) {
      parked_.erase(std::find(parked_.begin(), parked_.end(), me));
      return nullptr;
    }
    return std::move(me->next);
  }

  std::mutex lock_;
  std::vector<std::shared_ptr<Parked>> parked_;  // guarded by lock_
};

}  // namespace

PooledThread PooledThread::Start(std::function<void()> work, int nice) {
  auto run = std::make_shared<Run>();
  run->work = std::move(work);
  Pool& pool = Pool::Instance();
  if (!pool.Hand(run, nice)) std::thread([&pool, run, nice] { pool.Serve(run, nice); }).detach();
  PooledThread handle;
  handle.run_ = std::move(run);
  return handle;
}

void PooledThread::Join() {
  if (!run_) return;
  std::unique_lock hold(run_->lock);
  run_->finished.wait(hold, [this] { return run_->done; });
  hold.unlock();
  run_.reset();
}

std::thread::id PooledThread::Id() const {
  return run_ ? run_->thread.load() : std::thread::id();
}

}  // namespace netvane
