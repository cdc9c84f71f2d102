/*
 * Turns socket readiness, one timer and the event loop's last moment before sleeping into two
 * steps. process() lets the connection handle what is pending and ends in rearm(), which sets up
 * the next wait. Once a pass fails, stopped_ stays set and both return at once.
 */
#include "client/qt/qt_bus_driver.h"

#include <poll.h>

#include <QAbstractEventDispatcher>
#include <QThread>
#include <algorithm>

namespace netvane {

QtBusDriver::QtBusDriver(std::shared_ptr<BusConnection> connection, QObject* parent)
    : QObject(parent), connection_(std::move(connection)) {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &QtBusDriver::process);
  const int fd = connection_->Fd();
  if (fd >= 0) {
    reader_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    writer_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    connect(reader_.get(), &QSocketNotifier::activated, this, &QtBusDriver::process);
    connect(writer_.get(), &QSocketNotifier::activated, this, &QtBusDriver::process);
  }
  if (auto* dispatcher = QAbstractEventDispatcher::instance(thread()))
    connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &QtBusDriver::rearm);
  process();
}

void QtBusDriver::process() {
  if (stopped_) return;
  if (!connection_->ProcessPending()) {
    stopped_ = true;
    timer_.stop();
    if (reader_) reader_->setEnabled(false);
    if (writer_) writer_->setEnabled(false);
    companions_.Disable();
    emit disconnected();
    return;
  }
  rearm();
}

void QtBusDriver::rearm() {
  if (stopped_) return;
  companions_.Sync(*connection_);
  // A socket with room to send is nearly always writable, so leaving this notifier on would keep
  // waking the loop.
  if (writer_) writer_->setEnabled((connection_->Events() & POLLOUT) != 0);
  const int ms = companions_.Rearm(connection_->PollTimeoutMs());
  if (ms < 0) {
    timer_.stop();
  } else if (!timer_.isActive() || timer_.remainingTime() > ms) {
    timer_.start(ms);
  }
}

}  // namespace netvane
