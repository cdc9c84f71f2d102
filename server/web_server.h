// CWebServer: the engine's web server: the listener and its table of connections.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "component/engine_link.h"
#include "loop/main_thread.h"
#include "net/select_socket.h"
#include "server/servlet_socket.h"
#include "server/web_server_part.h"

namespace netvane {

/// Entry states of the connection table: a connection's thread runs from its accept
/// (ConnActive) until it has closed (ConnClosing) and the entry is reaped.
enum ConnState : int { ConnFree = 0, ConnActive = 1, ConnClosing = 2 };

/// A connection's answer from the server when it asks for a serving place.
enum class ServingPlace { Held, Waiting, Refused };

class CWebServer;

/// The web server's listening socket: accepts on its select thread and hands each
/// accepted connection to its server. Owned by the server, which ends it in Dispose.
class CWebListener final : public CSelectSocket {
 public:
  explicit CWebListener(CWebServer& server) : server_(server) {}
  /// Listener thread.
  void OnAccept(int error) override;

 private:
  CWebServer& server_;
};

/// Owns the listener and up to 1000 connections, each on a select thread of its own from
/// its accept, of which at most 20 are served at once: a connection holds one of the 20
/// serving places only while its servlet works on a request or its response is sent to a
/// reader that keeps up, never while it waits for its peer (a head not yet whole, a body
/// still arriving, a kept-alive connection's next request, a reader that takes nothing).
/// Connections waiting for a place are served in the order they asked. Made and disposed
/// on the main thread; the listener's select thread accepts; connection threads report
/// their close and carry their servlets' engine calls to the main thread through it.
class CWebServer final : public WebServerPart, private NotifyReceiver {
 public:
  static constexpr int kMaxConnections = 1000;
  static constexpr int kMaxActive = 20;
  /// Room in the kernel's queue of connections not yet accepted: a burst of a thousand
  /// connects waits there rather than being dropped.
  static constexpr int kBacklog = 1024;

  /// Main thread. link.mainThread is required; link.notify and link.callEngine may be
  /// empty until Open sets them. The listener and every connection count their idle
  /// times on link.clock (the system clock when null).
  explicit CWebServer(EngineLink link);

  // WebServerPart (main thread).
  bool Open(const std::string& progId, int port, NotifyHandle notify, EngineMethodCaller callEngine,
            CookieDirectory* fileCache = nullptr) override;
  void UseTls(std::shared_ptr<const TlsServerContext> context) override;
  bool IsListening() override;
  int ConnectionCount() override;
  void ActivatePending() override;
  void CloseListener() override;
  std::string RequestHead(int index) override;
  int Write(int index, const uint8_t* data, int count) override;
  int Read(int index, Bytes& out, int max) override;
  int SendFile(int index, const std::string& path, int offset, int length, int mode,
               CookieDirectory* cache = nullptr) override;
  void Dispose() override;

  /// Listener thread: takes one waiting connection from `listener` into the table and
  /// starts its thread. With the table full, the connection that has waited longest for a
  /// request head (one held open without a request, a head still arriving, a kept-alive
  /// connection's pause) is closed to make room; with none such, or while the engine is
  /// stopping, the new connection is closed.
  void AcceptFrom(CWebListener& listener);

  /// Connection threads: a serving place for the connection at index (Held), or its turn
  /// in the queue of those waiting (Waiting: its select thread is woken when a place is
  /// handed to it), or Refused once it is closing or the server is ending.
  ServingPlace AskPlace(int index);
  /// Connection threads: gives up the place the connection holds, or its turn in the queue;
  /// the next connection waiting gets the place. Nothing when it has neither.
  void LeavePlace(int index);

