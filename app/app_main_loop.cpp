#include "app/app_main_loop.h"

namespace netvane {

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
    : MainLoop(SystemClock::Instance(), tickPeriod) {}
AppMainLoop::~AppMainLoop() = default;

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
