// CSelectSocket: the base of every Netvane socket object (HTTP client connection,
// web-server listener and connections); its datagram mode serves group messages.
//
// Each object owns one IPv4 socket and one select thread of its own (a thread of the
// process's pool, parked between runs: see PooledThread). The select thread
// blocks in poll() on the socket and on the object's wake descriptor, and turns
// readiness and idle time (read on the object's Clock) into calls of the virtual handlers
// below. Handlers run on the select thread, except OnConnect(-1) after a failed
// ConnectAsync, which runs on the short-lived connect thread.
//
// CSelectSocket is the face the protocol classes see; behind it each role is a part of
// its own: the descriptor and its system calls (SocketDescriptor), the byte stream a
// connection's bytes pass through (ByteStream), the event mask and one-shot latches
// (EventLatches), the readiness loop of one select thread (ReadinessLoop), the connect
// threads (Connector) and the datagram side (DatagramSide). The thread's life (start,
// Close, Dispose) is CSelectSocket's own (select_thread.cpp).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loop/clock.h"
#include "net/byte_stream.h"
#include "net/connector.h"
#include "net/datagram_side.h"
#include "net/event_latches.h"
#include "net/pooled_thread.h"
#include "net/socket_descriptor.h"

namespace netvane {

using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;

/// Event codes; an event mask is their sum (127 asks for all of them).
enum SockEvent : int {
  SockEventRead = 1,
  SockEventWrite = 2,
  SockEventAccept = 8,
  SockEventConnect = 16,
  SockEventClose = 32,
  SockEventTimer = 64,
};
inline constexpr int SockEventAll = 127;

/// Kinds passed to OnTimer.
enum SockTimerKind : int {
  IdleStalled = 1,   ///< 20 s on the object's clock in which the poll found nothing ready
  IdleTick = 2,      ///< one second on the object's clock without a Send or Receive
  IdleDeadline = 3,  ///< the deadline given to SetDeadline has come on the object's clock
};

/// Socket types for Create.
inline constexpr int kSockStream = 1;
inline constexpr int kSockDatagram = 2;

/// Select-thread priorities; each maps to a per-thread nice value, in steps of one around
/// the main thread's (lowest: two steps below it).
enum SockThreadPriority : int {
  kPriorityLowest = -2,
  kPriorityBelowNormal = -1,
  kPriorityNormal = 0,
  kPriorityAboveNormal = 1,
  kPriorityHighest = 2,
};

/// One IPv4 socket and its select thread. Owned by the component that made it (on the
/// heap) and ended only through Dispose from the owner's thread. Send and Close may be
/// called from any thread; handlers run on the select thread.
class CSelectSocket {
 public:
  CSelectSocket();
  /// Closes the socket if it is still open; stops nothing: end objects through Dispose.
  virtual ~CSelectSocket();
  CSelectSocket(const CSelectSocket&) = delete;
  CSelectSocket& operator=(const CSelectSocket&) = delete;

  // ---- Virtual operations (derived classes override these) ----

