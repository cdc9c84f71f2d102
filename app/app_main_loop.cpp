#include "app/app_main_loop.h"

#include <malloc.h>

namespace netvane {

// Every select thread allocates from a heap arena of its own (glibc makes up to eight per
// core), and a connection that queued a large body (a response waits in up to 16 MiB of
// blocks for its reader) leaves those blocks free but resident in its thread's arena,
// which returns only memory at its top to the system. As pooled threads come and go, new
// threads take other arenas, and a busy engine's resident memory climbed by about that
// much per arena and never came down. malloc_trim gives back the free pages of every
// arena; with less than kTrimAbove free there is nothing worth a pass over them.
// malloc_trim leaves alone the free memory at the top of a thread's arena, which glibc
// gives back when a free leaves more than the trim threshold there; that threshold rises
// by itself to twice the largest block that was mapped on its own (a 1 MiB ReadData
// reply, an 8 MiB one), and an engine whose connections came and went held megabytes at
// the top of each arena, over 12 MiB of its resident memory in all. The thresholds are
// therefore fixed: blocks up to kMapAbove come from the arenas (where the rise would have
// put them anyway), and an arena keeps at most kTopKept free at its top.
// (Under a sanitizer its own allocator serves malloc, and this finds nothing to trim.)
class AppMainLoop::MemoryReturn final : public NotifyReceiver {
 public:
  MemoryReturn() {
    ::mallopt(M_MMAP_THRESHOLD, kMapAbove);
    ::mallopt(M_TRIM_THRESHOLD, kTopKept);
  }
  void OnNotify(int /*code*/, int /*index*/) override {}
  void OnTick() override {
    if (::mallinfo2().fordblks >= kTrimAbove) ::malloc_trim(0);
  }

 private:
  static constexpr size_t kTrimAbove = size_t{4} << 20;
  static constexpr int kMapAbove = 32 << 20;
  static constexpr int kTopKept = 1 << 20;
};

// Stands between MainLoop and one receiver and counts the handlers on the stack.
class AppMainLoop::Tracker final : public NotifyReceiver {
 public:
  Tracker(AppMainLoop& loop, NotifyReceiver& receiver) : loop_(loop), receiver_(receiver) {}

  // A handler may remove its own receiver, and this tracker with it: only the loop,
  // which outlives every receiver, is touched after the call.
  void OnNotify(int code, int index) override {
    AppMainLoop& loop = loop_;
    Depth depth{loop.handlerDepth_};
    receiver_.OnNotify(code, index);
  }
  void OnTick() override {
    AppMainLoop& loop = loop_;
    Depth depth{loop.handlerDepth_};
    receiver_.OnTick();
  }

 private:
  struct Depth {
    explicit Depth(int& d) : depth(d) { ++depth; }
    ~Depth() { --depth; }
    int& depth;
  };

  AppMainLoop& loop_;
  NotifyReceiver& receiver_;
};

AppMainLoop::AppMainLoop(std::chrono::milliseconds tickPeriod)
    : MainLoop(SystemClock::Instance(), tickPeriod),
      memoryReturn_(std::make_unique<MemoryReturn>()),
      memoryReturnHandle_(MainLoop::AddReceiver(*memoryReturn_)) {}

AppMainLoop::~AppMainLoop() {
  MainLoop::RemoveReceiver(memoryReturnHandle_);
}

NotifyHandle AppMainLoop::AddReceiver(NotifyReceiver& receiver) {
  auto tracker = std::make_unique<Tracker>(*this, receiver);
  const NotifyHandle handle = MainLoop::AddReceiver(*tracker);
  trackers_[handle.receiver] = std::move(tracker);
  return handle;
}

void AppMainLoop::RemoveReceiver(NotifyHandle handle) {
  MainLoop::RemoveReceiver(handle);
  if (handle.mainThread == this) trackers_.erase(handle.receiver);
}

}  // namespace netvane