  /// Connection threads: the connection at index has closed.
  void ConnectionClosed(int index);
  int SendFileCached(int index, const std::string& path, int offset, int length,
                     CookieDirectory& cache);
  /// A duplicate of the file of the response under way on connection `index` (see
  /// CServletSocket::ResponseFile), -1 when there is none; the caller closes it.
  int ResponseFileOf(int index, const std::string& path, int64_t& size);
  /// Connection threads: a servlet's call on a connection (ServerRead, ServerWrite,
  /// ServerReadHeader, ServerSendFile: WebServerPart's calls by connection id, the one
  /// implementation the engine's client reaches too), run on the calling thread; its out
  /// values are appended to args. False for any other method.
  bool CallOnConnection(std::string_view method, VariantList& args);
  /// ServerSendFile as a servlet calls it: through the cache the server was opened with.
  int32_t ServletSendFile(int32_t connId, const std::string& path, int32_t offset, int32_t length,
                          int32_t flags);
  /// Connection threads: runs the engine method on the main thread and waits; its out
  /// values are appended to args. False when it could not run (the server is ending).
  bool CallEngine(std::string_view method, VariantList& args);

  /// The serving places held now (at most kMaxActive).
  int ActiveCount();
  /// The connections waiting for a serving place.
  int WaitingCount();
  ConnState EntryState(int index);
  /// The port the listener is bound to, 0 when not listening.
  int LocalPort();

 private:
  struct Entry {
    CServletSocket* connection = nullptr;
    int state = ConnFree;
    int index = 0;
    int priority = kPriorityLowest;
    bool placeHeld = false;
    bool placeWaiting = false;
  };
  struct PendingCall {
    std::string_view method;
    VariantList* args = nullptr;
    bool done = false;  // guarded by callLock_
    bool ok = false;
    // The waiting connection thread's own signal: finishing one call wakes only the
    // thread that made it, not every connection thread waiting on the main thread.
    std::condition_variable finished;
  };

  ~CWebServer() override;
  void OnNotify(int code, int index) override;
  void OnTick() override {}
  void RunEngineCall(PendingCall& call);
  /// Runs fn on the connection at index under the table lock; fallback when there is none.
  /// On the connection's own select thread (a servlet's calls) it runs without the lock:
  /// a connection whose thread runs is never reaped.
  template <class F>
  int WithConnection(int index, int fallback, F&& fn);
  /// Under tableLock_: frees the entries of closed connections whose thread has ended and
  /// returns them, to be disposed of once the lock is released.
  std::vector<CServletSocket*> TakeReaped();
  /// The connection at index when the calling thread is its select thread, else null.
  CServletSocket* OwnConnection(int index) const;
  /// Under tableLock_: the first free entry, -1 when there is none.
  int FreeEntry() const;
  /// Listener thread: closes the connection that has waited longest for a request head and
  /// waits (briefly) until its entry is free. False when no connection waits for a head.
  bool EvictLongestWaiting();
  /// Under tableLock_: gives up index's place or turn, and hands free places on.
  void LeavePlaceLocked(Entry& entry);

  EngineLink link_;
  CWebListener* listener_;     // owned; ended by Dispose
  NotifyHandle callReceiver_;  // this server's own receiver for carried engine calls

  std::mutex tableLock_;  // guards entries_, the counts, placeQueue_, notify_, progId_
  Entry entries_[kMaxConnections];
  NotifyHandle notify_;
  std::string progId_;
  int connectionCount_ = 0;
  int placesHeld_ = 0;
  std::deque<int> placeQueue_;  // entries waiting for a serving place, oldest first
  std::shared_ptr<netvane::Dispatch> engineRef_;
  std::shared_ptr<const TlsServerContext> tls_;  // guarded by tableLock_; null: plain HTTP

  EngineMethodCaller callEngine_;         // main thread only
  CookieDirectory* fileCache_ = nullptr;  // set by Open, before any connection exists
  std::mutex callLock_;                   // guards calls_ and callsClosed_
  std::deque<PendingCall*> calls_;
  bool callsClosed_ = false;
};

}  // namespace netvane
