// Qt's event loop driving the netvane process's bus connection and main-thread queue.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "app/app_main_loop.h"
#include "bus/bus_connection.h"
#include "client/qt/companion_notifiers.h"

namespace netvane {

/// Serves the process's bus connection, with its companions (the objects' private peer
/// connections), and its MainLoop from Qt's event loop: socket notifiers on each bus
/// descriptor (reading; writing while sd-bus has output queued) and on the MainLoop's wake
/// descriptor, a timer for the connections' next deadline and one for the housekeeping
/// tick.
///
/// sd-bus does not dispatch recursively, and an engine call may deliver events whose
/// replies it must wait for. So engine calls are handed to RunOutsideDispatch by their
/// bus handlers and run, in arrival order, as soon as sd-bus has returned from the
/// dispatch; there they may call WaitNested, which keeps serving the bus (and the calls
/// it brings) until their replies are in. Shares the connection; owns neither the loop
/// nor the MainLoop. Main thread only.
class LoopDriver {
 public:
  LoopDriver(std::shared_ptr<BusConnection> connection, AppMainLoop& mainLoop);
  ~LoopDriver();
  LoopDriver(const LoopDriver&) = delete;
  LoopDriver& operator=(const LoopDriver&) = delete;

  const std::shared_ptr<BusConnection>& Connection() const { return connection_; }

  /// Called once when the bus connection has broken; the driver stops watching it.
  void SetDisconnectedHandler(std::function<void()> handler) { disconnected_ = std::move(handler); }

  /// Runs `call` after the current sd-bus dispatch has returned, in the order queued.
  void RunOutsideDispatch(std::function<void()> call);

  /// Serves the bus and its companions, the engine calls they bring and, inside a
  /// notification handler, the MainLoop's carried-over calls, until `done()` holds or the
  /// connection breaks. No other Qt event and no further notification runs meanwhile.
  /// It serves no message past the one after which `done()` holds: those the peers sent
  /// after the awaited answer are served by the loop afterwards, in their order.
  void WaitNested(const std::function<bool()>& done);

 private:
  /// Processes the connection and its companions (those `wanted` accepts, given one),
  /// message by message; it ends early once `stop`, given one, holds after a message.
  bool ProcessBus(const BusConnection::ProcessFilter& wanted = nullptr,
                  const std::function<bool()>& stop = nullptr);
  void RunQueuedCalls();
  /// Processes the connection whose descriptor woke the loop (`woken`), and any that is
  /// due; all of them when none is named (a time-out).
  void OnBusActivity(const BusConnection* woken = nullptr);
  void OnWake();
  void Rearm();
  void Broken();

  std::shared_ptr<BusConnection> connection_;
  AppMainLoop& mainLoop_;
  std::function<void()> disconnected_;
  std::deque<std::function<void()>> queued_;
  bool broken_ = false;

  QObject context_;  // ends the Qt connections with the driver
  std::unique_ptr<QSocketNotifier> busReader_;
  std::unique_ptr<QSocketNotifier> busWriter_;
  std::unique_ptr<QSocketNotifier> wakeReader_;
  QTimer busTimer_;
  QTimer tickTimer_;
  CompanionNotifiers companions_{context_, [this](const BusConnection& c) { OnBusActivity(&c); }};
};

}  // namespace netvane
