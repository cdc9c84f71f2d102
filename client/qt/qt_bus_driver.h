// Drives a BusConnection from the Qt event loop.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <memory>
#include <vector>

#include "bus/bus_connection.h"
#include "client/qt/companion_notifiers.h"

namespace netvane {

/// Serves one BusConnection, with its companions (objects' private peer connections),
/// from the Qt event loop of its thread: per connection a socket notifier for reading and
/// another for writing while sd-bus has output queued, and a timer for the next deadline
/// of any of them. It re-arms them whenever the loop is about to sleep, so calls sent from
/// anywhere in the program are flushed, replies queued meanwhile are dispatched and
/// companions added or gone are watched or dropped. Shares the connection; lives on the
/// connection's thread.
class QtBusDriver : public QObject {
  Q_OBJECT

 public:
  explicit QtBusDriver(std::shared_ptr<BusConnection> connection, QObject* parent = nullptr);

  const std::shared_ptr<BusConnection>& connection() const { return connection_; }

 signals:
  /// The connection was closed or broke; the driver has stopped watching it.
  void disconnected();

 private:
  void process();
  void rearm();

  std::shared_ptr<BusConnection> connection_;
  std::unique_ptr<QSocketNotifier> reader_;
  std::unique_ptr<QSocketNotifier> writer_;
  CompanionNotifiers companions_{*this, [this](const BusConnection&) { process(); }};
  QTimer timer_;
  bool stopped_ = false;
};

}  // namespace netvane
