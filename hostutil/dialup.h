// Dial-up behind the engine's DialUp, IsConnected and HangUp methods.
//
// Netvane dials through NetworkManager on the system bus: a modem connection is
// one of NetworkManager's mobile broadband ("gsm", "cdma") or Bluetooth dial-up
// ("bluetooth" with a "dun" profile) connections. Without a system bus, or with
// no NetworkManager on it, every operation reports false within about one bus
// call time-out; NetworkManager is never started on demand.
//
// Free functions without state: each opens its own system bus connection and
// closes it before it returns. The engine calls them on its main thread.
#pragma once

#include <chrono>

namespace netvane {

/// How long each call to NetworkManager may take before it counts as failed.
inline constexpr std::chrono::milliseconds kDialUpCallTimeout{2000};
/// How long DialDefault waits for a started activation to end connected or failed.
inline constexpr std::chrono::seconds kDialUpWait{60};

/// True when an activated modem connection exists.
bool IsModemConnected();

/// Activates the first saved modem connection unless one is already activated,
/// waits for its activation to end (at most kDialUpWait) and then reports
/// IsModemConnected(). False when there is no saved modem connection or the
/// activation cannot be started.
bool DialDefault();

/// Deactivates every active (or activating) modem connection; true when each of
/// them was deactivated, which includes having none.
bool HangUpAll();

}  // namespace netvane
