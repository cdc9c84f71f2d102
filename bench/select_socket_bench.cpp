// CSelectSocket against the same echo written directly on poll(): what the select thread,
// its dispatch and latches cost a connection over loopback (round trips of a small
// message, and streamed bytes), and what 100 idle sockets cost in CPU.
//
// Both sides run their socket threads two nice steps below the process's main thread, the
// priority every Netvane select thread runs at, so that a busy machine treats them alike.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/select_socket.h"
#include "net/socket_startup.h"

namespace {

using netvane::CSelectSocket;

constexpr int kMessage = 64;                // one echoed message
constexpr int kBatch = 2000;                // round trips per benchmark iteration
constexpr int kSlice = 65536;               // one receive or send of the stream
constexpr int64_t kStreamBytes = 64 << 20;  // bytes echoed per stream iteration

int LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// The socket threads do the work while the benchmark thread waits, so rates are taken
// over wall time. They are set as plain counters under the names bench/ratios.py reads:
// UseRealTime or Iterations would rename the case ("<case>/netvane/real_time") and break
// the pairing; the library still ends a case after a few seconds of wall time.
class WallClock {
 public:
  void Report(benchmark::State& state, const char* rate, double amount) const {
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start_;
    state.counters[rate] = amount / wall.count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

void LowestPriority() {
  const int main = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  (void)::setpriority(PRIO_PROCESS, ::gettid(), std::min(main + 2, 19));
}

// Round trips are a ping-pong between two threads. Left to roam, each hop may wake an
// idle CPU, whose wake-up time depends on what else the machine runs and swamps the
// figure; on one CPU each hop is a plain switch. Both sides are placed alike.
void PinToFirstCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  (void)::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

struct DisposeDeleter {
  void operator()(CSelectSocket* socket) const {
    socket->Close();
    socket->Dispose();
  }
};

// Counts arrivals and lets the benchmark thread wait for a target.
class Progress {
 public:
  void Add(int64_t n) {
    std::lock_guard lock(mutex_);
    count_ += n;
    if (count_ >= target_) {
      done_.notify_all();
    }
  }
  void WaitFor(int64_t target) {
    std::unique_lock lock(mutex_);
    target_ = target;
    done_.wait(lock, [&] { return count_ >= target_; });
  }
  int64_t Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int64_t count_ = 0;
  int64_t target_ = INT64_MAX;
};

// ---- Netvane side ----

// Server end: echoes what it reads.
class EchoServer : public CSelectSocket {
 public:
  bool pin = false;
  bool OnThreadStart() override {
    if (pin) {
      PinToFirstCpu();
    }
    return true;
  }
  void OnReceive(int error) override {
    const int n = Receive(buffer_, sizeof buffer_);
    if (n > 0) {
      SendAll(buffer_, n, 10000);
    }
    CSelectSocket::OnReceive(error);
  }

 private:
  char buffer_[kSlice] = {};
};

class EchoListener : public CSelectSocket {
 public:
  std::vector<std::unique_ptr<EchoServer, DisposeDeleter>> servers;
  bool pin = false;
  std::mutex lock;
  std::condition_variable accepted;
  void OnAccept(int error) override {
    auto* server = new EchoServer;
    server->pin = pin;
    if (Accept(*server)) {
      const int one = 1;
      server->SetSockOpt(TCP_NODELAY, &one, sizeof one, IPPROTO_TCP);
      server->StartSelectThread(netvane::SockEventRead | netvane::SockEventClose,
                                netvane::kPriorityLowest);
      std::lock_guard guard(lock);
      servers.emplace_back(server);
      accepted.notify_all();
    } else {
      server->Dispose();
    }
    CSelectSocket::OnAccept(error);
  }
};

// Client end: in round-trip mode sends the next message when the echo of the last one is
// complete; in stream mode only counts what comes back.
class EchoClient : public CSelectSocket {
 public:
  Progress progress;
  std::atomic<int> remaining{0};  // round trips still to start
  bool stream = false;
  bool pin = false;
  Progress connected;

  bool OnThreadStart() override {
    if (pin) {
      PinToFirstCpu();
    }
    return true;
  }

  void OnConnect(int error) override {
    connected.Add(1);
    CSelectSocket::OnConnect(error);
  }
  void OnReceive(int error) override {
    const int n = Receive(buffer_, sizeof buffer_);
    if (n > 0) {
      if (stream) {
        progress.Add(n);
      } else {
        pending_ += n;
        while (pending_ >= kMessage) {
          pending_ -= kMessage;
          if (remaining.fetch_sub(1) > 0) {
            SendAll(message_, kMessage, 10000);
          }
          progress.Add(1);
        }
      }
    }
    CSelectSocket::OnReceive(error);
  }
  void Start() { SendAll(message_, kMessage, 10000); }

 private:
  char buffer_[kSlice] = {};
  char message_[kMessage] = {};
  int pending_ = 0;
};

struct NetvanePair {
  std::unique_ptr<EchoListener, DisposeDeleter> listener{new EchoListener};
  std::unique_ptr<EchoClient, DisposeDeleter> client{new EchoClient};
  bool ok = false;

  explicit NetvanePair(bool stream) {
    netvane::StartSockets();
    client->stream = stream;
    client->pin = !stream;
    listener->pin = !stream;
    if (!listener->Create(0, netvane::kSockStream, netvane::SockEventAccept) ||
        !listener->Listen(5) || !client->Create(0, netvane::kSockStream, netvane::SockEventAll)) {
      return;
    }
    const int one = 1;
    client->SetSockOpt(TCP_NODELAY, &one, sizeof one, IPPROTO_TCP);
    if (!client->Connect("127.0.0.1", LocalPort(listener->Socket()))) {
      return;
    }
    client->connected.WaitFor(1);
    std::unique_lock guard(listener->lock);
    listener->accepted.wait(guard, [&] { return !listener->servers.empty(); });
    ok = true;
  }
  ~NetvanePair() {
    client.reset();
    listener.reset();
  }
};

void EchoRoundTripsNetvane(benchmark::State& state) {
  NetvanePair pair(false);
  if (!pair.ok) {
    return state.SkipWithError("could not connect");
  }
  int64_t done = 0;
  const WallClock clock;
  for (auto _ : state) {
    pair.client->remaining.store(kBatch - 1);
    pair.client->Start();
    done += kBatch;
    pair.client->progress.WaitFor(done);
  }
  clock.Report(state, "items_per_second", static_cast<double>(done));
  state.counters["goal"] = 0.9;
}

void EchoStreamNetvane(benchmark::State& state) {
  NetvanePair pair(true);
  if (!pair.ok) {
    return state.SkipWithError("could not connect");
  }
  std::vector<char> slice(kSlice, 's');
  int64_t total = 0;
  const WallClock clock;
  for (auto _ : state) {
    for (int64_t sent = 0; sent < kStreamBytes; sent += kSlice) {
      if (pair.client->SendAll(slice.data(), kSlice, 10000) != kSlice) {
        return state.SkipWithError("send failed");
      }
    }
    total += kStreamBytes;
    pair.client->progress.WaitFor(total);
  }
  clock.Report(state, "bytes_per_second", static_cast<double>(total));
  state.counters["goal"] = 0.9;
}

// ---- The same echo on plain poll(), one thread per socket ----

bool SendAllPlain(int fd, const char* data, int length) {
  int total = 0;
  while (total < length) {
    const ssize_t n = ::send(fd, data + total, static_cast<size_t>(length - total), MSG_NOSIGNAL);
    if (n > 0) {
      total += static_cast<int>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd entry = {fd, POLLOUT, 0};
      ::poll(&entry, 1, 10000);
    } else {
      return false;
    }
  }
  return true;
}

struct PlainPair {
  int client = -1;
  int server = -1;
  int stopFd[2] = {-1, -1};  // closing the write end ends both threads
  std::thread serverThread;
  std::thread clientThread;
  Progress progress;
  std::atomic<int> remaining{0};
  char message[kMessage] = {};

  bool pin = false;

  explicit PlainPair(bool stream) : pin(!stream) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 5);
    address.sin_port = htons(static_cast<uint16_t>(LocalPort(listener)));
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    (void)::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ::close(listener);
    ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::pipe2(stopFd, O_CLOEXEC);
    serverThread = std::thread([this] {
      Loop(server, [this](const char* data, int n) { SendAllPlain(server, data, n); });
    });
    clientThread = std::thread([this, stream] {
      int pending = 0;
      Loop(client, [&](const char*, int n) {
        if (stream) {
          return progress.Add(n);
        }
        pending += n;
        while (pending >= kMessage) {
          pending -= kMessage;
          if (remaining.fetch_sub(1) > 0) {
            SendAllPlain(client, message, kMessage);
          }
          progress.Add(1);
        }
      });
    });
  }
  ~PlainPair() {
    ::close(stopFd[1]);
    serverThread.join();
    clientThread.join();
    ::close(stopFd[0]);
    ::close(client);
    ::close(server);
  }

