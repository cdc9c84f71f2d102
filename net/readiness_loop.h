// ReadinessLoop: one run of a CSelectSocket's select thread. Internal to net/.
#pragma once

#include <poll.h>

#include <cstdint>

namespace netvane {

class CSelectSocket;

/// The poll-and-dispatch loop of one select thread: each pass works out what to watch
/// and how long to wait, polls the socket and the wake descriptor, and turns readiness,
/// a close, an error or idle time into one handler call through the socket's latches.
/// Made and run on the select thread; holds the state of one run.
class ReadinessLoop {
 public:
  explicit ReadinessLoop(CSelectSocket& socket) : socket_(socket) {}
  /// Runs until a stop is requested or the poll fails.
  void Run();

 private:
  // What one pass watches.
  struct Watch {
    int fd = -1;
    short events = 0;
    bool include = false;     // the socket is in the poll set
    bool connecting = false;  // this pass decides a pending connect
    bool datagram = false;
    bool listening = false;
    bool assumeWritable = false;    // ready as far as anyone knows: no stall is counted
    bool sendWaits = false;         // writability is for a connect or a blocked send
    bool readWaitsForRoom = false;  // writability lets reading go on (receiveWaitsForRoom_)
    int mask = 0;
  };

  void TakeSignalsAndTick();
  Watch WhatToWatch();
  int TimeoutFor(const Watch& watch, int64_t now);
  /// Handles one poll's readiness of the socket; false ends the run.
  bool Handle(const Watch& watch, short ready);
  void OnListenerReady(short ready);
  void OnConnectReady(short ready);
  void OnReadable(const Watch& watch, short ready);
  /// An error or hang-up without data to read: ends the watching, or notes a hang-up
  /// (hangup_) that reading reports once a handler re-arms it.
  void OnErrorOrHangup(const Watch& watch, short ready);
  /// Writability: ends a read's wait for room, then (for a connect or a blocked send)
  /// dispatches OnConnect and OnSend.
  void OnWritable(const Watch& watch);
  /// The handler of `event` was called (or not) for readiness: when it took nothing,
  /// the readiness is looked at again only after the re-check pause.
  void DispatchExpectingProgress(int event);

  CSelectSocket& socket_;
  bool connectPending_ = true;  // the first writability or error decides OnConnect
  bool watching_ = true;        // false once a close or error was seen
  bool hangup_ = false;         // hang-up seen while reading could not be dispatched
  // Two clocks: the idle times are counted on the object's clock (IdleNowNs), which a test
  // may move by hand; the re-check of data a handler left is real time (NowNs), since it
  // only keeps level-triggered readiness from spinning. On the system clock the two are
  // the same monotonic time.
  int64_t lastReady_ = 0;
  int64_t readRetryAt_ = 0;  // NowNs; while set, readable data waits for a handler that left it
};

}  // namespace netvane
