/*
 * Maps each event code to a slot of atomic flags, where a successful Take blocks further ones for
 * that event until Clear or ClearAll.
 */
#include "net/event_latches.h"

#include "net/select_socket.h"

namespace netvane {

int EventLatches::IndexOf(int event) {
  switch (event) {
    case SockEventRead:
      return 0;
    case SockEventWrite:
      return 1;
    case SockEventAccept:
      return 2;
    case SockEventConnect:
      return 3;
    case SockEventClose:
      return 4;
    case SockEventTimer:
      return 5;
    default:
      return -1;
  }
}

bool EventLatches::Take(int event) {
  const int index = IndexOf(event);
  // A masked-out event returns before the exchange, so its latch stays as it was.
  if (index < 0 || (mask_.load() & event) == 0) return false;
  // exchange returns the old value, so of two racing threads only one sees false and wins.
  return !latches_[index].exchange(true);
}

void EventLatches::Clear(int event) {
  const int index = IndexOf(event);
  if (index >= 0) latches_[index].store(false);
}

void EventLatches::ClearAll() {
  for (auto& latch : latches_) latch.store(false);
}

bool EventLatches::IsSet(int event) const {
  const int index = IndexOf(event);
  return index >= 0 && latches_[index].load();
}

bool EventLatches::CanTake(int event) const {
  const int index = IndexOf(event);
  // Only a snapshot: another thread may latch the event before the caller's Take.
  return index >= 0 && (mask_.load() & event) != 0 && !latches_[index].load();
}

}  // namespace netvane
