// The HTTP client instance table as the engine object uses it. The interface lives
// with the table so that the engine depends on the HTTP client, not the other way.
#pragma once

#include <string>

#include "automation/variant.h"
#include "loop/main_thread.h"

namespace netvane {

/// The HTTP client instance table as its engine uses it (main thread). Every index
/// is a slot index 0..99; an index without a connection gives the empty values.
class ClientTablePart {
 public:
  /// Where the table and its connections post their notifications.
  virtual void SetNotifyHandle(NotifyHandle handle) = 0;
  /// Queues one request: the head (without its blank line), the body, and the idle
  /// ticks a kept-alive connection waits for its next request (0: none). `reserved` bit 0
  /// (or port 443) makes it an HTTPS request. False when it was refused (engine not
  /// accepting, no instance free) or a value is no byte array.
  virtual bool Submit(const std::string& host, int port, const Variant& header, const Variant& body,
                      int reserved, int keepAlive) = 0;
  /// Takes up to max received body bytes into buffer; the number taken.
  virtual int ReadBody(int index, char* buffer, int max) = 0;
  /// Queues request-body bytes for a streamed upload; the number accepted.
  virtual int WriteUpload(int index, const char* bytes, int length) = 0;
  /// The response head without its blank line.
  virtual std::string HeaderText(int index) = 0;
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
  /// The body's size for ClientResponse; at most INT32_MAX (the event's size is 32-bit).
  virtual int BodySize(int index) = 0;
  /// The response head as a byte-array variant, or the int32 0 when the array cannot be made.
  virtual Variant HeaderBytes(int index) = 0;
  /// Hands instance `index` the client's descriptor `fd` (lent for the call) for its
  /// response body (`sink`) or its request body. "" when the instance took its own
  /// descriptor for it; otherwise why it was refused, and nothing changed.
  virtual std::string AttachBody(int index, int fd, bool sink) { return "No HTTP client"; }
  /// Whether the instance's response body goes to a descriptor (no ClientJIT read events).
  virtual bool HasBodySink(int index) { return false; }
  /// Whether the instance's request body comes from a descriptor (no ClientJIT write events).
  virtual bool HasBodySource(int index) { return false; }
  /// Ends the instance's request now, from any state, with the final event of a failed
  /// response. "" when done; otherwise why it was refused (no request, or it has ended),
  /// and nothing changed.
  virtual std::string Cancel(int index) { return "No HTTP client"; }
  /// Deadlines in milliseconds (0: the default) for the instance's request in progress and
  /// its next ones until the instance is freed: connect, no data, whole request. "" when
  /// taken; otherwise why not.
  virtual std::string SetLimits(int index, int connectMs, int idleMs, int totalMs) {
    return "No HTTP client";
  }
  /// Why the instance's last request failed; "" after a complete one.
  virtual std::string LastError(int index) { return {}; }
  /// Adds the authorities of the PEM file `caFile` to those HTTPS requests trust (the
  /// system's store); "" when done, otherwise why not, and nothing changed.
  virtual std::string SetTrust(const std::string& caFile) { return "No HTTP client"; }
  /// Tears the table down: every connection stopped and freed, then the table.
  virtual void Dispose() = 0;

 protected:
  virtual ~ClientTablePart() = default;
};

}  // namespace netvane
