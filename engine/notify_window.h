// CNotifyWindow: the engine object's receiver on the main thread.
#pragma once

#include "loop/main_thread.h"

namespace netvane {

class CLinkvane;

/// Receives the engine's (code, index) notifications and the housekeeping tick on
/// the main thread and turns each notification into one event of its engine.
/// Owned by the engine; registered with the main thread for its whole life, so
/// notifications still queued when it goes are dropped.
class CNotifyWindow final : public NotifyReceiver {
 public:
  CNotifyWindow(CLinkvane& engine, MainThread& mainThread);
  ~CNotifyWindow() override;
  CNotifyWindow(const CNotifyWindow&) = delete;
  CNotifyWindow& operator=(const CNotifyWindow&) = delete;

  NotifyHandle Handle() const { return handle_; }

  void OnNotify(int code, int index) override;
  /// Runs the engine's Housekeeping.
  void OnTick() override;

 private:
  CLinkvane& engine_;
  MainThread& mainThread_;
  NotifyHandle handle_;
};

}  // namespace netvane