  template <typename F>
  void Loop(int fd, F onData) {
    LowestPriority();
    if (pin) {
      PinToFirstCpu();
    }
    std::vector<char> buffer(kSlice);
    for (;;) {
      pollfd entries[2] = {{stopFd[0], POLLIN, 0}, {fd, POLLIN, 0}};
      if (::poll(entries, 2, -1) < 0) {
        continue;
      }
      if (entries[0].revents) {
        return;
      }
      if (!entries[1].revents) {
        continue;
      }
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        onData(buffer.data(), static_cast<int>(n));
      }
      if (n == 0) {
        return;
      }
    }
  }
};

void EchoRoundTripsPoll(benchmark::State& state) {
  PlainPair pair(false);
  int64_t done = 0;
  const WallClock clock;
  for (auto _ : state) {
    pair.remaining.store(kBatch - 1);
    SendAllPlain(pair.client, pair.message, kMessage);
    done += kBatch;
    pair.progress.WaitFor(done);
  }
  clock.Report(state, "items_per_second", static_cast<double>(done));
}

void EchoStreamPoll(benchmark::State& state) {
  PlainPair pair(true);
  std::vector<char> slice(kSlice, 's');
  int64_t total = 0;
  const WallClock clock;
  for (auto _ : state) {
    for (int64_t sent = 0; sent < kStreamBytes; sent += kSlice) {
      if (!SendAllPlain(pair.client, slice.data(), kSlice)) {
        return state.SkipWithError("send");
      }
    }
    total += kStreamBytes;
    pair.progress.WaitFor(total);
  }
  clock.Report(state, "bytes_per_second", static_cast<double>(total));
}

