// The four events of a Linkvane object and the contract of their delivery.
#pragma once

#include <cstdint>

#include "automation/variant.h"

namespace netvane {

/// Events of org.netvane.LinkvaneEvents1, by their fixed dispatch identifiers.
enum class EventId : int32_t {
  InstStatus = 1,      // retInstID, retStatus
  ServerCallBack = 2,  // retConnID, retCode, retData
  ClientResponse = 3,  // retInstID, retHdr, retBodySize, retStatus
  ClientJIT = 4,       // retInstID, retRWmode
};

/// Members called by name on the direct callback object.
inline constexpr const char* kDirectInstStatus = "Direct_InstStatus";
inline constexpr const char* kDirectServerCallBack = "Direct_ServerCallBack";
inline constexpr const char* kDirectClientResponse = "Direct_ClientResponse";
inline constexpr const char* kDirectClientJIT = "Direct_ClientJIT";

/// The event's name on the events interface ("InstStatus", ...).
const char* EventName(EventId id);
/// The direct callback member of the event ("Direct_InstStatus", ...).
const char* DirectCallBackName(EventId id);

/// Carries one event of an engine object to its client; implemented by the bus
/// binding, which owns the connected sinks. Main thread only.
///
/// Contract of Deliver, called once per event in firing order:
/// - calls the event on every connected sink, in the order the sinks connected,
///   taking the number of sinks at the start; each call waits for its reply
///   (ServerCallBack's result is discarded);
/// - then, when `directCallBack` is not none, calls its member
///   DirectCallBackName(id) by name with the same arguments; the member is looked
///   up anew for every event, and an object without it simply misses the event;
/// - a sink or direct callback that is gone, fails or raises an error is skipped;
///   nothing is reported and Deliver does not throw;
/// - while it waits for replies it may serve client calls on the main thread
///   (they can reach the engine), but it must not fire another notification, and
///   a release of the engine object served meanwhile takes effect only after
///   Deliver has returned (the caller still uses the engine afterwards).
/// Integers are int32 variants; retHdr and retData are passed as given.
class EventDelivery {
 public:
  virtual ~EventDelivery() = default;
  virtual void Deliver(EventId id, const VariantList& args, const ObjectRef& directCallBack) = 0;
};

}  // namespace netvane
