// EngineLink: what a component (web server, HTTP client table) needs of the engine
// object that owns it.
//
// Components live in their own modules below the engine (http/, server/), so they do
// not see CLinkvane; the engine hands each one this link when it makes it. The engine
// outlives its components, so the link stays valid for a component's whole life.
#pragma once

#include <functional>
#include <string_view>

#include "automation/variant.h"
#include "loop/clock.h"
#include "loop/main_thread.h"

namespace netvane {

/// Calls one of the engine's methods by name on the main thread, as a client would:
/// in values in the order of the method's in arguments, out values in the order of
/// its out arguments. False when there is no such method or the call could not run
/// (the main thread has ended). Any thread; waits for the result.
using EngineMethodCaller =
    std::function<bool(std::string_view method, const VariantList& in, VariantList& out)>;

struct EngineLink {
  /// Any thread: whether new client requests and server connections are admitted.
  std::function<bool()> acceptingWork;
  /// Where the component posts its notifications (codes of component/notify_codes.h).
  NotifyHandle notify;
  /// The process's main thread, for calls a component carries over to it.
  MainThread* mainThread = nullptr;
  /// The engine's own methods, for servlets that call back into the engine.
  EngineMethodCaller callEngine;
  /// The engine's clock, which the component's sockets count their idle times on; the
  /// system clock when null. Outlives the component, like the engine.
  const Clock* clock = nullptr;
};

/// The clock a link names: its own, or the system clock.
inline const Clock& ClockOf(const EngineLink& link) {
  return link.clock != nullptr ? *link.clock : SystemClock::Instance();
}

}  // namespace netvane
