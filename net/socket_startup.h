// Process-wide socket start-up, shared by every object of the process that uses sockets.
//
// StartSockets checks that the process can open an IPv4 socket and sets the
// process-wide "sockets started" flag; CSelectSocket::Reset refuses to prepare a
// socket while the flag is clear. Starts are counted, like the platform start-up
// they stand for: the flag clears when every successful StartSockets has had its
// StopSockets, so one object's end does not stop the sockets of another object in
// the same process. Any thread may call these.
#pragma once

#include <functional>

namespace netvane {

/// Shown (by the application layer) when StartSockets fails.
inline constexpr const char* kSocketSupportMessage =
    "Did not detect the correct socket support (2.2)... cannot continue";
/// Shown when a socket is prepared before StartSockets succeeded.
inline constexpr const char* kSocketsNotInitialisedMessage =
    "Warning Sockets have not been initialised... do not continue";

/// True when an IPv4 socket can be opened; then counts one start (the flag is set).
bool StartSockets();
/// Takes back one start; the flag clears with the last one.
void StopSockets();
/// The flag.
bool SocketsStarted();

/// Receives the warning texts above; showing them (a message box) is the application's
/// job. The default handler writes nothing. Any thread may set or call it.
using SocketWarningHandler = std::function<void(const char* text)>;
void SetSocketWarningHandler(SocketWarningHandler handler);
/// Passes text to the current handler.
void ShowSocketWarning(const char* text);

/// Tests only: make the next StartSockets calls fail (true) or work again.
void SimulateSocketStartFailure(bool fail);

}  // namespace netvane
