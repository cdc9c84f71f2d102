// Exporting C++ objects on the bus from a method table, through sd-bus vtables.
#pragma once

#include <systemd/sd-bus.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "automation/variant.h"
#include "bus/bus_connection.h"
#include "interfaces/bus_spec.h"

namespace netvane {

/// A reply that a handler gives later (BusCall::Defer), for instance after waiting for
/// an event fan-out, while the loop serves other calls. If it is dropped unanswered the
/// caller gets org.freedesktop.DBus.Error.Failed rather than waiting for its time-out.
/// It keeps the exporting object's method tables alive (`owner`): sd-bus checks the
/// reply against the vtable's signature, which it holds by pointer, and the object may
/// end before the reply is given. Used on the thread of the connection the call came from.
class BusPendingReply {
 public:
  BusPendingReply(sd_bus_message* call, const std::string& outSignature,
                  std::shared_ptr<const void> owner);
  BusPendingReply(const BusPendingReply&) = delete;
  BusPendingReply& operator=(const BusPendingReply&) = delete;
  ~BusPendingReply();

  /// Sends the out values, in order of the method's out arguments (missing ones are
  /// sent as Empty, that is the type's zero value). Descriptors among them (h) are sent
  /// and then closed.
  void Reply(const VariantList& outValues);
  void ReplyError(const std::string& name, const std::string& message);
  bool Answered() const { return call_ == nullptr; }

 private:
  sd_bus_message* call_;
  std::vector<std::string> outTypes_;
  std::shared_ptr<const void> owner_;
};

/// One incoming method call as its handler sees it: the sender, the in values converted
/// to Variants (i -> Int32, s -> String, v -> its inner value, (so) and o -> Object),
/// and room for the out values or an error. Lives for the duration of the handler.
class BusCall {
 public:
  /// `owner` keeps the exported object's method tables alive for a deferred reply.
  BusCall(sd_bus_message* message, const BusMethodSpec& method,
          std::shared_ptr<BusConnection> connection, std::shared_ptr<const void> owner = nullptr);
  BusCall(const BusCall&) = delete;
  BusCall& operator=(const BusCall&) = delete;

  /// The caller's unique bus name; empty on a peer-to-peer connection.
  const std::string& Sender() const { return sender_; }
  /// The name the caller sent the call to (a well-known name or this connection's unique
  /// name); empty on a peer-to-peer connection.
  const std::string& Destination() const { return destination_; }
  const std::string& Path() const { return path_; }
  const BusMethodSpec& Method() const { return method_; }
  /// The connection the call came in on (null if it has gone), to answer on the same one.
  const std::shared_ptr<BusConnection>& Connection() const { return connection_; }

  /// In values, in order of the method's in arguments.
  VariantList& In() { return in_; }
  const VariantList& In() const { return in_; }
  /// Out values, in order of the method's out arguments; preset to Empty (sent as the
  /// type's zero value). A descriptor given for an h is the binding's from then on: it is
  /// sent, then closed.
  VariantList& Out() { return out_; }
  void SetOut(VariantList values) { out_ = std::move(values); }

  /// Answers with a D-Bus error instead of the out values.
  void ReplyError(std::string name, std::string message);
  /// Takes the reply over: nothing is sent when the handler returns.
  std::shared_ptr<BusPendingReply> Defer();

  // Used by the binding after the handler has returned.
  bool Deferred() const { return deferred_; }
  bool HasError() const { return !errorName_.empty(); }
  const std::string& ErrorName() const { return errorName_; }
  const std::string& ErrorMessage() const { return errorMessage_; }

 private:
  sd_bus_message* message_;
  const BusMethodSpec& method_;
  std::shared_ptr<BusConnection> connection_;
  std::shared_ptr<const void> owner_;
  std::string sender_;
  std::string destination_;
  std::string path_;
  VariantList in_;
  VariantList out_;
  std::string errorName_;
  std::string errorMessage_;
  bool deferred_ = false;
};

/// One exported method: its description and its handler.
struct BusMethod {
  using Handler = std::function<void(BusCall&)>;
  BusMethodSpec spec;
  Handler handler;
};

/// One exported interface: its name and methods in the order introspection shows them.
struct BusInterface {
  std::string name;
  std::vector<BusMethod> methods;
};

/// Builds an interface from its description and handlers by method name. A method
/// without a handler answers org.freedesktop.DBus.Error.NotSupported; a handler for a
/// name the description lacks throws std::invalid_argument.
BusInterface BindInterface(const BusInterfaceSpec& spec,
                           std::map<std::string, BusMethod::Handler> handlers);

/// An object on the bus: owns its interfaces' method tables and the sd-bus vtables built
/// from them (so sd-bus itself answers Introspect), and its exports. It can be exported
/// on several connections at once (the session bus and private peer-to-peer ones).
/// Calls without an interface are dispatched by member name to the first method of
/// that name. Handlers run on the thread driving the connection the call came in on.
/// Destroying the object (even from inside one of its handlers) unexports it everywhere.
class BusObject {
 public:
  /// Whether `sender` (a unique name, empty peer to peer) may call the object.
  using AccessCheck = std::function<bool(const std::string& sender)>;

  explicit BusObject(std::vector<BusInterface> interfaces);
  BusObject(const BusObject&) = delete;
  BusObject& operator=(const BusObject&) = delete;
  ~BusObject();

  /// Senders for which `check` is false get org.freedesktop.DBus.Error.AccessDenied.
  void SetAccessCheck(AccessCheck check);

  /// Exports the object at `path` on `connection`. Throws std::system_error.
  void Export(const std::shared_ptr<BusConnection>& connection, const std::string& path);
  /// The same with the access check `check` for the calls on this export instead of the
  /// object's, for a connection that is itself checked (a private peer connection, whose
  /// calls carry no sender).
  void Export(const std::shared_ptr<BusConnection>& connection, const std::string& path,
              const AccessCheck& check);
  /// Ends every export on `connection`.
  void Unexport(const BusConnection& connection);

  struct Impl;

 private:
  struct Exported;
  std::shared_ptr<Impl> impl_;
  std::vector<Exported> exports_;
};

}  // namespace netvane
