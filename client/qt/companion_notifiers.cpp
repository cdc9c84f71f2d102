/*
 * Gives each companion connection a read and a write notifier on its descriptor, all leading to
 * one callback. Sync settles which companions are watched; Rearm then decides which writers may
 * fire and how long the loop may sleep.
 */
#include "client/qt/companion_notifiers.h"

#include <poll.h>

#include <algorithm>

namespace netvane {

CompanionNotifiers::CompanionNotifiers(QObject& context, Activity activity)
    : context_(context), activity_(std::move(activity)) {}

void CompanionNotifiers::Sync(const BusConnection& connection) {
  const std::vector<std::shared_ptr<BusConnection>> group = connection.Companions();
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (std::find(group.begin(), group.end(), it->connection) != group.end()) {
      ++it;
      continue;
    }
    it->reader->setEnabled(false);
    it->writer->setEnabled(false);
    // Released from the unique_ptr first, or the erase below would delete the notifier at once.
    it->reader.release()->deleteLater();
    it->writer.release()->deleteLater();
    it = watches_.erase(it);
  }
  for (const auto& companion : group) {
    if (std::any_of(watches_.begin(), watches_.end(),
                    [&](const Watch& w) { return w.connection == companion; }))
      continue;
    Watch watch{companion,
                std::make_unique<QSocketNotifier>(companion->Fd(), QSocketNotifier::Read),
                std::make_unique<QSocketNotifier>(companion->Fd(), QSocketNotifier::Write)};
    // A new notifier starts enabled, and a socket with buffer space would wake the loop
    // continually; Rearm turns it on.
    watch.writer->setEnabled(false);
    // The Watch's shared_ptr keeps this raw pointer valid while the notifiers are enabled.
    const BusConnection* which = companion.get();
    QObject::connect(watch.reader.get(), &QSocketNotifier::activated, &context_,
                     [this, which] { activity_(*which); });
    QObject::connect(watch.writer.get(), &QSocketNotifier::activated, &context_,
                     [this, which] { activity_(*which); });
    watches_.push_back(std::move(watch));
  }
}

int CompanionNotifiers::Rearm(int ms) {
  for (const Watch& watch : watches_) {
    watch.writer->setEnabled((watch.connection->Events() & POLLOUT) != 0);
    const int companionMs = watch.connection->PollTimeoutMs();
    // Negative means no limit: from -1, companions at 500 and 200 give 200.
    if (companionMs >= 0 && (ms < 0 || companionMs < ms)) ms = companionMs;
  }
  return ms;
}

void CompanionNotifiers::Disable() {
  for (Watch& watch : watches_) {
    watch.reader->setEnabled(false);
    watch.writer->setEnabled(false);
  }
}

}  // namespace netvane
