// The web server with Servlet.cHttp against nginx (one worker) serving the same files:
// wrk -t2 -c20 for 10 s on a small file with keep-alive and with "Connection: close",
// and a 512 MB curl download; plus the memory of 1000 idle connections held.
//
// Netvane's side runs the server in this process with its own main thread (a MainLoop
// on a thread of its own) and the plugin loaded from its class file; the servlets' calls
// on their connections run on the connections' threads, as in the netvane process.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cookies/cookie_directory.h"
#include "loop/main_loop.h"
#include "net/socket_startup.h"
#include "server/web_server.h"

namespace netvane {
namespace {

namespace fs = std::filesystem;
// The second Netvane server listens on this port plus 2 (18183), so that number must stay free as
// well.
constexpr int kNetvanePort = 18181;
constexpr int kNginxPort = 18182;
constexpr int64_t kBigBytes = 512LL * 1024 * 1024;
// The exact size is 62,914,560 bytes, a multiple of 4096, so the block loop that writes the file
// ends on precisely this length.
constexpr int64_t kMidBytes = 60LL * 1024 * 1024;  // fits one shared region (64,000,000 bytes)

// Returns what the command wrote to standard output. The exit status is dropped and a failed popen
// gives an empty string, so callers judge success by whether the text parses.
std::string Run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The files both servers serve, made once.
struct Site {
  // The process id in the name keeps two benchmark runs at the same time out of each other's
  // files.
  fs::path dir;
  fs::path root;
  Site() {
    const char* tmp = std::getenv("NETVANE_TEST_TMP");
    dir = fs::path(tmp != nullptr ? tmp : "/tmp") /
          ("netvane_web_bench_" + std::to_string(::getpid()));
    root = dir / "www";
    fs::create_directories(root);
    std::ofstream(root / "small.html") << std::string(1024, 'x');
    // resize_file needs an existing file, so an empty one is made first. Growing it sets the
    // length without writing 512 MB; the contents read as zeros.
    std::ofstream(root / "big.bin").close();
    fs::resize_file(root / "big.bin", kBigBytes);
    std::ofstream mid(root / "mid.bin", std::ios::binary);
    // Each 4096-byte block is filled with the low byte of its block number: block 1 holds 0x01,
    // and block 256 is back at 0x00.
    for (int64_t i = 0; i < kMidBytes; i += 4096)
      mid << std::string(4096, static_cast<char>(i / 4096));
  }
  ~Site() { fs::remove_all(dir); }
};

// Both server classes call this in their constructors, so the site is complete before they are.
// Statics are destroyed in reverse order, which keeps the folder in place until the servers have
// stopped.
Site& TheSite() {
  static Site site;
  return site;
}

// The web server on a main thread of its own, serving with `progId`'s class file.
class NetvaneSide {
 public:
  // Writes the class file, starts the main thread and blocks until that thread reports whether the
  // port was opened. A caller therefore never sees a half-started server, but must check ok().
  explicit NetvaneSide(const char* progId = "Bench.cHttp", int port = kNetvanePort,
                       const char* sendFileMode = "direct") {
    StartSockets();
    const char* data = std::getenv("XDG_DATA_HOME");
    const fs::path classes =
        fs::path(data != nullptr ? data : TheSite().dir.c_str()) / "netvane" / "classes";
    fs::create_directories(classes);
    std::ofstream(classes / progId) << "kind=plugin\nlibrary=" << NETVANE_CHTTP_PLUGIN
                                    << "\nDocumentRoot=" << TheSite().root.string()
                                    << "\nSendFileMode=" << sendFileMode << "\n";
    // Set before the thread starts, as changing the environment while another thread reads it is a
    // race. A second NetvaneSide then finds the variable set and uses the same classes folder.
    if (data == nullptr) ::setenv("XDG_DATA_HOME", TheSite().dir.c_str(), 1);
    std::promise<bool> ready;
    // `ready` is captured by reference from the constructor's stack. That holds because the
    // constructor waits on its future before returning.
    thread_ = std::thread([this, &ready, progId, port] {
      MainLoop loop;
      loop_ = &loop;
      EngineLink link;
      link.mainThread = &loop;
      // Stored before the promise is set, so once the constructor has its result, other threads
      // can read server_ for ConnectionCount.
      server_ = new CWebServer(link);
      // Servlet.cHttp calls nothing but its connection's methods, which the server runs
      // itself: no other engine method is offered.
      const bool open = server_->Open(
          progId, port, NotifyHandle{},
          [](std::string_view, const VariantList&, VariantList&) { return false; }, &cache_);
      ready.set_value(open);
      int ticks = 0;
      // Runs even when Open failed; the thread then just idles until the destructor sets the flag.
      // The 100 ms wait limit is what lets it notice the flag without being woken.
      while (!stop_.load()) {
        loop.WaitForWork(std::chrono::milliseconds(100));
        loop.RunPending();
        // This counts rounds, not time: if each wait lasts its full 100 ms, the call comes about
        // every 2 seconds, and sooner when work cuts the waits short.
        if (++ticks % 20 == 0) server_->ActivatePending();
      }
      // Disposed on the thread that created it and while `loop`, a local of this thread that the
      // server's link points to, still exists.
      server_->Dispose();
    });
    ok_ = ready.get_future().get();
  }
  ~NetvaneSide() {
    // The flag must be set before the join, or the loop would never end. Joining here also means
    // the thread is finished before cache_, which it uses by address, is destroyed.
    stop_ = true;
    thread_.join();
  }
  bool ok() const { return ok_; }
  int ConnectionCount() { return server_->ConnectionCount(); }

