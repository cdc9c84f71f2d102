// MulticastPart: the multicast channel as its engine uses it.
//
// Lives in multicast/ so that the engine, above it, sees the channel only through this
// interface. Main thread only, like every call the engine makes on a component.
#pragma once

#include <string>

#include "automation/variant.h"

namespace netvane {

class MulticastPart {
 public:
  /// Joins `group` (dotted IPv4 or a host name) on `port`; false when the socket cannot
  /// be made, bound or joined, the group is unknown or the port is not 1..65535.
  virtual bool Open(const std::string& group, int port) = 0;
  /// Queues the bytes of a byte-array value for the group and returns at once; any
  /// other value sends nothing. Messages go out in the order given.
  virtual void SendMessage(const Variant& data) = 0;
  /// Takes up to `max` received bytes, in the order they arrived.
  virtual Bytes TakeReceived(int max) = 0;
  /// Received bytes waiting to be taken.
  virtual int ReceivedCount() = 0;
  /// "FromURL: <address>\r\nFromPORT: <port>" of the last datagram's sender.
  virtual std::string SenderHeader() = 0;
  /// Stops the sending (queued bytes are dropped) and closes the socket, if joined.
  virtual void Leave() = 0;
  virtual void Dispose() = 0;

 protected:
  virtual ~MulticastPart() = default;
};

}  // namespace netvane
