/*
 * Maps an event identifier to its name on the events interface and to the member called on the
 * direct callback object. A value outside the four yields an empty string, never null.
 */
#include "engine/event_delivery.h"

namespace netvane {

const char* EventName(EventId id) {
  switch (id) {
    case EventId::InstStatus:
      return "InstStatus";
    case EventId::ServerCallBack:
      return "ServerCallBack";
    case EventId::ClientResponse:
      return "ClientResponse";
    case EventId::ClientJIT:
      return "ClientJIT";
  }
  return "";
}

const char* DirectCallBackName(EventId id) {
  switch (id) {
    case EventId::InstStatus:
      return kDirectInstStatus;
    case EventId::ServerCallBack:
      return kDirectServerCallBack;
    case EventId::ClientResponse:
      return kDirectClientResponse;
    case EventId::ClientJIT:
      return kDirectClientJIT;
  }
  return "";
}

}  // namespace netvane