  /// Select thread, before its loop; false ends the thread at once.
  virtual bool OnThreadStart() { return true; }
  /// Select thread, after its loop (not when OnThreadStart returned false).
  virtual void OnThreadEnd() {}
  /// Any thread. Asks the select thread to end and close the socket; closes at once when
  /// no select thread runs. A second call before the close completed does nothing.
  virtual void Close();
  /// how: 0 receive, 1 send, 2 both. True when no socket is open or shutdown worked.
  virtual bool ShutDown(int how);
  /// Resolves host and starts a non-blocking connect. True when connected or in
  /// progress; false for an unknown host (socket left open) or a failed connect (Close).
  virtual bool Connect(const char* host, int port);
  /// Accepts one pending connection into out (non-blocking, close-on-exec).
  virtual bool AcceptHandle(SocketHandle& out, sockaddr_in* peer = nullptr,
                            socklen_t* peerLength = nullptr);
  /// Accepts one pending connection and attaches it to into.
  virtual bool Accept(CSelectSocket& into, sockaddr_in* peer = nullptr,
                      socklen_t* peerLength = nullptr);
  /// One recv (stream) or ReceiveFrom into the sender fields (datagram mode).
  /// Returns bytes read, 0, or -1 (see GetLastSocketError).
  virtual int Receive(char* buffer, int length, int flags = 0);
  /// One send (stream) or SendTo the destination host and port (datagram mode).
  /// Returns bytes sent or -1. A send that would block returns -1 with EAGAIN: the
  /// caller repeats it (after OnSend, WaitWritable or through SendAll), it is no failure.
  virtual int Send(const char* data, int length, int flags = 0);
  /// Stream mode: one send of up to length bytes of the open file `file` from offset
  /// (advanced by what went), straight from the file to the descriptor; as Send otherwise
  /// (-1 with EAGAIN: repeat once writable), and 0 when the file ends before offset.
  /// Only where the byte stream carries the bytes as they are (SendsFiles); elsewhere -1
  /// with EOPNOTSUPP.
  int SendFile(int file, int64_t& offset, int length);
  /// True when SendFile can send: a stream socket whose bytes pass unchanged.
  bool SendsFiles() const;
  /// The base handlers re-arm their event kind. A derived handler that wants further
  /// events of its kind calls the base, usually as its last step; one that does not
  /// mutes that kind for the rest of the object's life.
  virtual void OnReceive(int error);
  virtual void OnSend(int error);
  virtual void OnClose(int error);
  virtual void OnConnect(int error);
  virtual void OnAccept(int error);
  virtual void OnTimer(int kind);

  // ---- Non-virtual operations ----

  /// Prepares the object for (re)use: joins ended threads, clears the latches, the stop
  /// request and the connect signal. False (and nothing done) while sockets are not
  /// started (the warning text goes to the socket warning handler) or when called on one
  /// of the object's own threads.
  bool Reset();
  /// type: kSockStream or kSockDatagram. Binds to port on any address when the type is
  /// datagram or port is not 0, makes the socket non-blocking and starts the select
  /// thread at priority (the lowest unless told).
  bool Create(int port, int type, int eventMask, int priority = kPriorityLowest);
  bool Listen(int backlog);
  /// Resolves and connects on a short-lived connect thread; OnConnect(-1) on that thread
  /// when Connect returns false. False only when the thread cannot be started.
  bool ConnectAsync(const char* host, int port);
  /// Takes over an accepted (connected) handle; true when it is valid. `prepared`: the
  /// handle is already non-blocking and close-on-exec (AcceptHandle's are).
  bool Attach(SocketHandle handle, bool prepared = false);
  bool GetPeerName(std::string& address, int& port);
  bool SetSockOpt(int option, const void* value, int length, int level = SOL_SOCKET);
  /// Owner's thread, before the select thread starts (Create, Attach): the byte stream the
  /// stream mode's Send and Receive go through from now on (plain TCP until then).
  void SetByteStream(std::unique_ptr<ByteStream> stream);
  /// How RunHandshake ended.
  enum class Handshake { Done, Failed, TimedOut, Stopped };
  /// Select thread (or the owner's thread while no select thread runs): runs the byte
  /// stream's handshake, waiting in poll for what each step wants, until it is done, it
  /// fails, `deadline` on the object's clock passes or a stop is requested (noticed at
  /// once). Done at once for a stream without a handshake.
  Handshake RunHandshake(Clock::TimePoint deadline);
  /// The calling thread's last socket error (errno). EAGAIN/EWOULDBLOCK means "would
  /// block": repeat the call, never treat it as failure.
  static int GetLastSocketError();
  /// Datagram mode: binds the group port, sets the multicast time-to-live to 64 and
  /// makes Send go to group:port.
  bool OpenMulticastSender(const char* group, int port);
  /// Datagram mode: binds the group port (shared with other sockets on this machine),
  /// joins group on any interface with loopback delivery on.
  bool JoinMulticastGroup(const char* group, int port);
  /// -1 without sending when host is unknown.
  int SendTo(const char* data, int length, const char* host, int port, int flags = 0);
  /// Datagram mode: 1 without reading. Stream mode: one recv with flags.
  int Peek(char* buffer, int length, int flags);
  /// Dotted IPv4 text or a host name; network order; INADDR_NONE when unknown.
  static uint32_t Resolve(const char* host);
  /// Stores the mask and starts the select thread unless it already runs.
  bool StartSelectThread(int eventMask, int priority);
  /// Calls the handler of event with argument unless the event is not in the mask or
  /// its one-shot latch is set; sets the latch first. True when the handler was called.
  bool Dispatch(int event, int argument);
  /// Owner's thread: ends the object. Waits up to 500 ms for the select thread to end,
  /// calls Close when it still runs, then joins the select and connect threads and
  /// deletes the object. Called from a handler (on the object's own select or connect
  /// thread) it calls Close and returns; that thread then deletes the object once it has
  /// left its loop. The caller must not touch the object after Dispose either way.
  void Dispose();
  /// For SockEventConnect: sets the connect signal and has the select thread call
  /// OnConnectSignal on its next pass. Other codes do nothing.
  void SignalConnectEvent(int event);
  static std::string GetLocalHostName();

