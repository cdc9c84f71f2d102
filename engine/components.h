// The engine object's view of the components it owns.
//
// The web server, the HTTP client table and the multicast channel implement these
// interfaces; the engine calls them on the main thread only. A component is made
// by its owner on the heap and ends through its Dispose(), which stops whatever
// threads it runs, waits for them and frees the object; PartPtr does that for the
// engine. Components keep a plain back pointer to the engine and never outlive it.
#pragma once

#include <memory>
#include <string>

#include "automation/main_thread.h"
#include "automation/variant.h"
#include "server/web_server_part.h"

namespace netvane {

class CLinkvane;

/// Ends a component through its Dispose().
struct DisposePart {
  template <class T>
  void operator()(T* part) const {
    part->Dispose();
  }
};
template <class T>
using PartPtr = std::unique_ptr<T, DisposePart>;

/// The HTTP client instance table as its engine uses it (main thread). Every index
/// is a slot index 0..99; an index without a connection gives the empty values.
class ClientTablePart {
 public:
  /// Where the table and its connections post their notifications.
  virtual void SetNotifyHandle(NotifyHandle handle) = 0;
  /// Occupied instances.
  virtual int InUseCount() = 0;
  /// Reaps finished instances and starts queued ones; run on every housekeeping tick.
  virtual void Pump() = 0;
  /// Lets the connection's thread go on after ClientJIT(.., 1) has been delivered.
  virtual void ReleaseUploadWait(int index) = 0;
  /// Lets the connection's thread go on after the last ClientJIT(.., 0) has been delivered.
  virtual void ReleaseCompleteWait(int index) = 0;
  /// The response has been delivered with ClientResponse; the slot is finished.
  virtual void MarkIdle(int index) = 0;
  virtual int ResponseStatus(int index) = 0;
  virtual int BodySize(int index) = 0;
  /// The response head as a byte-array variant, or the int32 0 when the array cannot be made.
  virtual Variant HeaderBytes(int index) = 0;
  /// Tears the table down: every connection stopped and freed, then the table.
  virtual void Dispose() = 0;

 protected:
  virtual ~ClientTablePart() = default;
};

/// The multicast channel as its engine uses it (main thread).
class MulticastPart {
 public:
  /// "FromURL: <address>\r\nFromPORT: <port>" of the last datagram's sender.
  virtual std::string SenderHeader() = 0;
  /// Received bytes waiting to be read.
  virtual int ReceivedCount() = 0;
  /// Leaves the group and closes the socket, if joined.
  virtual void Leave() = 0;
  virtual void Dispose() = 0;

 protected:
  virtual ~MulticastPart() = default;
};

/// Makes the components an engine object owns for its whole life; called once
/// each, during the engine's construction, on the main thread.
class ComponentFactory {
 public:
  virtual ~ComponentFactory() = default;
  virtual PartPtr<WebServerPart> MakeWebServer(CLinkvane& engine) = 0;
  virtual PartPtr<ClientTablePart> MakeClientTable(CLinkvane& engine) = 0;
};

/// A factory that makes nothing: an engine without web server and client table.
ComponentFactory& NoComponents();

}  // namespace netvane
