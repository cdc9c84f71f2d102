/*
 * Gives the commands their common ground: signals, the session bus, the creation of engine
 * objects, and one turn of the event loop. The signal handler just stores a number; the poll in
 * Step is interrupted by it, and the command then reads PendingSignal between steps and ends
 * through DieOf. Bus errors on opening and creating become Failure with advice for the user.
 */
#include "vane/session.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <system_error>

#include "vane/cli.h"

namespace vane {
namespace {

// The type that a handler may write to. A later signal replaces an earlier one, and nothing sets
// it back to 0.
volatile sig_atomic_t pendingSignal = 0;

void OnSignal(int signal) {
  pendingSignal = signal;
}

// Rounds up, so 0.4 ms left becomes 1 and poll does not spin on 0 until the deadline. A deadline
// already past gives 0.
int ToPollMs(Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
}

}  // namespace

void InstallSignals() {
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking write or poll returns EINTR at once
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A write to a closed pipe then fails with EPIPE instead of ending the process on the spot.
  std::signal(SIGPIPE, SIG_IGN);
}

int PendingSignal() {
  return pendingSignal;
}

// Ends the process by the signal itself, so the shell sees a death by Ctrl-C and not an ordinary
// exit. The default action has to be back and the signal unblocked before raise; 128 + signal, 130
// for SIGINT, is the fallback. It does not return, so engine objects are released before the call.
void DieOf(int signal) {
  std::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  _exit(128 + signal);
}

std::shared_ptr<netvane::BusConnection> OpenBus() {
  try {
    return netvane::BusConnection::OpenSession();
  } catch (const std::system_error& error) {
    throw Failure(kExitNoEngine, std::string("cannot reach the session bus (") + error.what() +
                                     "): run vane inside a desktop session, or set "
                                     "DBUS_SESSION_BUS_ADDRESS");
  }
}

void CreateObject(const std::function<void()>& create, const std::string& className) {
  try {
    create();
  } catch (const netvane::BusCallError& error) {
    if (error.Name() == "org.freedesktop.DBus.Error.ServiceUnknown") {
      throw Failure(kExitNoEngine, "netvane is not registered: run netvane -RegServer");
    }
    if (error.Name() == "org.freedesktop.DBus.Error.Spawn.ChildExited" ||
        error.Name().starts_with("org.freedesktop.DBus.Error.Spawn")) {
      throw Failure(kExitNoEngine, "netvane did not start (" + std::string(error.what()) +
                                       "): register it again with netvane -RegServer");
    }
    throw Failure(kExitNoEngine,
                  "cannot create a " + className + " engine object: " + std::string(error.what()));
  }
}

// Prefers the object's peer connection, where the bus name stays empty, as no bus daemon is there
// to route by it.
netvane::BusReply RawCall(const netvane::ObjectProxy& object, const std::string& interface,
                          const std::string& member, std::string_view signature,
                          const netvane::VariantList& args) {
  const auto& peer = object.PeerConnection();
  netvane::BusTarget target{peer ? "" : object.Object().busName, object.Object().path, interface,
                            member};
  return (peer ? peer : object.Connection())->Call(target, signature, args);
}

bool IsUnknownMethod(const netvane::BusReply& reply) {
  return !reply.ok && (reply.errorName == "org.freedesktop.DBus.Error.UnknownMethod" ||
                       reply.errorName == "org.freedesktop.DBus.Error.UnknownInterface");
}

// Searches the introspection XML as text. The method must stand before the interface's closing
// tag, so the same name in a later interface does not count. An empty `member` asks for the
// interface alone, and a failed call means no.
bool Offers(const netvane::ObjectProxy& object, const std::string& interface,
            const std::string& member) {
  netvane::BusReply reply =
      RawCall(object, "org.freedesktop.DBus.Introspectable", "Introspect", "", {});
  if (!reply.ok || reply.values.empty() || !reply.values[0].IsString()) {
    return false;
  }
  const std::string& xml = reply.values[0].AsString();
  size_t start = xml.find("<interface name=\"" + interface + "\"");
  if (start == std::string::npos) {
    return false;
  }
  if (member.empty()) {
    return true;
  }
  size_t end = xml.find("</interface>", start);
  size_t at = xml.find("<method name=\"" + member + "\"", start);
  return at != std::string::npos && at < end;
}

// Waits once for the bus, its companions and the caller's descriptors, for the shortest of
// maxWait, the deadline and each connection's own due time, where a negative one sets no limit.
bool Step(netvane::BusConnection& bus, std::vector<pollfd>& extra, Clock::time_point deadline,
          std::chrono::milliseconds maxWait) {
  if (!bus.IsOpen()) {
    return false;
  }
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<netvane::BusConnection>> group = bus.Companions();
  group.insert(group.begin(), bus.shared_from_this());
  int timeout = ToPollMs(std::min<Clock::duration>(maxWait, deadline - Clock::now()));
  for (const auto& member : group) {
    fds.push_back({member->Fd(), static_cast<short>(member->Events()), 0});
    int due = member->PollTimeoutMs();
    if (due >= 0) {
      timeout = std::min(timeout, due);
    }
  }
  for (pollfd& p : extra) {
    // Cleared so that a timeout or an interrupted poll leaves no old events for the caller.
    p.revents = 0;
    fds.push_back(p);
  }
  int ready = ::poll(fds.data(), fds.size(), timeout);
  if (ready > 0) {
    for (size_t i = 0; i < extra.size(); ++i) {
      // The connections come first in `fds`: with the bus and one companion, extra[0] is fds[2].
      extra[i].revents = fds[group.size() + i].revents;
    }
  }
  // Runs after a timeout too, as the wait may have ended for a connection's due time.
  return bus.ProcessPending();
}

std::string Text(const netvane::Variant& value) {
  if (!value.IsByteArray()) {
    return {};
  }
  const netvane::Bytes& bytes = value.AsBytes();
  return {bytes.begin(), bytes.end()};
}

}  // namespace vane
