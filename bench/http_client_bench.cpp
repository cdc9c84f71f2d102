// The HTTP client moving 512 MB over loopback:
//   download/netvane       the client table in-process, body taken on every notification,
//                          against curl -o /dev/null from the same nginx;
//   download_bus/netvane   through a netvane process: ReadData(id, 1 MB) on every ClientJIT,
//                          against the bus bound: 8760 bytes per two round trips of a bare
//                          sd-bus echo (the event, then ReadData);
//   upload_bus/netvane     streamed with WriteData in 1 MB slices, against a bare sd-bus
//                          call carrying 1 MB; upload_curl pairs the same upload with
//                          curl --data-binary to the same receiver.
//   download_file/netvane  through a netvane process, the body written by the engine into a
//                          file handed over with ReceiveBodyTo, against curl -o that file;
//   upload_file/netvane    the body read by the engine from the file handed over with
//                          SendBodyFrom, against curl --data-binary @file.
// peak_mb is the engine process's peak resident memory (VmHWM), engine_cpu_ms the CPU time
// (user and system) it used for the request.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bus/bus_connection.h"
#include "client/linkvane_client.h"
#include "component/notify_codes.h"
#include "http/http_client_table.h"
#include "loop/main_loop.h"
#include "tests/http/http_peers.h"
#include "tests/support/bytes.h"
#include "tests/support/netvane_program.h"

