#include "app/loop_driver.h"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <QAbstractEventDispatcher>
#include <QThread>
#include <algorithm>

namespace netvane {

LoopDriver::LoopDriver(std::shared_ptr<BusConnection> connection, AppMainLoop& mainLoop)
    : connection_(std::move(connection)), mainLoop_(mainLoop) {
  busTimer_.setSingleShot(true);
  busTimer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&busTimer_, &QTimer::timeout, &context_, [this] { OnBusActivity(); });
  tickTimer_.setSingleShot(true);
  QObject::connect(&tickTimer_, &QTimer::timeout, &context_, [this] { OnWake(); });

  const int fd = connection_->Fd();
  busReader_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  busWriter_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
  busWriter_->setEnabled(false);
  QObject::connect(busReader_.get(), &QSocketNotifier::activated, &context_,
                   [this] { OnBusActivity(connection_.get()); });
  QObject::connect(busWriter_.get(), &QSocketNotifier::activated, &context_,
                   [this] { OnBusActivity(connection_.get()); });
  wakeReader_ =
      std::make_unique<QSocketNotifier>(mainLoop_.WakeDescriptor(), QSocketNotifier::Read);
  QObject::connect(wakeReader_.get(), &QSocketNotifier::activated, &context_, [this] { OnWake(); });

  // Whatever ran since the last wake-up (a reply sent from a timer, say) may have queued
  // output or moved sd-bus's deadline: look again each time the loop is about to sleep.
  if (auto* dispatcher = QAbstractEventDispatcher::instance(QThread::currentThread()))
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, &context_,
                     [this] { Rearm(); });
  Rearm();
}

LoopDriver::~LoopDriver() = default;

void LoopDriver::RunOutsideDispatch(std::function<void()> call) {
  queued_.push_back(std::move(call));
}

bool LoopDriver::ProcessBus(const BusConnection::ProcessFilter& wanted,
                            const std::function<bool()>& stop) {
  if (broken_) return false;
  auto keep = connection_;  // a handler may drop the last other owner
  sd_bus* bus = connection_->Raw();
  // Inside a handler sd-bus refuses to process; the queued calls run once it returns.
  if (sd_bus_get_current_message(bus) != nullptr) return true;
  for (bool own = !wanted || wanted(*connection_); own;) {
    // One message at a time, each followed by the engine calls it queued, so calls
    // answered at once (Advise, Release) and engine calls keep the order they came in.
    const int r = connection_->ProcessOnce();
    RunQueuedCalls();
    if (r < 0) {
      // A callback's own failure comes back here too; only a closed connection is final.
      if (connection_->IsOpen()) {
        if (stop && stop()) return true;
        continue;
      }
      Broken();
      return false;
    }
    if (r == 0) break;
    // The rest stays with sd-bus: a message it has read already makes its time-out 0
    // (Due), one still in the socket keeps the descriptor readable, so the loop that
    // called comes back for them (Rearm, the notifiers).
    if (stop && stop()) return true;
  }
  // The peer connections likewise, message by message; one that has closed leaves the
  // group, and its object lets it go.
  connection_->ProcessCompanions(
      [this, &stop] {
        RunQueuedCalls();
        return stop && stop();
      },
      wanted);
  return true;
}

void LoopDriver::RunQueuedCalls() {
  // Taken one at a time: a call that waits in WaitNested runs the ones queued after it.
  while (!queued_.empty()) {
    std::function<void()> call = std::move(queued_.front());
    queued_.pop_front();
    call();
  }
}

void LoopDriver::WaitNested(const std::function<bool()>& done) {
  auto keep = connection_;
  if (sd_bus_get_current_message(connection_->Raw()) != nullptr) return;  // cannot serve here
  // Carried-over calls may run only where MainLoop keeps notifications back.
  const bool runCarriedCalls = mainLoop_.InReceiverHandler();
  // The caller has just sent its calls, so the loop waits first: whatever sd-bus holds
  // unread already makes its time-out 0.
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<BusConnection>> polled;  // fds[i + 1] is polled[i]'s
  std::vector<const BusConnection*> ready;
  while (!done()) {
    fds.clear();
    polled.clear();
    fds.push_back({mainLoop_.WakeDescriptor(), POLLIN, 0});
    fds.push_back({connection_->Fd(), static_cast<short>(connection_->Events()), 0});
    polled.push_back(connection_);
    int timeout = connection_->PollTimeoutMs();
    for (auto& companion : connection_->Companions()) {
      // One inside its own handler is served once that returns; polling it would spin.
      if (sd_bus_get_current_message(companion->Raw()) != nullptr) continue;
      fds.push_back({companion->Fd(), static_cast<short>(companion->Events()), 0});
      const int ms = companion->PollTimeoutMs();
      if (ms >= 0 && (timeout < 0 || ms < timeout)) timeout = ms;
      polled.push_back(std::move(companion));
    }
    const int woken = ::poll(fds.data() + (runCarriedCalls ? 0 : 1),
                             fds.size() - (runCarriedCalls ? 0 : 1), timeout);
    if (woken > 0 && runCarriedCalls && (fds[0].revents & POLLIN)) mainLoop_.RunPending();
    if (done()) break;
    // Only the connections with something to do: each one processed costs sd-bus a read
    // of its socket, and a delivery waits here once or twice per event.
    ready.clear();
    for (size_t i = 0; i < polled.size(); ++i) {
      if (fds[i + 1].revents != 0 || polled[i]->Due()) ready.push_back(polled[i].get());
    }
    // The answer awaited ends the serving at once: a call a peer sent after its answer
    // (the next ClientRequest after a ClientResponse, say) must find what the answer lets
    // the engine do next (the instance marked idle) done.
    const bool open = ProcessBus(
        [&ready](const BusConnection& c) {
          return std::find(ready.begin(), ready.end(), &c) != ready.end();
        },
        done);
    if (!open) break;
  }
}

void LoopDriver::OnBusActivity(const BusConnection* woken) {
  // Each connection processed costs sd-bus a read of its socket: one woken by its own
  // descriptor is processed alone (with any that is due, such as one holding messages
  // read already).
  if (woken == nullptr) {
    ProcessBus();
  } else {
    ProcessBus([woken](const BusConnection& c) { return &c == woken || c.Due(); });
  }
  Rearm();
}

void LoopDriver::OnWake() {
  mainLoop_.RunPending();
  Rearm();
}

void LoopDriver::Rearm() {
  if (broken_) return;
  companions_.Sync(*connection_);
  busWriter_->setEnabled((connection_->Events() & POLLOUT) != 0);
  const int ms = companions_.Rearm(connection_->PollTimeoutMs());
  if (ms < 0) {
    busTimer_.stop();
  } else if (!busTimer_.isActive() || busTimer_.remainingTime() > ms) {
    busTimer_.start(ms);
  }
  const int tick = static_cast<int>(mainLoop_.TimeUntilTick().count());
  if (!tickTimer_.isActive() || tickTimer_.remainingTime() > tick) tickTimer_.start(tick);
}

void LoopDriver::Broken() {
  if (broken_) return;
  broken_ = true;
  busTimer_.stop();
  busReader_->setEnabled(false);
  busWriter_->setEnabled(false);
  companions_.Disable();
  if (disconnected_) disconnected_();
}

}  // namespace netvane
