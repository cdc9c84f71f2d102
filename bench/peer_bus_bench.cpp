// A client downloading through a netvane process event by event, over the engine's
// private peer connection and through the bus daemon:
//   download_peer/netvane        ClientJIT + ReadData(id, 1 MB) on every event over the
//                                peer connection (the client library's default), against
//                                the peer-to-peer bound: 8760 bytes (one receive, one
//                                ClientJIT) per two round trips of a bare sd-bus echo over
//                                a socket pair, in a process of its own;
//   download_bus_daemon/netvane  the same download with the peer connection turned off,
//                                against the same bound through the bus daemon.
// peak_mb is the engine process's peak resident memory (VmHWM); events_per_mb the
// ClientJIT events the client got per MB (8760-byte receives give about 120);
// cpu_us_per_slice the processor time both sides spent per 8760 bytes (engine and
// client; echo service and client), which a machine busy with other work changes far
// less than the rates.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bus/bus_connection.h"
#include "client/linkvane_client.h"
#include "tests/http/http_peers.h"
#include "tests/support/bytes.h"
#include "tests/support/netvane_program.h"

namespace netvane {
namespace {

using Clock = std::chrono::steady_clock;
using testing::BytesOf;
constexpr int64_t kTotal = int64_t{512} << 20;
constexpr int kReadMax = 1 << 20;
constexpr int kReceive = 8760;  // one receive of the HTTP client, one ClientJIT
constexpr int kRoundTrips = 50000;

void SetRate(benchmark::State& state, Clock::time_point start, double bytes) {
  const std::chrono::duration<double> wall = Clock::now() - start;
  state.counters["bytes_per_second"] = bytes / wall.count();
}

double PeakMb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Processor time (user and system) of process `pid`, or of this process for 0, in µs.
double CpuUsec(pid_t pid) {
  if (pid == 0) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---- The file, served by nginx ----

struct Site {
  Site() : dir(testing::ScratchDir("bench-peer")) {
    std::filesystem::create_directories(dir / "root");
    std::ofstream file(dir / "root" / "big.bin", std::ios::binary);
    std::vector<char> block(kReadMax, 'x');
    for (int64_t i = 0; i < kTotal / kReadMax; ++i) {
      block[0] = static_cast<char>(i);
      file.write(block.data(), kReadMax);
    }
    file.close();
    nginx = std::make_unique<testing::NginxPeer>(dir / "nginx", dir / "root");
  }
  std::filesystem::path dir;
  std::unique_ptr<testing::NginxPeer> nginx;
};

Site& SharedSite() {
  static Site site;
  return site;
}

// ---- Through a netvane process ----

void Download(benchmark::State& state, bool usePeer) {
  Site& site = SharedSite();
  static const bool registered = testing::RegisterNetvane(NETVANE_PROGRAM);
  if (!registered) return state.SkipWithError("cannot register netvane");
  for (auto _ : state) {
    auto bus = BusConnection::OpenSession();
    LinkvaneClient client(bus);
    client.SetPeerConnection(usePeer);
    client.Create();
    if ((client.PeerConnection() != nullptr) != usePeer) {
      return state.SkipWithError("the engine did not give a peer connection");
    }
    sd_bus_creds* creds = nullptr;
    pid_t engine = 0;
    if (sd_bus_get_name_creds(bus->Raw(), client.Object().busName.c_str(), SD_BUS_CREDS_PID,
                              &creds) >= 0)
      sd_bus_creds_get_pid(creds, &engine);
    sd_bus_creds_unref(creds);

    int64_t received = 0;
    int64_t events = 0;
    bool done = false;
    LinkvaneEvents handlers;
    handlers.ClientJIT = [&](int32_t id, int32_t mode) {
      if (mode != 0) return;
      ++events;
      const ReadDataResult got = client.ReadData(id, kReadMax);
      if (got.retData.IsByteArray()) received += static_cast<int64_t>(got.retData.AsBytes().size());
    };
    handlers.ClientResponse = [&](int32_t, const Variant&, int32_t, int32_t) { done = true; };
    client.SetEvents(std::move(handlers));
    const auto start = Clock::now();
    const double cpuBefore = CpuUsec(engine) + CpuUsec(0);
    client.ClientRequest("127.0.0.1", site.nginx->Port(),
                         BytesOf("GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1"), BytesOf(""), 0, 0);
    bus->RunUntil([&] { return done; }, 600'000'000);
    SetRate(state, start, static_cast<double>(received));
    state.counters["cpu_us_per_slice"] =
        (CpuUsec(engine) + CpuUsec(0) - cpuBefore) / (static_cast<double>(received) / kReceive);
    state.counters["peak_mb"] = PeakMb(engine);
    state.counters["events_per_mb"] =
        static_cast<double>(events) / (received >> 20 ? received >> 20 : 1);
    if (received != kTotal) state.SkipWithError("short download");
    client.Release();
  }
  state.counters["goal"] = 0.8;
}

void DownloadPeer(benchmark::State& state) {
  Download(state, true);
}
void DownloadBusDaemon(benchmark::State& state) {
  Download(state, false);
}

// ---- The bare sd-bus echo ----

int EchoPing(sd_bus_message* m, void*, sd_bus_error*) {
  int32_t v = 0;
  sd_bus_message_read(m, "i", &v);
  return sd_bus_reply_method_return(m, "i", v);
}

const sd_bus_vtable kEchoVtable[] = {
    SD_BUS_VTABLE_START(0), SD_BUS_METHOD("Ping", "i", "i", EchoPing, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// `bus` is a started session connection, or a peer connection to start here.
[[noreturn]] void ServeEcho(sd_bus* bus, bool start) {
  if (sd_bus_add_object_vtable(bus, nullptr, "/echo", "org.netvane.bench.Echo1", kEchoVtable,
                               nullptr) < 0 ||
      (start && sd_bus_start(bus) < 0))
    _exit(1);
  for (;;) {
    int r = 0;
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (r < 0) _exit(0);  // the client has gone
    sd_bus_wait(bus, UINT64_MAX);
  }
}

/// The echo in a child process, served on a socket pair (peer to peer) or on the session
/// bus; `bus` is the client's connection to it.
class Echo {
 public:
  explicit Echo(bool peerToPeer) {
    int pair[2] = {-1, -1};
    int report[2] = {-1, -1};
    if (peerToPeer ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0
                   : pipe(report) != 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      sd_bus* bus = nullptr;
      if (peerToPeer) {
        close(pair[1]);
        sd_id128_t id;
        sd_id128_randomize(&id);
        if (sd_bus_new(&bus) < 0 || sd_bus_set_fd(bus, pair[0], pair[0]) < 0 ||
            sd_bus_set_server(bus, 1, id) < 0)
          _exit(1);
      } else {
        close(report[0]);
        if (sd_bus_open_user(&bus) < 0) _exit(1);
        const char* name = nullptr;
        sd_bus_get_unique_name(bus, &name);
        (void)!write(report[1], name, strlen(name));
        close(report[1]);
      }
      ServeEcho(bus, peerToPeer);
    }
    if (peerToPeer) {
      close(pair[0]);
      sd_bus_new(&bus_);
      sd_bus_set_fd(bus_, pair[1], pair[1]);
      sd_bus_start(bus_);
    } else {
      close(report[1]);
      char buffer[256];
      ssize_t n = 0;
      size_t got = 0;
      while ((n = read(report[0], buffer + got, sizeof buffer - 1 - got)) > 0) got += n;
      close(report[0]);
      name_.assign(buffer, got);
      sd_bus_open_user(&bus_);
    }
  }
  ~Echo() {
    sd_bus_flush_close_unref(bus_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t Pid() const { return pid_; }

  bool Ping(int32_t i) {
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus_, name_.empty() ? nullptr : name_.c_str(), "/echo",
                                     "org.netvane.bench.Echo1", "Ping", nullptr, &reply, "i", i);
    sd_bus_message_unref(reply);
    return r >= 0;
  }

 private:
  pid_t pid_ = -1;
  sd_bus* bus_ = nullptr;
  std::string name_;
};

// 8760 bytes per two echo round trips: what a client pulling every receive can reach.
void EchoBound(benchmark::State& state, bool peerToPeer) {
  Echo echo(peerToPeer);
  for (auto _ : state) {
    const auto start = Clock::now();
    const double cpuBefore = CpuUsec(echo.Pid()) + CpuUsec(0);
    for (int i = 0; i < kRoundTrips; ++i) {
      if (!echo.Ping(i)) return state.SkipWithError("echo failed");
    }
    SetRate(state, start, kRoundTrips / 2.0 * kReceive);
    state.counters["cpu_us_per_slice"] =
        (CpuUsec(echo.Pid()) + CpuUsec(0) - cpuBefore) / (kRoundTrips / 2.0);
  }
}

void PeerBound(benchmark::State& state) {
  EchoBound(state, true);
}
void BusDaemonBound(benchmark::State& state) {
  EchoBound(state, false);
}

BENCHMARK(DownloadPeer)->Name("download_peer/netvane")->Iterations(1)->UseRealTime();
BENCHMARK(PeerBound)->Name("download_peer/sdbus_p2p_bound")->Iterations(1)->UseRealTime();
BENCHMARK(DownloadBusDaemon)->Name("download_bus_daemon/netvane")->Iterations(1)->UseRealTime();
BENCHMARK(BusDaemonBound)->Name("download_bus_daemon/sdbus_bound")->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace netvane
BENCHMARK_MAIN();
