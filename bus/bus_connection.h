// A connection to a D-Bus bus (or a peer) through sd-bus, driven by whatever loop owns it.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "automation/variant.h"

namespace netvane {

/// Where an outgoing call goes. An empty destination is for a peer-to-peer connection;
/// an empty interface sends the call without one (the direct callback convention).
struct BusTarget {
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
};

/// The outcome of an outgoing call: the reply's values, or the D-Bus error.
struct BusReply {
  bool ok = false;
  VariantList values;
  std::string errorName;
  std::string errorMessage;
};

/// Watches one peer on the bus and reports once when it has left (or had left already
/// when the watch was set up). Ending the watch ends the reports. Owned by its creator;
/// used on the connection's thread.
class PeerWatch {
 public:
  PeerWatch() = default;
  PeerWatch(PeerWatch&&) noexcept = default;
  PeerWatch& operator=(PeerWatch&&) noexcept = default;
  ~PeerWatch();

  bool Active() const { return state_ != nullptr; }

  struct State;  // internal to bus_connection.cpp

 private:
  friend class BusConnection;
  struct StateDeleter {
    void operator()(State* s) const;
  };
  std::unique_ptr<State, StateDeleter> state_;
};

/// One sd-bus connection: the session bus, or any sd_bus handed over (such as a private
/// peer-to-peer connection). It owns its sd_bus reference. It does not run a loop: the
/// owner polls Fd() for Events() until TimeoutUsec() and then calls ProcessPending().
/// Not thread-safe: every member runs on the one thread that drives the connection.
class BusConnection : public std::enable_shared_from_this<BusConnection> {
 public:
  using ReplyHandler = std::function<void(bool ok, VariantList reply)>;
  using DetailedReplyHandler = std::function<void(BusReply reply)>;
  static constexpr uint64_t kDefaultCallTimeoutUsec = 25'000'000;

  /// Opens a new connection to the session bus. Throws std::system_error.
  static std::shared_ptr<BusConnection> OpenSession();
  /// Takes over one reference to `bus`, which is started (or will be by sd-bus).
  static std::shared_ptr<BusConnection> Adopt(sd_bus* bus);

  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;
  ~BusConnection();  // flushes what is queued, then closes

  sd_bus* Raw() const { return bus_; }
  /// This connection's unique name (":1.42"); empty on a peer-to-peer connection.
  std::string UniqueName() const;
  bool IsOpen() const;

  // Loop integration.
  int Fd() const;
  /// POLLIN / POLLOUT bits to wait for.
  int Events() const;
  /// Absolute CLOCK_MONOTONIC deadline in µs; UINT64_MAX for none, 0 to process now.
  uint64_t TimeoutUsec() const;
  /// TimeoutUsec() as milliseconds from now, rounded up, for poll() or a timer; -1 for none.
  int PollTimeoutMs() const;
  /// Runs sd-bus until it has nothing left to do: reads, dispatches incoming calls and
  /// replies, writes. Returns false once the connection is closed or broken.
  bool ProcessPending();
  /// A self-contained loop step: waits up to `maxUsec` for the connection, then
  /// processes. For tests and programs without a loop of their own.
  bool Wait(uint64_t maxUsec);
  /// Processes and waits until `done()` holds or `maxUsec` has passed; true when done.
  bool RunUntil(const std::function<bool()>& done, uint64_t maxUsec);

  /// Owns or drops a well-known name (a blocking round trip to the bus).
  bool RequestName(const std::string& name);
  bool ReleaseName(const std::string& name);

  /// Calls `gone` once when `uniqueName` leaves the bus, from within ProcessPending.
  PeerWatch WatchPeer(const std::string& uniqueName, std::function<void()> gone);

  /// Sends a method call with `args` appended by `signature` and returns at once; the
  /// reply, an error or the time-out is handed to `done` from within ProcessPending. The
  /// loop keeps serving incoming calls meanwhile. Returns false (and never calls `done`)
  /// when the call could not be sent: bad arguments or a closed connection.
  bool CallAsync(const BusTarget& target, std::string_view signature, const VariantList& args,
                 ReplyHandler done, uint64_t timeoutUsec = kDefaultCallTimeoutUsec);
  /// As CallAsync, with the error's name and message on failure.
  bool CallAsyncDetailed(const BusTarget& target, std::string_view signature,
                         const VariantList& args, DetailedReplyHandler done,
                         uint64_t timeoutUsec = kDefaultCallTimeoutUsec);

  /// A call that returns its reply. Called from the loop's top level it keeps
  /// processing the connection while it waits, so incoming calls (events) are served
  /// meanwhile, nested in this call. Called from inside a handler it blocks: sd-bus
  /// cannot dispatch recursively, so incoming calls wait until the handler has returned.
  BusReply Call(const BusTarget& target, std::string_view signature, const VariantList& args,
                uint64_t timeoutUsec = kDefaultCallTimeoutUsec);

 private:
  struct Passkey {};

 public:
  BusConnection(Passkey, sd_bus* bus) : bus_(bus) {}

 private:
  sd_bus_message* NewCall(const BusTarget& target, std::string_view signature,
                          const VariantList& args, int* error);

  sd_bus* bus_;
};

}  // namespace netvane