namespace netvane {
namespace {

using Clock = std::chrono::steady_clock;
using testing::BytesOf;
constexpr int64_t kTotal = int64_t{512} << 20;
constexpr int kSlice = 1 << 20;

// Takes the high-water mark of resident memory from /proc and turns its kB into MB: "VmHWM:
// 20480 kB" gives 20. A process that is already gone has no status file and gives 0.
double PeakMb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// CPU seconds (user and system) a process has used so far: what the engine's own work
// costs, which a loaded machine changes far less than the wall-clock rate.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');  // the command name may hold spaces
  if (end == std::string::npos) return 0;
  // Skipping the parenthesis and the blank behind it puts the stream at field 3, the process
  // state, which is why the count below starts at 3.
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  // The kernel counts in clock ticks: with 100 ticks a second, utime 250 and stime 50 add up to 3
  // seconds.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The clock is read in here, so callers must call this before any check that should not count.
// 536870912 bytes in 0.5 s give 1073741824 bytes per second.
void SetRate(benchmark::State& state, Clock::time_point start, double bytes) {
  const std::chrono::duration<double> wall = Clock::now() - start;
  state.counters["bytes_per_second"] = bytes / wall.count();
}

// ---- Peers ----

struct Peers {
  Peers() : dir(testing::ScratchDir("bench-http")) {
    std::filesystem::create_directories(dir / "root");
    std::ofstream file(dir / "root" / "big.bin", std::ios::binary);
    std::vector<char> block(kSlice, 'x');
    for (int64_t i = 0; i < kTotal / kSlice; ++i) {
      // Gives neighbouring blocks different first bytes; the cast wraps, so block 256 starts with
      // the same byte as block 0.
      block[0] = static_cast<char>(i);
      file.write(block.data(), kSlice);
    }
    file.close();
    nginx = std::make_unique<testing::NginxPeer>(dir / "nginx", dir / "root");
    receiver = std::make_unique<testing::PythonPeer>(NETVANE_HTTP_PEER);
  }
  std::filesystem::path dir;
  std::unique_ptr<testing::NginxPeer> nginx;
  std::unique_ptr<testing::PythonPeer> receiver;
};

// Built on the first call and then shared. Benchmarks call this before they take their start time,
// so writing 512 MB and starting servers stays out of the rates.
Peers& SharedPeers() {
  static Peers peers;
  return peers;
}

// ---- In-process download ----

class Drain final : public NotifyReceiver {
 public:
  // Bytes may still be waiting when the completion arrives, so both notifications read until
  // ReadBody returns 0 or less, and only then is the completion released. The response ends the
  // loop in DownloadInProcess.
  void OnNotify(int code, int index) override {
    if (code == NotifyClientData || code == NotifyClientComplete) {
      for (int n; (n = table->ReadBody(index, buffer.data(), kSlice)) > 0;) received += n;
      if (code == NotifyClientComplete) table->ReleaseCompleteWait(index);
    } else if (code == NotifyClientWantsData) {
      table->ReleaseUploadWait(index);
    } else if (code == NotifyClientResponse) {
      done = true;
      table->MarkIdle(index);
    }
  }
  void OnTick() override { table->Pump(); }
  CHttpClientTable* table = nullptr;
  std::vector<char> buffer = std::vector<char>(kSlice);
  int64_t received = 0;
  bool done = false;
};

// Submits one GET and turns the main loop on this thread until Drain has seen the response. The
// rate uses the bytes really read, so a body cut short is caught.
void DownloadInProcess(benchmark::State& state) {
  Peers& peers = SharedPeers();
  for (auto _ : state) {
    MainLoop loop;
    Drain drain;
    EngineLink link;
    link.mainThread = &loop;
    auto* table = new CHttpClientTable(std::move(link));
    drain.table = table;
    table->SetNotifyHandle(loop.AddReceiver(drain));
    const auto start = Clock::now();
    table->Submit("127.0.0.1", peers.nginx->Port(),
                  BytesOf("GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1"), BytesOf(""), 0, 0);
    while (!drain.done) {
      loop.WaitForWork(std::chrono::milliseconds(100));
      loop.RunPending();
    }
    SetRate(state, start, static_cast<double>(drain.received));
    if (drain.received != kTotal) state.SkipWithError("short download");
    // Disposed of while loop and drain still exist, as the table holds a pointer to the one and a
    // handle to the other.
    table->Dispose();
  }
  state.counters["peak_mb"] = PeakMb(getpid());
  state.counters["goal"] = 0.9;
}

// The body is thrown away, so curl's exit status has to vouch for kTotal. Starting the process is
// part of the measured time.
void DownloadCurl(benchmark::State& state) {
  Peers& peers = SharedPeers();
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::string url = "http://127.0.0.1:" + std::to_string(peers.nginx->Port()) + "/big.bin";
    if (testing::RunProgram({"/usr/bin/curl", "-s", "-o", "/dev/null", url}) != 0) {
      state.SkipWithError("curl failed");
    }
    SetRate(state, start, static_cast<double>(kTotal));
  }
}

// ---- Through a netvane process ----

bool RegisterNetvane() {
  static const bool registered = testing::RegisterNetvane(NETVANE_PROGRAM);
  return registered;
}

// Asks the bus which process owns the name. On failure the result is 0, for which /proc has no
// entry, so PeakMb and CpuSeconds then give 0 too.
pid_t PidOf(sd_bus* bus, const std::string& name) {
  sd_bus_creds* creds = nullptr;
  pid_t pid = 0;
  if (sd_bus_get_name_creds(bus, name.c_str(), SD_BUS_CREDS_PID, &creds) >= 0) {
    sd_bus_creds_get_pid(creds, &pid);
    sd_bus_creds_unref(creds);
  }
  return pid;
}

struct BusRun {
  int64_t received = 0;
  bool done = false;
  double peakMb = 0;
  double engineCpuMs = 0;
  std::string body;
};

// One request through a fresh engine; `want` answers ClientJIT(id, 1), `connected` the
// InstStatus that reports the instance connected.
BusRun RunThroughEngine(const std::string& head, int port,
                        const std::function<void(LinkvaneClient&, int32_t)>& want,
                        const std::function<void(LinkvaneClient&, int32_t)>& connected = nullptr) {
  BusRun run;
  auto bus = BusConnection::OpenSession();
  LinkvaneClient client(bus);
  client.Create();
  const pid_t engine = PidOf(bus->Raw(), client.Object().busName);
  LinkvaneEvents events;
  events.InstStatus = [&](int32_t id, int32_t status) {
    if (status == StatusClientConnected && connected) connected(client, id);
  };
  events.ClientJIT = [&](int32_t id, int32_t mode) {
    // Mode 1 goes to the caller's function, or unanswered if there is none. Any other mode is
    // answered with one ReadData of up to 1 MB.
    if (mode == 1) {
      if (want) want(client, id);
      return;
    }
    const ReadDataResult got = client.ReadData(id, kSlice);
    if (got.retData.IsByteArray()) {
      run.received += static_cast<int64_t>(got.retData.AsBytes().size());
      // Whole chunks are appended until 200 bytes are reached: a first chunk of 8760 bytes is kept
      // in full and the next one is not.
      if (run.body.size() < 200) {
        run.body.append(got.retData.AsBytes().begin(), got.retData.AsBytes().end());
      }
    }
  };
  events.ClientResponse = [&](int32_t, const Variant&, int32_t, int32_t) { run.done = true; };
  client.SetEvents(std::move(events));
  client.ClientRequest("127.0.0.1", port, BytesOf(head), BytesOf(""), 0, 0);
  // Nothing is reported when the wait ends without a response; callers find out from the byte
  // count, the body or the file size.
  bus->RunUntil([&] { return run.done; }, 600'000'000);
  // Both figures are read before Release, since a /proc entry vanishes with its process.
  // CpuSeconds counts from the start of the process, which fits one request only because the
  // engine is new.
  run.peakMb = PeakMb(engine);
  run.engineCpuMs = CpuSeconds(engine) * 1000;
  client.Release();
  return run;
}

void DownloadBus(benchmark::State& state) {
  Peers& peers = SharedPeers();
  if (!RegisterNetvane()) return state.SkipWithError("cannot register netvane");
  for (auto _ : state) {
    const auto start = Clock::now();
    const BusRun run =
        RunThroughEngine("GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1", peers.nginx->Port(), nullptr);
    SetRate(state, start, static_cast<double>(run.received));
    state.counters["peak_mb"] = run.peakMb;
    state.counters["engine_cpu_ms"] = run.engineCpuMs;
    if (run.received != kTotal) state.SkipWithError("short download");
  }
  state.counters["goal"] = 0.8;
}

// Content-Length promises exactly 536870912 bytes, so the uploads that use this head have to
// deliver kTotal.
std::string UploadHead() {
  return "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kTotal);
}

// Each request for data is answered with one slice, and written adds up what WriteData returns.
// With full slices the 512th reaches kTotal and later requests get nothing.
void UploadBus(benchmark::State& state) {
  Peers& peers = SharedPeers();
  if (!RegisterNetvane()) return state.SkipWithError("cannot register netvane");
  const Variant slice(Bytes(kSlice, 'u'));
  for (auto _ : state) {
    int64_t written = 0;
    const auto start = Clock::now();
    const BusRun run =
        RunThroughEngine(UploadHead(), peers.receiver->Port(), [&](LinkvaneClient& c, int32_t id) {
          if (written < kTotal) written += c.WriteData(id, slice);
        });
    SetRate(state, start, static_cast<double>(written));
    state.counters["peak_mb"] = run.peakMb;
    state.counters["engine_cpu_ms"] = run.engineCpuMs;
    // The receiver's answer has to start with the number of bytes it got. The blank matters:
    // without it, 5368709120 would pass as well as 536870912.
    if (run.body.rfind(std::to_string(kTotal) + " ", 0) != 0) {
      state.SkipWithError(("receiver got: " + run.body).c_str());
    }
  }
  state.counters["goal"] = 0.8;
}

void DownloadFile(benchmark::State& state) {
  Peers& peers = SharedPeers();
  if (!RegisterNetvane()) return state.SkipWithError("cannot register netvane");
  const std::string path = (peers.dir / "received-netvane.bin").string();
  for (auto _ : state) {
    const auto start = Clock::now();
    // O_TRUNC empties a file left by an earlier run, so its old size can't satisfy the check
    // below.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const BusRun run =
        RunThroughEngine("GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1", peers.nginx->Port(), nullptr,
                         [fd](LinkvaneClient& c, int32_t id) { c.ReceiveBodyTo(id, fd); });
    ::close(fd);
    SetRate(state, start, static_cast<double>(kTotal));
    state.counters["peak_mb"] = run.peakMb;
    state.counters["engine_cpu_ms"] = run.engineCpuMs;
    std::error_code error;
    // With the error_code overload a missing file gives the largest uintmax_t instead of an
    // exception, which also counts as a short download.
    if (std::filesystem::file_size(path, error) != static_cast<uintmax_t>(kTotal))
      state.SkipWithError("short download");
  }
  state.counters["goal"] = 0.8;
}

void DownloadFileCurl(benchmark::State& state) {
  Peers& peers = SharedPeers();
  const std::string path = (peers.dir / "received-curl.bin").string();
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::string url = "http://127.0.0.1:" + std::to_string(peers.nginx->Port()) + "/big.bin";
    if (testing::RunProgram({"/usr/bin/curl", "-s", "-o", path, url}) != 0)
      state.SkipWithError("curl failed");
    SetRate(state, start, static_cast<double>(kTotal));
  }
}

