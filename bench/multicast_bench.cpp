// The multicast channel sending 64 KB messages continuously for 10 s to a group on
// loopback, as measured by a plain UDP member: "multicast_pacing/netvane" counts the
// bytes that reached the member, "multicast_pacing/limit" is the pacing limit itself
// (one 5840-byte datagram per 200 ms, 29.2 KB/s). The netvane side also reports the
// CPU the process used per second of sending.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "loop/main_loop.h"
#include "multicast/multicast_socket.h"
#include "net/socket_startup.h"

namespace netvane {
namespace {

constexpr char kGroup[] = "234.5.6.7";
constexpr int kPort = 23987;
constexpr int kMessageBytes = 64 * 1024;
constexpr auto kSpan = std::chrono::seconds(10);

double ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A plain member of the group that counts the bytes reaching it until told to stop.
class CountingMember {
 public:
  CountingMember() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kPort);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ip_mreq request{};
    ::inet_pton(AF_INET, kGroup, &request.imr_multiaddr);
    ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
    thread_ = std::thread([this] { Run(); });
  }
  ~CountingMember() {
    stop_.store(true);
    thread_.join();
    ::close(fd_);
  }
  int64_t Bytes() const { return bytes_.load(); }

 private:
  void Run() {
    char buffer[65536];
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) bytes_.fetch_add(n);
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> bytes_{0};
  std::thread thread_;
};

void PacingNetvane(benchmark::State& state) {
  if (!StartSockets()) {
    state.SkipWithError("sockets");
    return;
  }
  MainLoop loop;
  for (auto _ : state) {
    CountingMember member;
    EngineLink link;
    link.mainThread = &loop;
    auto* channel = new CMultiCastSocket(std::move(link));
    if (!channel->Open(kGroup, kPort)) {
      state.SkipWithError("the group cannot be joined");
      channel->Dispose();
      break;
    }
    const Bytes message(kMessageBytes, 0x5A);
    const double cpuBefore = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    // Continuously: a new message whenever the channel holds less than one.
    int64_t given = 0;
    while (std::chrono::steady_clock::now() - start < kSpan) {
      if (given - member.Bytes() < kMessageBytes) {
        channel->SendMessage(Variant(message));
        given += kMessageBytes;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    const int64_t arrived = member.Bytes();
    state.counters["report_cpu_fraction"] = (ProcessCpuSeconds() - cpuBefore) / wall.count();
    state.SetIterationTime(wall.count());
    state.SetBytesProcessed(arrived);
    channel->Leave();
    channel->Dispose();
  }
  state.counters["goal"] = 0.95;
  StopSockets();
}

// The limit: one full datagram per pause.
void PacingLimit(benchmark::State& state) {
  int64_t datagrams = 0;
  for (auto _ : state) {
    state.SetIterationTime(std::chrono::duration<double>(CMultiCastSocket::kPause).count());
    ++datagrams;
  }
  state.SetBytesProcessed(datagrams * CMultiCastSocket::kDatagramBytes);
}

BENCHMARK(PacingNetvane)
    ->Name("multicast_pacing/netvane")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(PacingLimit)->Name("multicast_pacing/limit")->UseManualTime()->Iterations(50);

}  // namespace
}  // namespace netvane

BENCHMARK_MAIN();
