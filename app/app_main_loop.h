// The main-thread queue of the netvane process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "loop/main_loop.h"

namespace netvane {

/// The process's MainLoop, which also knows whether one of its receivers' handlers is
/// running. An event delivery that waits for its replies needs that: inside a
/// notification handler RunPending runs only carried-over calls, so the delivery may
/// call it; anywhere else RunPending would start the next notification, which must wait
/// until the delivery is over. On every housekeeping tick it also hands the process's
/// freed heap memory back to the system (see MemoryReturn). Main thread only, like
/// MainLoop's own receivers.
class AppMainLoop : public MainLoop {
 public:
  explicit AppMainLoop(std::chrono::milliseconds tickPeriod = kHousekeepingPeriod);
  ~AppMainLoop() override;

  NotifyHandle AddReceiver(NotifyReceiver& receiver) override;
  void RemoveReceiver(NotifyHandle handle) override;

  /// True while a notification or tick handler of a receiver runs.
  bool InReceiverHandler() const { return handlerDepth_ > 0; }

 private:
  class Tracker;
  class MemoryReturn;

  std::map<uint32_t, std::unique_ptr<Tracker>> trackers_;
  std::unique_ptr<MemoryReturn> memoryReturn_;
  NotifyHandle memoryReturnHandle_;
  int handlerDepth_ = 0;
};

}  // namespace netvane
