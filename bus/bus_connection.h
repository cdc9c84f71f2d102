// A connection to a D-Bus bus (or a peer) through sd-bus, driven by whatever loop owns it.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

/// The outcome of an outgoing call: the reply's values, or the D-Bus error. A descriptor
/// among the values (h) is a duplicate that the receiver of the reply owns and closes.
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
///
/// A connection may have companions: private peer-to-peer connections that belong to
/// objects reached through it (an engine object's peer connection, on either side). They
/// are driven with it: ProcessPending, Wait, RunUntil and the calls that wait for their
/// reply serve them too, and a loop that watches this connection's descriptor watches
/// theirs (Companions()) as well. A companion that closes is dropped from the group.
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
  /// The client side of a private peer-to-peer connection: `fd`, one end of a socket pair
  /// that a peer serving objects handed over, is taken over (closed on failure). The
  /// authentication runs while the connection is first processed. Throws
  /// std::system_error.
  static std::shared_ptr<BusConnection> OpenPeer(int fd);
  /// The serving side of a private peer-to-peer connection on `fd`, the end of a socket
  /// pair this process keeps (taken over; closed on failure), made before the other end
  /// leaves this process: it authenticates its peer as this user (EXTERNAL) and serves
  /// only what process `holder` writes. It sets SO_PASSCRED on the socket, so the kernel
  /// names the writing process of every chunk it queues; before each message is read the
  /// connection checks that name and, on another process's bytes, shuts the socket down
  /// and drops what is queued instead of serving it. Closing it never waits for the peer
  /// to read what is queued. Throws std::system_error.
  static std::shared_ptr<BusConnection> ServePeer(int fd, pid_t holder);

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
  /// replies, writes; then the same for each companion. Returns false once this
  /// connection is closed or broken.
  bool ProcessPending();
  /// One step of sd-bus on this connection alone (sd_bus_process), after the check of a
  /// peer connection's writer (ServePeer): 1 when something was done, 0 when nothing was
  /// left, a negative errno on failure. For loops that run work between messages.
  int ProcessOnce();
  /// A self-contained loop step: waits up to `maxUsec` for the connection or one of its
  /// companions, then processes. For tests and programs without a loop of their own.
  bool Wait(uint64_t maxUsec);
  /// Processes and waits until `done()` holds or `maxUsec` has passed; true when done.
  /// On a companion it runs the loop of the connection it belongs to, so the whole group
  /// is served.
  bool RunUntil(const std::function<bool()>& done, uint64_t maxUsec);

  /// Makes `companion` part of this connection's group; `closed` runs once, from the
  /// processing of the group, after the companion has closed and left the group.
  void AddCompanion(const std::shared_ptr<BusConnection>& companion,
                    std::function<void()> closed = nullptr);
  /// Takes `companion` out of the group without telling its closed handler.
  void RemoveCompanion(const BusConnection& companion);
  /// The companions, in the order they were added.
  std::vector<std::shared_ptr<BusConnection>> Companions() const;
  /// Whether a loop that watched a connection should process it now.
  using ProcessFilter = std::function<bool(const BusConnection& connection)>;
  /// Processes the companions that are not inside one of their own handlers (and, given
  /// `wanted`, those it accepts: the ones a poll found ready, say) and drops (telling
  /// their closed handlers) those that have closed. Loops that process this connection
  /// themselves call it for the rest of the group; `afterEach`, when given, runs after
  /// every step of sd-bus, outside its dispatch, and ends the processing there when it
  /// answers true (what is left stays queued in order, for the next pass).
  void ProcessCompanions(const std::function<bool()>& afterEach = nullptr,
                         const ProcessFilter& wanted = nullptr);
  /// Whether sd-bus has work on this connection without waiting for its descriptor: a
  /// deadline passed or messages already read and not dispatched yet.
  bool Due() const { return PollTimeoutMs() == 0; }
  /// Ends the connection at once from this side: the socket is shut down, so sd-bus
  /// fails what waits for a reply on it and closes it the next time it is processed,
  /// whatever the peer does. The connection object itself stays until its owners let go.
  void Shutdown();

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
  struct Companion {
    std::shared_ptr<BusConnection> connection;
    std::function<void()> closed;
  };

  sd_bus_message* NewCall(const BusTarget& target, std::string_view signature,
                          const VariantList& args, int* error);
  bool ProcessOwn();
  /// Polls this connection and its companions for up to `maxUsec`; those found ready or
  /// due.
  std::vector<const BusConnection*> WaitGroup(uint64_t maxUsec);
  /// ProcessPending for the members of the group in `ready` alone.
  bool ProcessReady(const std::vector<const BusConnection*>& ready);
  /// False when the next bytes queued on a served peer connection were written by a
  /// process other than its holder.
  bool HolderWroteNext() const;
  /// Ends a served peer connection on which another process wrote, serving none of it.
  void Refuse();

  sd_bus* bus_;
  bool flushOnClose_ = true;
  pid_t holder_ = 0;  // ServePeer: the one process served
  std::vector<Companion> companions_;
  std::weak_ptr<BusConnection> group_;  // the connection this one is a companion of
};

}  // namespace netvane
