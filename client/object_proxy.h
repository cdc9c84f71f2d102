// ObjectProxy: what every generated proxy of the client library calls through.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "automation/variant.h"
#include "bus/bus_connection.h"
#include "bus/bus_object.h"
#include "interfaces/bus_spec.h"
#include "interfaces/method_table.h"

namespace netvane {

/// A call on an engine object that failed on the bus (the object has ended, access was
/// denied, the engine did not answer in time). Engine methods themselves never fail:
/// their outcomes are their out values and the events.
class BusCallError : public std::runtime_error {
 public:
  BusCallError(std::string name, const std::string& message)
      : std::runtime_error(name + ": " + message), name_(std::move(name)) {}
  /// The D-Bus error name, such as "org.freedesktop.DBus.Error.AccessDenied".
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

/// One object on the bus as a client holds it: the connection (shared), the object's
/// reference (none until the owner sets it) and, for an object made with CreateWithSink,
/// the client's event sink and, unless turned off, the private peer connection to the
/// object (org.netvane.Peer1), over which its calls and events then go without the bus
/// daemon. The peer connection is a companion of the shared connection: whoever drives
/// that one drives it too. The generated proxies (client/<name>_proxy.h) derive from it
/// and call each method through Call. Runs on the thread that drives the connection.
class ObjectProxy {
 public:
  explicit ObjectProxy(std::shared_ptr<BusConnection> connection)
      : connection_(std::move(connection)) {}
  ObjectProxy(const ObjectProxy&) = delete;
  ObjectProxy& operator=(const ObjectProxy&) = delete;
  /// Ends an object made with CreateWithSink that is still held, without waiting.
  virtual ~ObjectProxy();

  /// The object: its process's unique name and its path; none before it is set.
  const ObjectRef& Object() const { return object_; }
  const std::shared_ptr<BusConnection>& Connection() const { return connection_; }

  /// Whether the next creation asks its object for a private peer connection and talks
  /// to it over that (true, the default) or through the bus daemon only. An object that
  /// offers none (an engine without org.netvane.Peer1) is used through the bus either way.
  void SetPeerConnection(bool use) { usePeer_ = use; }
  /// The private peer connection the object's calls and events use; null while they go
  /// through the bus daemon.
  const std::shared_ptr<BusConnection>& PeerConnection() const { return peer_; }

  /// Calls method `index` of `spec` on the object without waiting: `done` gets the reply
  /// (its out values, or the error) from within the connection's processing. A call that
  /// cannot be sent (no object, a closed connection) is answered with its error before
  /// CallAsync returns.
  void CallAsync(const BusInterfaceSpec& spec, size_t index, const VariantList& inValues,
                 BusConnection::DetailedReplyHandler done,
                 uint64_t timeoutUsec = BusConnection::kDefaultCallTimeoutUsec);

 protected:
  /// Calls method `index` of `spec` on the object with its in values in order; its out
  /// values in order. Throws BusCallError when there is no object, the call fails on the
  /// bus or the reply does not carry the method's out values.
  VariantList Call(const BusInterfaceSpec& spec, size_t index, const VariantList& inValues);
  /// The same by member name; UnknownMethod when `spec` has no such member.
  VariantList Call(const BusInterfaceSpec& spec, const std::string& member,
                   const VariantList& inValues);
  /// The reply's values, or BusCallError with the reply's error.
  static BusReply Check(BusReply reply);

  /// Creates an object through the class factory at `factoryPath` on `busName` (which
  /// activates a process of its own), opens the object's peer connection (when wanted and
  /// offered), exports `sink`, the client's events interface, at `sinkPath` for that
  /// object's process alone (on the peer connection, or on the bus), and advises it over
  /// the same connection. Throws BusCallError.
  void CreateWithSink(const std::string& busName, const std::string& factoryPath, BusInterface sink,
                      const std::string& sinkPath);
  /// Ends the object, its sink and its peer connection.
  void EndObject();

  std::shared_ptr<BusConnection> connection_;
  ObjectRef object_;
  std::unique_ptr<BusObject> sink_;

 private:
  /// Asks the object for its peer connection; null when it offers none.
  std::shared_ptr<BusConnection> ConnectPeer();
  void ClosePeer();
  /// Where the object's calls go: the peer connection, or the bus. Held by the caller for
  /// the call: the peer connection may close and be let go while the call waits.
  std::shared_ptr<BusConnection> CallConnection() const { return peer_ ? peer_ : connection_; }
  BusTarget Target(const std::string& interface, const std::string& member) const;

  bool usePeer_ = true;
  std::shared_ptr<BusConnection> peer_;
};

/// A sink's interface from the handlers adaptor of an events interface: each event calls
/// the handler of that name in `handlers`, which the client may replace at any time.
template <class Handlers>
BusInterface BindHandlers(const BusInterfaceSpec& events,
                          std::span<const MethodEntry<Handlers>> table,
                          std::shared_ptr<Handlers> handlers) {
  std::map<std::string, BusMethod::Handler> bound;
  for (const MethodEntry<Handlers>& entry : table) {
    bound[std::string(entry.name)] = [handlers, call = entry.call](BusCall& c) {
      call(*handlers, c.In(), c.Out());
    };
  }
  return BindInterface(events, std::move(bound));
}

}  // namespace netvane
