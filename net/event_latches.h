// EventLatches: which of a socket's events its handlers take, and the one-shot latch of each.
#pragma once

#include <atomic>

namespace netvane {

/// The event mask and one latch per event kind of a CSelectSocket. A handler is called
/// only for an event in the mask whose latch was clear; calling it sets the latch, and
/// the handler (through the base handler) clears it again when it wants the next one.
/// Any thread: the select and connect threads may race for the same latch.
class EventLatches {
 public:
  /// The latch's index of an event code (SockEvent), -1 for any other value.
  static int IndexOf(int event);

  void SetMask(int mask) { mask_.store(mask); }
  int Mask() const { return mask_.load(); }
  /// True, and the latch set, when event is in the mask and its latch was clear.
  bool Take(int event);
  void Clear(int event);
  void ClearAll();
  bool IsSet(int event) const;
  /// In the mask and not latched: a handler could be called for it now.
  bool CanTake(int event) const;

 private:
  std::atomic<int> mask_{0};
  std::atomic<bool> latches_[6] = {};  // read, write, accept, connect, close, timer
};

}  // namespace netvane