// Sends the file that nginx serves, because its size is the kTotal that UploadHead announces. The
// engine gets the descriptor once the instance is connected.
void UploadFile(benchmark::State& state) {
  Peers& peers = SharedPeers();
  if (!RegisterNetvane()) return state.SkipWithError("cannot register netvane");
  const std::string path = (peers.dir / "root" / "big.bin").string();
  for (auto _ : state) {
    const auto start = Clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const BusRun run =
        RunThroughEngine(UploadHead(), peers.receiver->Port(), nullptr,
                         [fd](LinkvaneClient& c, int32_t id) { c.SendBodyFrom(id, fd); });
    ::close(fd);
    SetRate(state, start, static_cast<double>(kTotal));
    state.counters["peak_mb"] = run.peakMb;
    state.counters["engine_cpu_ms"] = run.engineCpuMs;
    if (run.body.rfind(std::to_string(kTotal) + " ", 0) != 0)
      state.SkipWithError(("receiver got: " + run.body).c_str());
  }
  state.counters["goal"] = 0.8;
}

// The empty Expect header stops curl from asking for a 100-continue first, which could add a wait
// before the body.
void UploadCurl(benchmark::State& state) {
  Peers& peers = SharedPeers();
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::string url =
        "http://127.0.0.1:" + std::to_string(peers.receiver->Port()) + "/upload";
    if (testing::RunProgram({"/usr/bin/curl", "-s", "-o", "/dev/null", "-H",
                             "Expect:", "--data-binary",
                             "@" + (peers.dir / "root" / "big.bin").string(), url}) != 0) {
      state.SkipWithError("curl failed");
    }
    SetRate(state, start, static_cast<double>(kTotal));
  }
}