// ---- 100 idle connected sockets ----

class IdleClient : public CSelectSocket {
 public:
  Progress* connected = nullptr;
  void OnConnect(int error) override {
    if (error == 0) {
      connected->Add(1);
    }
    CSelectSocket::OnConnect(error);
  }
};

double ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void IdleSocketsCpuNetvane(benchmark::State& state) {
  constexpr int kSockets = 100;
  netvane::StartSockets();
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, kSockets);
  const int port = LocalPort(listener);
  Progress connected;
  std::vector<std::unique_ptr<IdleClient, DisposeDeleter>> clients;
  std::vector<int> peers;
  for (int i = 0; i < kSockets; ++i) {
    clients.emplace_back(new IdleClient);
    clients.back()->connected = &connected;
    clients.back()->Create(0, netvane::kSockStream, netvane::SockEventAll);
    clients.back()->Connect("127.0.0.1", port);
    peers.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  }
  connected.WaitFor(kSockets);
  double fraction = 0;
  for (auto _ : state) {
    const double before = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    fraction = (ProcessCpuSeconds() - before) / wall.count();
  }
  state.counters["report_cpu_fraction"] = fraction;
  for (auto& client : clients) {
    client->Close();  // all at once, then join each
  }
  clients.clear();
  for (const int peer : peers) {
    ::close(peer);
  }
  ::close(listener);
}

BENCHMARK(EchoRoundTripsNetvane)->Name("echo_roundtrips/netvane");
BENCHMARK(EchoRoundTripsPoll)->Name("echo_roundtrips/poll");
BENCHMARK(EchoStreamNetvane)->Name("echo_stream/netvane");
BENCHMARK(EchoStreamPoll)->Name("echo_stream/poll");
BENCHMARK(IdleSocketsCpuNetvane)->Name("idle_100_sockets_cpu/netvane")->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
