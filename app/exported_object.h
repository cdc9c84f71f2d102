// ExportedObject: what every object of a class (Linkvane, ComSMTP) is on the bus.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/bus_event_delivery.h"
#include "app/object_setup.h"
#include "bus/bus_object.h"
#include "interfaces/bus_spec.h"

namespace netvane {

/// One object on the bus: its export at one path with its class's interface,
/// org.netvane.ConnectionPoint1, org.netvane.Object1 and org.netvane.Peer1, answering only
/// the object's creator; the private peer connections Peer1.Connect hands the creator,
/// on which the same object is served (companions of the session connection, so the
/// process's loop drives them); the delivery of its events to the sinks advised, each
/// over the connection it was advised on; its end on Release or when the creator leaves
/// the bus, which shuts its peer connections down at once. From the end on it delivers
/// nothing and answers every call with UnknownObject, and its owner, told through the
/// setup's ended handler, destroys it from the top of the loop, so an object still
/// delivering an event, or a reply still to be sent, is never freed under it. The class's
/// own object derives from it. Main thread only.
class ExportedObject : public std::enable_shared_from_this<ExportedObject> {
 public:
  ExportedObject(const ExportedObject&) = delete;
  ExportedObject& operator=(const ExportedObject&) = delete;

  const std::string& Path() const { return setup_.path; }
  bool Ended() const { return ended_; }

  /// Stops answering and delivering and tells the owner; the rest goes with the object.
  void End();

  /// What to ask the user when the desktop session wants to end while this object is
  /// busy, line breaks as CR LF; empty when it may end without a question.
  virtual std::string_view SessionEndPrompt() { return {}; }

 protected:
  static constexpr char kFailed[] = "org.freedesktop.DBus.Error.Failed";
  static constexpr char kUnknownObject[] = "org.freedesktop.DBus.Error.UnknownObject";
  static constexpr char kInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";

  /// `eventsInterface` names the interface the sinks implement.
  ExportedObject(ObjectSetup setup, const char* eventsInterface);
  virtual ~ExportedObject();

  /// Exports the object with the class's interface, handlers by method name (a handler
  /// is not called after the end: the call is answered UnknownObject), and any further
  /// interfaces of the class (`more`, handlers likewise guarded), and starts watching the
  /// creator. Throws std::system_error when the object cannot be exported.
  using HandlerMap = std::map<std::string, BusMethod::Handler>;
  void Export(const BusInterfaceSpec& classInterface, HandlerMap handlers,
              std::vector<std::pair<const BusInterfaceSpec*, HandlerMap>> more = {});
  /// Ends the export and the delivery; the derived class calls it first thing in its
  /// destructor, before what its handlers use goes.
  void Unexport();

  const ObjectSetup& SetupRef() const { return setup_; }
  /// Called once by End, before the owner is told: what else ends with the object.
  virtual void OnEnd() {}
  BusEventDelivery& Delivery() { return *delivery_; }

 private:
  void OnAdvise(BusCall& call);
  void OnUnadvise(BusCall& call);
  void OnConnect(BusCall& call);
  void OnPeerClosed(const std::shared_ptr<BusConnection>& peer);
  /// Shuts every peer connection down, now or, for one whose call is being dispatched,
  /// as soon as that call has been answered.
  void ShutdownPeers();
  void DropPeers();

  ObjectSetup setup_;
  std::unique_ptr<BusEventDelivery> delivery_;
  std::unique_ptr<BusObject> busObject_;
  PeerWatch creatorWatch_;
  std::vector<std::shared_ptr<BusConnection>> peers_;
  pid_t creatorPid_ = 0;  // asked of the bus at the first Connect
  bool ended_ = false;
};

}  // namespace netvane