 private:
  CookieDirectory cache_;  // the engine's shared file cache, for mode 2
  // Started in the constructor body rather than in an initialiser, because stop_ and the other
  // members below are initialised after this one.
  std::thread thread_;
  MainLoop* loop_ = nullptr;
  CWebServer* server_ = nullptr;
  std::atomic<bool> stop_{false};
  bool ok_ = false;
};

// Started on first use and kept until exit, so the benchmarks that use it share one server, and a
// filtered run that needs none starts none.
NetvaneSide& Netvane() {
  static NetvaneSide side;
  return side;
}

// The same server whose servlet sends files through the shared cache (mode 2).
NetvaneSide& NetvaneShared() {
  // The class name differs from the default one so that this class file does not overwrite the
  // direct-mode file.
  static NetvaneSide side("Bench.cHttpShared", kNetvanePort + 2, "shared");
  return side;
}

class NginxSide {
 public:
  NginxSide() {
    const fs::path conf = TheSite().dir / "nginx.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // nginx starts. Under root, the workers stay root so they can read the site folder. The high
    // keepalive_requests keeps nginx from closing connections mid-run: 20 connections allow
    // 2,000,000 requests.
    std::ofstream(conf) << "worker_processes 1;\n"
                        << (::geteuid() == 0 ? "user root;\n" : "") << "pid "
                        << (TheSite().dir / "nginx.pid").string() << ";\n"
                        << "error_log " << (TheSite().dir / "nginx.err").string() << ";\n"
                        << "events { worker_connections 2048; }\n"
                        << "http { access_log off; sendfile on; keepalive_requests 100000;\n"
                        << "  client_body_temp_path " << TheSite().dir.string() << ";\n"
                        << "  server { listen 127.0.0.1:" << kNginxPort << "; root "
                        << TheSite().root.string() << "; } }\n";
    pid_ = ::fork();
    // "daemon off" keeps nginx in this child, so pid_ names its master process. If exec fails,
    // _exit skips the static destructors, which would otherwise delete the site folder the parent
    // is using.
    if (pid_ == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-p", TheSite().dir.c_str(), "-c", conf.c_str(), "-g",
              "daemon off;", nullptr);
      ::_exit(127);
    }
    // Polls until the small file is served, for 200 tries with 20 ms pauses, about 4 seconds plus
    // curl's own time. It then goes on regardless; a dead nginx shows up later as a missing rate.
    for (int i = 0; i < 200 && Run("curl -s -o /dev/null -w %{http_code} http://127.0.0.1:" +
                                   std::to_string(kNginxPort) + "/small.html") != "200";
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~NginxSide() {
    ::kill(pid_, SIGQUIT);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

NginxSide& Nginx() {
  static NginxSide side;
  return side;
}

double WrkRequestsPerSecond(int port, bool close) {
  const std::string out =
      Run("wrk -t2 -c20 -d10s " + std::string(close ? "-H 'Connection: close' " : "") +
          "http://127.0.0.1:" + std::to_string(port) + "/small.html 2>&1");
  std::smatch m;
  // For "Requests/sec:  51234.56" the group holds 51234.56. Without such a line the result is 0,
  // which the caller reports as an error.
  if (!std::regex_search(out, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) return 0;
  return std::stod(m[1]);
}

void Wrk(benchmark::State& state, bool netvane, bool close) {
  // The comma expression calls Nginx() only to start it and then yields false, so this check can
  // fail for Netvane alone.
  if (netvane ? !Netvane().ok() : (Nginx(), false)) {
    state.SkipWithError("server did not start");
    return;
  }
  double rps = 0;
  for (auto _ : state) rps = WrkRequestsPerSecond(netvane ? kNetvanePort : kNginxPort, close);
  if (rps <= 0) state.SkipWithError("wrk gave no rate");
  // A plain value, not a rate counter: wrk has already divided by the time.
  state.counters["items_per_second"] = rps;
}

void Download(benchmark::State& state, bool netvane) {
  if (netvane ? !Netvane().ok() : (Nginx(), false)) {
    state.SkipWithError("server did not start");
    return;
  }
  const std::string command =
      "curl -s -o /dev/null -w '%{size_download} %{speed_download}' http://127.0.0.1:" +
      std::to_string(netvane ? kNetvanePort : kNginxPort) + "/big.bin";
  // The file is made sparse: the first read of it fills the page cache, which whichever
  // server goes first would pay for alone. Both are timed on a file already read.
  Run(command);
  double speed = 0;
  for (auto _ : state) {
    const std::string out = Run(command);
    long long size = 0;
    if (std::sscanf(out.c_str(), "%lld %lf", &size, &speed) != 2 || size != kBigBytes) speed = 0;
  }
  if (speed <= 0) state.SkipWithError("download incomplete");
  state.counters["bytes_per_second"] = speed;
}

// The 60 MB file through Servlet.cHttp with curl: mode 2 with the cache warm (one
// download fills it first) against mode 1, each the best of three.
void SendFileMode(benchmark::State& state, bool shared) {
  NetvaneSide& side = shared ? NetvaneShared() : Netvane();
  if (!side.ok()) {
    state.SkipWithError("server did not start");
    return;
  }
  // Must match the port given in NetvaneShared().
  const int port = shared ? kNetvanePort + 2 : kNetvanePort;
  const std::string command =
      "curl -s -o /dev/null -w '%{size_download} %{speed_download}' "
      "http://127.0.0.1:" +
      std::to_string(port) + "/mid.bin";
  Run(command);  // warms the cache (and the page cache for mode 1)
  double best = 0;
  for (auto _ : state) {
    // A failed or short download is passed over, so the run is an error only if all three fail.
    for (int i = 0; i < 3; ++i) {
      long long size = 0;
      double speed = 0;
      if (std::sscanf(Run(command).c_str(), "%lld %lf", &size, &speed) == 2 && size == kMidBytes)
        best = std::max(best, speed);
    }
  }
  if (best <= 0) state.SkipWithError("download incomplete");
  state.counters["bytes_per_second"] = best;
  if (shared) state.counters["goal"] = 1.0;
}
void SharedSendFile(benchmark::State& s) {
  SendFileMode(s, true);
}
void DirectSendFile(benchmark::State& s) {
  SendFileMode(s, false);
}

// From "VmRSS:   51200 kB", substr(6) drops the label, and stol skips the blanks and stops at the
// unit, giving 51200. The result is 0 if the line is not found.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// 1000 idle connections held by the server: the process's resident memory with them.
void IdleConnections(benchmark::State& state) {
  if (!Netvane().ok()) {
    state.SkipWithError("server did not start");
    return;
  }
  std::vector<int> fds;
  for (auto _ : state) {
    // Connections are opened one by one, and the server's count has to catch up before the next:
    // after the fifth, it must have reached 5.
    for (int i = 0; i < 1000; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kNetvanePort);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) fds.push_back(fd);
      while (Netvane().ConnectionCount() < i + 1 && Netvane().ConnectionCount() < 1000)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  // Both figures are read while the sockets are still open; closing them first would measure an
  // idle server.
  state.counters["connections"] = Netvane().ConnectionCount();
  // The server lives in this process, so the figure covers it together with the benchmark's own
  // memory. 51200 KiB is shown as 50.
  state.counters["rss_MB"] = ResidentKiB(::getpid()) / 1024.0;
  state.counters["goal_rss_MB"] = 150;
  for (int fd : fds) ::close(fd);
}

void NetvaneKeepAlive(benchmark::State& s) {
  Wrk(s, true, false);
  // Only recorded beside the result; nothing here compares the two.
  s.counters["goal"] = 1.0;
}
void NginxKeepAlive(benchmark::State& s) {
  Wrk(s, false, false);
}
void NetvaneClose(benchmark::State& s) {
  Wrk(s, true, true);
  s.counters["goal"] = 0.8;
}
void NginxClose(benchmark::State& s) {
  Wrk(s, false, true);
}
void NetvaneDownload(benchmark::State& s) {
  Download(s, true);
  s.counters["goal"] = 0.8;
}
void NginxDownload(benchmark::State& s) {
  Download(s, false);
}

// One iteration is enough, as wrk itself runs for 10 seconds. Real time is used because the work
// happens in child processes and other threads, which the calling thread's CPU time would miss.
BENCHMARK(NetvaneKeepAlive)->Name("wrk_keepalive_small/netvane")->Iterations(1)->UseRealTime();
BENCHMARK(NginxKeepAlive)->Name("wrk_keepalive_small/nginx")->Iterations(1)->UseRealTime();
BENCHMARK(NetvaneClose)->Name("wrk_close_small/netvane")->Iterations(1)->UseRealTime();
BENCHMARK(NginxClose)->Name("wrk_close_small/nginx")->Iterations(1)->UseRealTime();
BENCHMARK(NetvaneDownload)->Name("curl_download_512MB/netvane")->Iterations(1)->UseRealTime();
BENCHMARK(NginxDownload)->Name("curl_download_512MB/nginx")->Iterations(1)->UseRealTime();
// Both variants of this pair are served by Netvane; they differ in SendFileMode only, and nginx
// takes no part.
BENCHMARK(SharedSendFile)->Name("sendfile_60MB_shared/netvane")->Iterations(1)->UseRealTime();
BENCHMARK(DirectSendFile)->Name("sendfile_60MB_shared/direct")->Iterations(1)->UseRealTime();
// Registered last, so in a full run its memory figure includes whatever the earlier benchmarks
// left resident.
BENCHMARK(IdleConnections)->Name("idle_connections_1000")->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace netvane

BENCHMARK_MAIN();
