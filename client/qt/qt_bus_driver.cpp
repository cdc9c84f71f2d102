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
    for (CompanionWatch& watch : companions_) {
      watch.reader->setEnabled(false);
      watch.writer->setEnabled(false);
    }
    emit disconnected();
    return;
  }
  rearm();
}

void QtBusDriver::syncCompanions() {
  const std::vector<std::shared_ptr<BusConnection>> group = connection_->Companions();
  for (auto it = companions_.begin(); it != companions_.end();) {
    if (std::find(group.begin(), group.end(), it->connection) != group.end()) {
      ++it;
      continue;
    }
    // Its notifier may be the one emitting right now.
    it->reader->setEnabled(false);
    it->writer->setEnabled(false);
    it->reader.release()->deleteLater();
    it->writer.release()->deleteLater();
    it = companions_.erase(it);
  }
  for (const auto& connection : group) {
    if (std::any_of(companions_.begin(), companions_.end(),
                    [&](const CompanionWatch& w) { return w.connection == connection; }))
      continue;
    CompanionWatch watch{
        connection, std::make_unique<QSocketNotifier>(connection->Fd(), QSocketNotifier::Read),
        std::make_unique<QSocketNotifier>(connection->Fd(), QSocketNotifier::Write)};
    connect(watch.reader.get(), &QSocketNotifier::activated, this, &QtBusDriver::process);
    connect(watch.writer.get(), &QSocketNotifier::activated, this, &QtBusDriver::process);
    companions_.push_back(std::move(watch));
  }
}

void QtBusDriver::rearm() {
  if (stopped_) return;
  syncCompanions();
  if (writer_) writer_->setEnabled((connection_->Events() & POLLOUT) != 0);
  int ms = connection_->PollTimeoutMs();
  for (const CompanionWatch& watch : companions_) {
    watch.writer->setEnabled((watch.connection->Events() & POLLOUT) != 0);
    const int companionMs = watch.connection->PollTimeoutMs();
    if (companionMs >= 0 && (ms < 0 || companionMs < ms)) ms = companionMs;
  }
  if (ms < 0) {
    timer_.stop();
  } else if (!timer_.isActive() || timer_.remainingTime() > ms) {
    timer_.start(ms);
  }
}

}  // namespace netvane
