// The web server as its engine uses it (main thread).
//
// The engine owns one web server for its whole life and reaches it only through
// this interface; the server lives below the engine and sees it only through the
// EngineLink it was made with. The operations beyond the first four answer
// "nothing" by default, so that a stand-in server needs only those. Every per-connection operation
// takes the 0-based table index; an index outside 0..999, or of a free entry, touches nothing and
// gives the empty value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "automation/variant.h"
#include "component/engine_link.h"
#include "interfaces/linkvane1.h"

namespace netvane {

class CookieDirectory;
class TlsServerContext;

class WebServerPart {
 public:
  /// Starts listening on `port` for connections served by the servlet class `progId`;
  /// notifications go to `notify`, servlets' engine calls to `callEngine` (but for their
  /// calls on a connection, which the server runs itself, with `fileCache` as the cache
  /// of ServerSendFile's mode 2). False when the listener cannot be made or already
  /// listens.
  virtual bool Open(const std::string& progId, int port, NotifyHandle notify,
                    EngineMethodCaller callEngine, CookieDirectory* fileCache = nullptr) {
    return false;
  }
  /// Before Open: the connections of the next listener speak TLS with `context`, or plain
  /// HTTP when it is null (the default).
  virtual void UseTls(std::shared_ptr<const TlsServerContext> context) {}
  /// Whether the listening socket is open.
  virtual bool IsListening() { return false; }
  /// Connections accepted and not yet reaped.
  virtual int ConnectionCount() = 0;
  /// Reaps closed connections and starts pending ones; run on every housekeeping tick.
  virtual void ActivatePending() = 0;
  /// Closes the listening socket; running connections go on.
  virtual void CloseListener() = 0;
  /// The connection's request head text; "" when there is none.
  virtual std::string RequestHead(int index) { return {}; }
  /// Queues response-body bytes (one chunk in chunked mode); returns the number queued.
  virtual int Write(int index, const uint8_t* data, int count) { return 0; }
  /// Takes up to max request bytes into out; returns their number.
  virtual int Read(int index, Bytes& out, int max) { return 0; }
  /// Mode 4 (first): the file's size; mode 1: queues up to length bytes from offset;
  /// mode 2: the same through `cache`, the engine's shared cookie store, which keeps the
  /// file's bytes for every engine of the machine. Returns 0 on any failure and for a mode
  /// it does not serve.
  virtual int SendFile(int index, const std::string& path, int offset, int length, int mode,
                       CookieDirectory* cache = nullptr) {
    return 0;
  }
  /// Stops the listener and every connection, then frees the server.
  virtual void Dispose() = 0;

  // ---- The calls on one connection, by connection id (web_server_part.cpp) ----
  //
  // What a servlet calls on its connection and the engine's client calls by id, written
  // once: ids count from 1 (the table index plus one); an id without a connection, or a
  // value of the wrong kind, gives the empty value. Any thread: the table and connection
  // locks of the operations above make them safe.

  /// Queues the bytes of a byte array; anything else queues nothing. -> bytes queued.
  int32_t ServerWrite(int32_t connId, const Variant& data);
  /// Takes up to maxBytes request-body bytes. -> the bytes, and their number.
  ServerReadResult ServerRead(int32_t connId, int32_t maxBytes);
  /// The request head, "" without one.
  std::string ServerReadHeader(int32_t connId);
  /// SendFile by connection id, with `cache` for mode 2.
  int32_t ServerSendFile(int32_t connId, const std::string& path, int32_t offset, int32_t length,
                         int32_t flags, CookieDirectory* cache);

 protected:
  virtual ~WebServerPart() = default;
};

}  // namespace netvane