  /// Waits up to timeoutMs for the socket to become writable; true when it is (or has an
  /// error the next Send reports). False at once once a stop was requested (Close,
  /// Dispose), so that a handler blocked sending never holds up the thread that ends the
  /// object. On the select thread the wait also ends, false, whenever the object is woken
  /// (a stop, a clock moved by hand, a re-arm from another thread): a caller that bounds
  /// its wait on the object's clock checks that clock again and waits on. Any thread; on
  /// other threads a stop is seen through the socket's shutdown.
  bool WaitWritable(int timeoutMs);
  /// As WaitWritable, but waits only for the peer to hang up or the connection to fail
  /// (true), or for a wake-up or the bound (false). A handler that waits for something
  /// other than its socket (a serving place) learns this way that its peer has gone.
  bool WaitHangUp(int timeoutMs);
  /// Any thread: wakes the select thread, ending a wait of WaitWritable or WaitHangUp on
  /// it (the caller's condition is then checked again).
  void WakeSelectThread();
  /// Sends all of data through Send, waiting for writability (never spinning) while a
  /// send would block, for at most timeoutMs in all. Returns the bytes sent; fewer than
  /// length after an error, when the bound passed (errno ETIMEDOUT) or once a stop was
  /// requested (errno ECANCELED). An override of Send must not call SendAll.
  int SendAll(const char* data, int length, int timeoutMs);

  /// Owner's thread, while no select thread runs (before Create, Attach or
  /// StartSelectThread): the clock the idle times (IdleTick, IdleStalled) are counted on;
  /// the system clock until then. The clock must outlive the object. A clock moved by
  /// hand (ManualClock) wakes the select thread whenever it moves. False, and nothing
  /// changed, while the select thread runs.
  bool SetClock(const Clock& clock);
  /// Any thread: the monotonic time of the object's clock (see SetClock).
  Clock::TimePoint ClockNow() const { return clock_.load()->Now(); }
  /// Any thread: the select thread calls OnTimer(IdleDeadline) once, when the object's
  /// clock reaches `when` (at once when it has passed); a later call replaces the
  /// deadline. The owner of the deadline checks its own times in the handler: the call
  /// only says that the earliest one may have come.
  void SetDeadline(Clock::TimePoint when);
  /// Any thread: no OnTimer(IdleDeadline) until the next SetDeadline.
  void ClearDeadline() { deadlineNs_.store(0); }

  // ---- Field access (any thread) ----
  SocketHandle Socket() const { return descriptor_.Number(); }
  bool IsDatagramMode() const { return datagram_.Active(); }
  bool IsListening() const { return listening_.load(); }
  bool IsClosePending() const { return closePending_.load(); }
  /// A stop was requested (Close, Dispose, Reset): the select thread is leaving its loop.
  bool IsStopRequested() const { return stopRequested_.load(); }
  bool IsLatched(int event) const { return latches_.IsSet(event); }
  bool ConnectSignalled() const { return connectSignal_.load(); }
  void ClearConnectSignal() { connectSignal_.store(false); }
  bool SelectThreadRunning() const { return threadRunning_.load(); }
  /// The sender of the last datagram read (datagram mode).
  std::string SenderAddress() const { return datagram_.SenderAddress(); }
  int SenderPort() const { return datagram_.SenderPort(); }

