// Connector: the short-lived threads that resolve and connect for one socket.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace netvane {

/// The connect threads of one CSelectSocket (ConnectAsync): each runs one connect and
/// ends; the socket joins them when it is reset or ended. Start, Join and JoinFinished
/// from the socket's owner or its own threads; a connect thread that joins its own
/// connector (a deferred disposal) detaches itself.
class Connector {
 public:
  Connector() = default;
  ~Connector() { Join(false); }
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  /// Runs `connect` on a new thread. False when no thread could be started.
  bool Start(std::function<void()> connect);
  /// Joins the connect threads (only those that have ended, when onlyFinished).
  void Join(bool onlyFinished);

 private:
  struct Record {
    std::atomic<bool> stored{false};  // the thread's handle is in threads_
    std::atomic<bool> done{false};
  };
  struct Running {
    std::thread thread;
    std::shared_ptr<Record> record;
  };

  std::mutex lock_;  // guards threads_
  std::vector<Running> threads_;
};

}  // namespace netvane