// ---- The bare sd-bus service ----

int EchoPing(sd_bus_message* m, void*, sd_bus_error*) {
  int32_t v = 0;
  sd_bus_message_read(m, "i", &v);
  return sd_bus_reply_method_return(m, "i", v);
}

// Reads the array in place from the message without copying it, and answers with its length:
// 1048576 for one slice, well within int32.
int EchoTake(sd_bus_message* m, void*, sd_bus_error*) {
  const void* data = nullptr;
  size_t size = 0;
  sd_bus_message_read_array(m, 'y', &data, &size);
  return sd_bus_reply_method_return(m, "i", static_cast<int32_t>(size));
}

const sd_bus_vtable kEchoVtable[] = {
    SD_BUS_VTABLE_START(0), SD_BUS_METHOD("Ping", "i", "i", EchoPing, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Take", "ay", "i", EchoTake, SD_BUS_VTABLE_UNPRIVILEGED), SD_BUS_VTABLE_END};

// Runs the echo service in a forked child, so that calls cross the bus between two processes. The
// child sends its bus name through a pipe and the constructor waits for it; the name stays empty
// if the setup failed.
class EchoProcess {
 public:
  EchoProcess() {
    int report[2];
    if (pipe(report) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      close(report[0]);
      // Opened after the fork, because an sd-bus connection can't be carried over into a child.
      sd_bus* bus = nullptr;
      if (sd_bus_open_user(&bus) < 0 ||
          sd_bus_add_object_vtable(bus, nullptr, "/echo", "org.netvane.bench.Echo1", kEchoVtable,
                                   nullptr) < 0) {
        // Leaves without running the static destructors copied from the parent, which could
        // otherwise act on servers the parent still uses. The pipe closes with nothing written.
        _exit(1);
      }
      const char* name = nullptr;
      sd_bus_get_unique_name(bus, &name);
      (void)!write(report[1], name, strlen(name));
      close(report[1]);
      for (;;) {
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        sd_bus_wait(bus, UINT64_MAX);
      }
    }
    // The parent's own copy of the write end has to go first, or the read below would never see
    // end of file.
    close(report[1]);
    char buffer[256];
    ssize_t n = 0;
    size_t got = 0;
    while ((n = read(report[0], buffer + got, sizeof buffer - 1 - got)) > 0) got += n;
    close(report[0]);
    name_.assign(buffer, got);
  }
  ~EchoProcess() {
    // pid_ stays -1 if the pipe or the fork failed, and kill(-1) would signal every process the
    // user may reach. waitpid then reaps the child, so no zombie is left.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& Name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

EchoProcess& Echo() {
  static EchoProcess echo;
  return echo;
}

// 8760 bytes per two echo round trips: what a client pulling every receive can reach.
void DownloadBusBound(benchmark::State& state) {
  sd_bus* bus = nullptr;
  sd_bus_open_user(&bus);
  const std::string name = Echo().Name();
  constexpr int kRoundTrips = 20000;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
      sd_bus_message* reply = nullptr;
      if (sd_bus_call_method(bus, name.c_str(), "/echo", "org.netvane.bench.Echo1", "Ping", nullptr,
                             &reply, "i", i) < 0) {
        state.SkipWithError("echo failed");
      }
      sd_bus_message_unref(reply);
    }
    // 20000 round trips stand for 10000 receives of 8760 bytes, so the rate is worked out from
    // 87600000 bytes.
    SetRate(state, start, kRoundTrips / 2.0 * 8760);
  }
  sd_bus_flush_close_unref(bus);
}

void UploadBusBound(benchmark::State& state) {
  sd_bus* bus = nullptr;
  sd_bus_open_user(&bus);
  const std::string name = Echo().Name();
  std::vector<uint8_t> slice(kSlice, 'u');
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int64_t i = 0; i < kTotal / kSlice; ++i) {
      sd_bus_message* call = nullptr;
      sd_bus_message* reply = nullptr;
      // A message is sealed once sent, so each slice needs a new one. Appending copies the 1 MB,
      // inside the measured time.
      sd_bus_message_new_method_call(bus, &call, name.c_str(), "/echo", "org.netvane.bench.Echo1",
                                     "Take");
      sd_bus_message_append_array(call, 'y', slice.data(), slice.size());
      if (sd_bus_call(bus, call, 0, nullptr, &reply) < 0) state.SkipWithError("take failed");
      sd_bus_message_unref(call);
      sd_bus_message_unref(reply);
    }
    SetRate(state, start, static_cast<double>(kTotal));
  }
  sd_bus_flush_close_unref(bus);
}

