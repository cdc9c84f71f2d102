#include "net/connector.h"

#include <system_error>

namespace netvane {

bool Connector::Start(std::function<void()> connect) {
  Join(true);  // earlier connect threads that have ended
  auto record = std::make_shared<Record>();
  std::thread thread;
  try {
    thread = std::thread([record, connect = std::move(connect)] {
      record->stored.wait(false);  // started "suspended" until its handle is stored
      connect();
      record->done.store(true);
    });
  } catch (const std::system_error&) {
    return false;
  }
  {
    std::lock_guard lock(lock_);
    threads_.push_back({std::move(thread), record});
  }
  record->stored.store(true);
  record->stored.notify_one();
  return true;
}

void Connector::Join(bool onlyFinished) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(lock_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (onlyFinished && !it->record->done.load()) {
        ++it;
        continue;
      }
      if (it->thread.get_id() == std::this_thread::get_id()) {
        it->thread.detach();  // the connect thread finishing a deferred disposal
      } else {
        ended.push_back(std::move(it->thread));
      }
      it = threads_.erase(it);
    }
  }
  // Joined outside the lock: a connect thread's handler may itself start another.
  for (auto& thread : ended) thread.join();
}

}  // namespace netvane
