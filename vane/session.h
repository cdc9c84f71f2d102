// A vane command's connection to netvane: the session bus, the engine object it creates
// and releases, the signals that end it, and the loop that serves the engine's events.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "automation/variant.h"
#include "bus/bus_connection.h"
#include "client/object_proxy.h"

namespace vane {

using Clock = std::chrono::steady_clock;

/// SIGINT and SIGTERM only set a flag that the loop reads (so the engine object is
/// released before vane ends); SIGPIPE is ignored, so a reader that went away shows up as
/// EPIPE on the write that found it.
void InstallSignals();
/// The signal that asked vane to end, or 0.
int PendingSignal();
/// Ends vane the way the signal would have, after its engine object is released.
[[noreturn]] void DieOf(int signal);

/// The session bus; Failure(kExitNoEngine) when there is none.
std::shared_ptr<netvane::BusConnection> OpenBus();

/// Creates `object` (a LinkvaneClient or ComSmtpClient) and turns every bus failure into
/// a one-line Failure that says what to do.
void CreateObject(const std::function<void()>& create, const std::string& className);

/// A call the client library does not offer yet, by interface and member, on `object`'s
/// connection (the peer connection where there is one). Its reply; UnknownMethod and the
/// other errors in the reply, never thrown.
netvane::BusReply RawCall(const netvane::ObjectProxy& object, const std::string& interface,
                          const std::string& member, std::string_view signature,
                          const netvane::VariantList& args);
/// Whether the reply is an engine that does not know the member (an older netvane).
bool IsUnknownMethod(const netvane::BusReply& reply);
/// Whether the engine object offers `interface` (and, given, its member `member`), from
/// its introspection.
bool Offers(const netvane::ObjectProxy& object, const std::string& interface,
            const std::string& member = "");

/// One pass of the command's loop: waits until the bus, one of `extra` (its revents are
/// filled in) or `deadline` is due, at most `maxWait`, then serves the bus (the engine's
/// events run their handlers here). Returns false once the bus connection has closed.
bool Step(netvane::BusConnection& bus, std::vector<pollfd>& extra, Clock::time_point deadline,
          std::chrono::milliseconds maxWait = std::chrono::milliseconds(250));

/// The text of a byte array value (empty for any other value).
std::string Text(const netvane::Variant& value);

}  // namespace vane