// One pass already moves the full amount, so the library must not repeat it. Real time is used
// because other threads and processes do much of the work. Running first keeps the other
// benchmarks out of this one's peak_mb.
BENCHMARK(DownloadInProcess)->Name("download/netvane")->Iterations(1)->UseRealTime();
BENCHMARK(DownloadCurl)->Name("download/curl")->Iterations(1)->UseRealTime();
BENCHMARK(DownloadBus)->Name("download_bus/netvane")->Iterations(1)->UseRealTime();
BENCHMARK(DownloadBusBound)->Name("download_bus/sdbus_bound")->Iterations(1)->UseRealTime();
// The same function again under another name, so that it is measured next to the curl run it is
// paired with.
BENCHMARK(DownloadBus)->Name("download_bus_curl/netvane")->Iterations(1)->UseRealTime();
BENCHMARK(DownloadCurl)->Name("download_bus_curl/curl")->Iterations(1)->UseRealTime();
BENCHMARK(UploadBus)->Name("upload_bus/netvane")->Iterations(1)->UseRealTime();
BENCHMARK(UploadBusBound)->Name("upload_bus/sdbus_1mb")->Iterations(1)->UseRealTime();
BENCHMARK(UploadBus)->Name("upload_curl/netvane")->Iterations(1)->UseRealTime();
BENCHMARK(UploadCurl)->Name("upload_curl/curl")->Iterations(1)->UseRealTime();
BENCHMARK(DownloadFile)->Name("download_file/netvane")->Iterations(1)->UseRealTime();
BENCHMARK(DownloadFileCurl)->Name("download_file/curl")->Iterations(1)->UseRealTime();
BENCHMARK(UploadFile)->Name("upload_file/netvane")->Iterations(1)->UseRealTime();
BENCHMARK(UploadCurl)->Name("upload_file/curl")->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace netvane
// Defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