 protected:
  /// The descriptor, for a byte stream made on it (SetByteStream).
  const SocketDescriptor& Descriptor() const { return descriptor_; }
  /// True on this object's select thread.
  bool OnSelectThread() const;
  /// Select thread: waits up to timeoutMs for `events` (POLLIN, POLLOUT) on `fd`, a
  /// descriptor of the handler's own (a pipe it writes into, a file it reads from); true
  /// when it is ready or has an error the next call reports. False at once once a stop was
  /// requested, and whenever the object is woken (as WaitWritable), so that a handler
  /// waiting for a slow descriptor never holds up the end of its object.
  bool WaitDescriptor(int fd, short events, int timeoutMs);
  /// Select thread, once per SignalConnectEvent(SockEventConnect). Does nothing.
  virtual void OnConnectSignal() {}

 private:
  friend class ReadinessLoop;
  enum SockState : int { kIdle, kConnecting, kOpen };
  /// Wakes the select thread when the object's clock is moved by hand, so that its poll,
  /// bounded by a deadline on that clock, is computed again. Registered by SetClock.
  class ClockWake final : public ClockWaiter {
   public:
    explicit ClockWake(CSelectSocket& socket) : socket_(socket) {}
    void OnClockMoved() override { socket_.Wake(); }

   private:
    CSelectSocket& socket_;
  };

  void SelectThreadMain(int priority);
  void ConnectThreadMain(const std::string& host, int port);
  void RequestStop();
  void Wake();
  bool WaitFor(short events, int timeoutMs);
  void ReArm(int event);
  bool OnConnectThread() const;
  bool WaitThreadEnd(int timeoutMs);
  void FinishDeferredDispose();
  void Touch();
  /// The object's clock in nanoseconds, for the idle deadlines.
  int64_t IdleNowNs() const;
  /// Shuts the socket down both ways and closes it; clears close pending.
  void CloseSocket();
  /// A send would block: watch writability until the socket is writable, then dispatch
  /// OnSend(0). Any thread.
  void WantWrite();
  /// After a send of either mode: a send that would block (outside SendAll) asks the
  /// select thread to watch writability. Keeps errno.
  int AfterSend(ssize_t sent, int error);
  int ReceiveFrom(char* buffer, int length, int flags);

  SocketDescriptor descriptor_;
  std::unique_ptr<ByteStream> stream_;  // the stream mode's bytes; owner's thread sets it
  EventLatches latches_;
  DatagramSide datagram_;
  Connector connector_;
  /// IdleNowNs of the last Send, Receive or IdleTick: the inactivity count kept as a
  /// time, so that ticks keep their one-second meaning without fixed passes.
  std::atomic<int64_t> lastActivity_{0};
  /// IdleNowNs at which OnTimer(IdleDeadline) is due; 0 for none.
  std::atomic<int64_t> deadlineNs_{0};
  std::atomic<bool> closePending_{false};
  PooledThread selectThread_;  // owner's thread only (and the select thread ending itself)
  std::atomic<bool> listening_{false};
  int wakeFd_ = -1;  // eventfd: the stop "event" and every other wake-up of the select thread
  std::atomic<bool> wakeWritten_{false};  // the eventfd may hold a count Reset drains
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> connectSignal_{false};

  // State the select thread shares with the other threads.
  std::atomic<bool> connectSignalNew_{false};
  std::atomic<bool> wantWrite_{false};
  std::atomic<int> sockState_{kIdle};  // kIdle until connect() was issued, listen or attach
  std::atomic<int> socketType_{0};     // kSockStream, kSockDatagram or 0
  // Bumped by every receive and accept, but for those that left what was ready untouched.
  std::atomic<uint32_t> progress_{0};
  // The last stream Receive could read nothing until the byte stream has sent (see
  // ByteStream::ReceiveWaitsForRoom): the select thread watches writability for it.
  std::atomic<bool> receiveWaitsForRoom_{false};
  std::atomic<const Clock*> clock_{&SystemClock::Instance()};  // set by SetClock only
  ClockWake clockWake_{*this};
  std::atomic<bool> startGate_{false};  // the suspended start: opened once the handle is stored
  std::atomic<bool> threadRunning_{false};
  std::atomic<std::thread::id> deferredDisposer_{};
  std::mutex endLock_;
  std::condition_variable endCv_;
  bool threadEnded_ = true;  // guarded by endLock_
};

}  // namespace netvane
