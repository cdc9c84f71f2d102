// The C++ client library of Netvane's engine object, on sd-bus.
#pragma once

#include <memory>
#include <string>

#include "client/linkvane1_proxy.h"
#include "interfaces/interfaces.h"
#include "interfaces/linkvane_events1.h"

namespace netvane {

class BusObject;

/// Handlers for the engine's events, one per event of org.netvane.LinkvaneEvents1; each
/// runs before the reply goes back to the engine, so a handler may call the engine
/// (ReadData in ClientJIT, say) and the engine waits.
using LinkvaneEvents = LinkvaneEvents1Handlers;

/// One engine object as seen by a client: creates it through the class factory, calls
/// its 43 methods (in parameters in, out values returned), receives its events through
/// a sink object of its own and ends it. Owns the sink; shares the connection. Every
/// member runs on the thread that drives the connection.
///
/// Unless SetPeerConnection(false) was called before Create, the calls and events go over
/// the object's private peer connection (org.netvane.Peer1), a companion of the shared
/// connection that is served wherever that one is; an engine without one is reached
/// through the bus daemon as before.
///
/// A method called at the loop's top level keeps the connection processed until its
/// reply arrives, so events the engine fires meanwhile reach their handlers nested in
/// the call (as RaiseServerCallBack does before it returns). A method called from inside
/// an event handler waits without processing: sd-bus does not dispatch recursively.
/// Bus failures throw BusCallError.
class LinkvaneClient : public Linkvane1Proxy {
 public:
  explicit LinkvaneClient(std::shared_ptr<BusConnection> connection);
  /// Ends the engine object if this client still holds it, without waiting.
  ~LinkvaneClient() override;

  /// Creates an engine object through the class factory on `busName` (which activates
  /// a new engine process) and registers this client's event sink with it.
  void Create(const std::string& busName = interfaces::kLinkvaneBusName,
              const std::string& factoryPath = interfaces::kLinkvaneFactoryPath);
  /// Ends the engine object.
  void Release();

  /// Replaces the event handlers; an empty handler ignores its event.
  void SetEvents(LinkvaneEvents events);
  /// The path of this client's event sink on its connection.
  const std::string& SinkPath() const { return sinkPath_; }

  // The engine's methods, in interface order, are those of Linkvane1Proxy (generated from
  // the interface XML). Parameter names are those of the interface; byte arrays (and any
  // value) are Variants, so that a value of another kind can be passed and is refused as
  // the engine documents.

  /// org.netvane.Stream1: instance `instId`'s response body goes to `fd` (a file, pipe or
  /// socket open for writing), or its request body comes from `fd` (open for reading). The
  /// engine keeps a descriptor of its own; `fd` stays the caller's. Call it in the
  /// InstStatus handler that reports the instance connected. Throws BusCallError when
  /// refused (InvalidArgs: see interfaces/org.netvane.Stream1.xml).
  void ReceiveBodyTo(int32_t instId, int fd);
  void SendBodyFrom(int32_t instId, int fd);
  /// org.netvane.Stream1: ends instance `instId`'s request now; its final event is a
  /// ClientResponse with status 201. Throws BusCallError (InvalidArgs) when it has ended.
  void Cancel(int32_t instId);
  /// org.netvane.Stream1: deadlines in milliseconds (0 keeps the default) for the
  /// instance's request in progress and its next ones: connect, no data, whole request.
  void SetLimits(int32_t instId, int32_t connectMs, int32_t idleMs, int32_t totalMs);
  /// org.netvane.Stream1: why the instance's last request failed; "" after a complete one.
  std::string LastError(int32_t instId);

  /// Calls an engine method by name with its in values in order; its out values in order.
  VariantList Invoke(const std::string& member, const VariantList& inValues);
  /// Calls method `index` of any of the object's interfaces (Linkvane1, Stream1).
  VariantList Invoke(const BusInterfaceSpec& spec, size_t index, const VariantList& inValues) {
    return Call(spec, index, inValues);
  }

 private:
  std::string sinkPath_;
  std::shared_ptr<LinkvaneEvents> events_;  // shared with the sink's handlers
};

}  // namespace netvane
