// Qt socket notifiers for the companions of a bus connection (its peer connections).
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>
#include <vector>

#include "bus/bus_connection.h"

namespace netvane {

/// Watches the descriptors of a connection's companions in a Qt event loop and keeps in
/// step with the group as companions come and go. Used by whatever drives the connection
/// from Qt (the client's QtBusDriver, the engine process's LoopDriver). Runs on the thread
/// of the loop.
class CompanionNotifiers {
 public:
  /// `activity` runs, given the companion, when a companion's descriptor is readable, or
  /// writable while it has something to send; its Qt connections end with `context`.
  using Activity = std::function<void(const BusConnection& companion)>;
  CompanionNotifiers(QObject& context, Activity activity);

  /// Follows `connection`'s companions now: notifiers for new ones; those of companions
  /// that left are disabled and deleted later (one of them may be emitting right now).
  void Sync(const BusConnection& connection);
  /// Enables each write notifier as its connection has something to send; returns the
  /// earlier of `ms` and the companions' own timeouts (-1: none).
  int Rearm(int ms);
  /// Stops watching every companion.
  void Disable();

 private:
  struct Watch {
    std::shared_ptr<BusConnection> connection;
    std::unique_ptr<QSocketNotifier> reader;
    std::unique_ptr<QSocketNotifier> writer;
  };

  QObject& context_;
  Activity activity_;
  std::vector<Watch> watches_;
};

}  // namespace netvane
