// TLS, against peers measured in the same run, with certificates made at run time:
//   https_download_file/netvane  512 MB from nginx with TLS through the client table, the body
//                                decrypted on the connection's thread into a file handed
//                                over as ReceiveBodyTo hands it, against curl -o that file;
//   https_wrk_keepalive/netvane  wrk -t2 -c20 for 10 s over HTTPS with keep-alive against
//                                Servlet.cHttp, against nginx with TLS and one worker
//                                serving the same 1 KiB file;
//   idle_tls_100                 the resident memory of this process once its web server
//                                holds 100 idle TLS connections, handshakes done (rss_mb,
//                                and added_mb for the connections alone); the client is a
//                                Python process of its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "component/notify_codes.h"
#include "cookies/cookie_directory.h"
#include "http/http_client_table.h"
#include "loop/main_loop.h"
#include "net/socket_startup.h"
#include "server/web_server.h"
#include "tests/http/tls_peers.h"
#include "tests/support/bytes.h"
#include "tests/support/netvane_program.h"
#include "tls/tls_context.h"

namespace netvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::BytesOf;
constexpr int64_t kTotal = int64_t{512} << 20;

// Returns what the command prints to stdout, or an empty string if it can't be started. The exit
// status is dropped, so callers must judge by the text.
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

// Gives the current resident memory, not the peak, so two readings can be subtracted: "VmRSS:
// 51200 kB" gives 50.
double ResidentMb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

struct Site {
  Site() : dir(testing::ScratchDir("bench-https")) {
    testing::MakeTestCertificates(dir / "certs");
    fs::create_directories(dir / "root");
    std::ofstream(dir / "root" / "small.html") << std::string(1024, 'x');
    std::ofstream file(dir / "root" / "big.bin", std::ios::binary);
    std::string block(1 << 20, 'x');
    for (int64_t i = 0; i < kTotal / int64_t{1 << 20}; ++i) {
      block[0] = static_cast<char>(i);
      file << block;
    }
    file.close();
    nginx = std::make_unique<testing::NginxTlsPeer>(dir / "nginx", dir / "root", dir / "certs", 1,
                                                    false);
  }
  ~Site() {
    // Nginx has to be gone before the directory it serves from is deleted.
    nginx.reset();
    fs::remove_all(dir);
  }
  std::string Cert(const char* name) const { return (dir / "certs" / name).string(); }
  fs::path dir;
  std::unique_ptr<testing::NginxTlsPeer> nginx;
};

// TlsServer's constructor calls this, so the site is complete first and, statics being destroyed
// in reverse, its files outlast the server thread.
Site& TheSite() {
  static Site site;
  return site;
}

// ---- The client table, in this process ----

class Engine final : public NotifyReceiver {
 public:
  Engine() {
    EngineLink link;
    link.mainThread = &loop;
    table = new CHttpClientTable(std::move(link));
    table->SetNotifyHandle(loop.AddReceiver(*this));
    // SetTrust answers with an empty text on success; callers must check ok before they submit.
    ok = table->SetTrust(TheSite().Cert("ca.pem")).empty();
  }
  // Runs before the members go, so the loop the table points to still exists while it is disposed
  // of.
  ~Engine() override { table->Dispose(); }
  // Counts how the request ended and, when a file is set, attaches it as soon as the connection is
  // up. Data that comes through notifications is read and thrown away. A failed connection must be
  // counted too, or DownloadFile would wait out its full 300 seconds.
  void OnNotify(int code, int index) override {
    if (code == NotifyClientConnected && sinkFd >= 0) {
      table->AttachBody(index, sinkFd, true);
    } else if (code == NotifyClientConnectFailed) {
      ++failed;
      table->MarkIdle(index);
    } else if (code == NotifyClientData || code == NotifyClientComplete) {
      char buffer[65536];
      while (table->ReadBody(index, buffer, sizeof buffer) > 0) {
      }
      if (code == NotifyClientComplete) table->ReleaseCompleteWait(index);
    } else if (code == NotifyClientWantsData) {
      table->ReleaseUploadWait(index);
    } else if (code == NotifyClientResponse) {
      ++responses;
      table->MarkIdle(index);
    }
  }
  void OnTick() override { table->Pump(); }
  // Turns the loop on the calling thread until done holds. The condition is tested before the
  // clock, so work that finishes in the last turn still counts. The short waits let the limit be
  // noticed even when nothing arrives.
  bool RunUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > end) return false;
      loop.WaitForWork(std::chrono::milliseconds(20));
      loop.RunPending();
    }
    return true;
  }

  MainLoop loop;
  CHttpClientTable* table = nullptr;
  bool ok = false;
  int sinkFd = -1;
  int responses = 0;
  int failed = 0;
};

void DownloadFile(benchmark::State& state) {
  Site& site = TheSite();
  const std::string path = (site.dir / "received-netvane.bin").string();
  for (auto _ : state) {
    Engine engine;
    if (!engine.ok) return state.SkipWithError("SetTrust failed");
    engine.sinkFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const auto start = Clock::now();
    engine.table->Submit("localhost", site.nginx->Port(),
                         BytesOf("GET /big.bin HTTP/1.1\r\nHost: localhost"), BytesOf(""), 1, 0);
    const bool done = engine.RunUntil([&] { return engine.responses + engine.failed > 0; },
                                      std::chrono::seconds(300));
    const std::chrono::duration<double> wall = Clock::now() - start;
    ::close(engine.sinkFd);
    state.counters["bytes_per_second"] = static_cast<double>(kTotal) / wall.count();
    std::error_code error;
    // A missing file gives the largest uintmax_t instead of throwing, so it fails the comparison
    // too; O_TRUNC above rules out the size of an earlier run.
    if (!done || engine.failed > 0 || fs::file_size(path, error) != static_cast<uintmax_t>(kTotal))
      state.SkipWithError("short download");
  }
  state.counters["goal"] = 0.8;
}

void DownloadFileCurl(benchmark::State& state) {
  Site& site = TheSite();
  const std::string path = (site.dir / "received-curl.bin").string();
  for (auto _ : state) {
    const auto start = Clock::now();
    // curl checks the certificate against this host name and, through --cacert, against the test
    // authority, so neither can be left out.
    const std::string url = "https://localhost:" + std::to_string(site.nginx->Port()) + "/big.bin";
    if (testing::RunProgram(
            {"/usr/bin/curl", "-s", "--cacert", site.Cert("ca.pem"), "-o", path, url}) != 0)
      state.SkipWithError("curl failed");
    const std::chrono::duration<double> wall = Clock::now() - start;
    state.counters["bytes_per_second"] = static_cast<double>(kTotal) / wall.count();
  }
}

// ---- The web server over TLS, in this process ----

class TlsServer {
 public:
  // Describes a servlet class in a file, then starts a thread that owns the loop and the server,
  // and waits until Open has answered. The class file has to exist before Open is given its name.
  TlsServer() {
    StartSockets();
    Site& site = TheSite();
    const char* data = std::getenv("XDG_DATA_HOME");
    // An existing XDG_DATA_HOME is kept. Otherwise it is pointed at the site directory for the
    // whole process, so the class file lands in netvane/classes below it and is removed with the
    // site.
    if (data == nullptr) ::setenv("XDG_DATA_HOME", site.dir.c_str(), 1);
    const fs::path classes = fs::path(std::getenv("XDG_DATA_HOME")) / "netvane" / "classes";
    fs::create_directories(classes);
    std::ofstream(classes / "Bench.cHttps")
        << "kind=plugin\nlibrary=" << NETVANE_CHTTP_PLUGIN
        << "\nDocumentRoot=" << (site.dir / "root").string() << "\n";
    port_ = testing::FreePort();
    // The thread captures this by reference, which works because the constructor doesn't return
    // before get() has the value.
    std::promise<bool> ready;
    thread_ = std::thread([this, &ready, &site] {
      MainLoop loop;
      EngineLink link;
      link.mainThread = &loop;
      auto* server = new CWebServer(link);
      server_ = server;
      std::string error;
      server->UseTls(
          TlsServerContext::Make(site.Cert("server.pem"), site.Cert("server.key"), error));
      ready.set_value(server->Open(
          "Bench.cHttps", port_, NotifyHandle{},
          [](std::string_view, const VariantList&, VariantList&) { return false; }, &cache_));
      int ticks = 0;
      while (!stop_.load()) {
        loop.WaitForWork(std::chrono::milliseconds(100));
        loop.RunPending();
        // Runs on every 20th turn: with idle turns of up to 100 ms that is about every 2 seconds,
        // and more often under load.
        if (++ticks % 20 == 0) server->ActivatePending();
      }
      server->Dispose();
    });
    ok_ = ready.get_future().get();
  }
  ~TlsServer() {
    // The flag has to come first, because the thread looks at it once a turn and join would
    // otherwise never return.
    stop_ = true;
    thread_.join();
  }
  bool ok() const { return ok_; }
  int Port() const { return port_; }
  int ConnectionCount() { return server_ != nullptr ? server_->ConnectionCount() : 0; }

 private:
  CWebServer* server_ = nullptr;
  CookieDirectory cache_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool ok_ = false;
  int port_ = 0;
};

// Takes the rate from wrk's report: "Requests/sec:  12345.67" gives 12345.67. Without such a line,
// as when wrk isn't installed, the result is 0, which both callers report as an error.
double WrkRequestsPerSecond(int port) {
  const std::string out =
      Run("wrk -t2 -c20 -d10s https://127.0.0.1:" + std::to_string(port) + "/small.html 2>&1");
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) return 0;
  return std::stod(m[1]);
}

TlsServer& TheTlsServer();

void WrkNetvane(benchmark::State& state) {
  TlsServer& server = TheTlsServer();
  if (!server.ok()) return state.SkipWithError("server did not start");
  double rps = 0;
  for (auto _ : state) rps = WrkRequestsPerSecond(server.Port());
  if (rps <= 0) state.SkipWithError("wrk gave no rate");
  state.counters["items_per_second"] = rps;
  state.counters["goal"] = 0.7;
}

void WrkNginx(benchmark::State& state) {
  double rps = 0;
  for (auto _ : state) rps = WrkRequestsPerSecond(TheSite().nginx->Port());
  if (rps <= 0) state.SkipWithError("wrk gave no rate");
  state.counters["items_per_second"] = rps;
}

// ---- 100 idle TLS connections ----

// A process of its own holds `count` TLS connections to port, each with its handshake done
// and no request yet, until its stdin closes (Servlet.cHttp keeps a connection only 5 s
// after a response, and the 100 handshakes take longer than that).
constexpr char kHolder[] = R"(
import socket, ssl, sys
port, ca, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
context = ssl.create_default_context(cafile=ca)
held = []
for _ in range(count):
    s = context.wrap_socket(socket.create_connection(("127.0.0.1", port)),
                            server_hostname="localhost")
    held.append(s)
print("held", flush=True)
sys.stdin.read()
)";

TlsServer& TheTlsServer() {
  static TlsServer server;
  return server;
}

void IdleConnections(benchmark::State& state) {
  TlsServer& server = TheTlsServer();
  if (!server.ok()) return state.SkipWithError("server did not start");
  for (auto _ : state) {
    // Taken with the server already running, so the difference is meant for the connections and
    // not for starting the server.
    const double before = ResidentMb(::getpid());
    // The script sits between single quotes for the shell, so kHolder must not contain one. The
    // three words behind it become port, ca and count.
    const std::string command = "/usr/bin/python3 -c '" + std::string(kHolder) + "' " +
                                std::to_string(server.Port()) + " " + TheSite().Cert("ca.pem") +
                                " 100";
    // Opened for writing, so this end is the holder's stdin: it keeps its connections until pclose
    // closes the pipe.
    FILE* holder = ::popen(command.c_str(), "w");
    // The holder says "held" on its stdout, which is ours: wait for the connections instead.
    for (int i = 0; i < 300 && server.ConnectionCount() < 100; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The loop above gives up after 300 turns of 100 ms, 30 seconds. The extra half second lets
    // the memory settle before it is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double after = ResidentMb(::getpid());
    const int held = server.ConnectionCount();
    if (held < 100)
      state.SkipWithError(("only " + std::to_string(held) + " connections held").c_str());
    state.counters["rss_mb"] = after;
    state.counters["added_mb"] = after - before;
    state.counters["connections"] = server.ConnectionCount();
    ::pclose(holder);
  }
}

// One iteration is enough, as each pass is a whole download, a 10-second wrk run or one set of
// connections. Real time also covers what other processes and the server thread do.
BENCHMARK(DownloadFile)->Name("https_download_file/netvane")->Iterations(1)->UseRealTime();
BENCHMARK(DownloadFileCurl)->Name("https_download_file/curl")->Iterations(1)->UseRealTime();
BENCHMARK(WrkNetvane)->Name("https_wrk_keepalive/netvane")->Iterations(1)->UseRealTime();
BENCHMARK(WrkNginx)->Name("https_wrk_keepalive/nginx")->Iterations(1)->UseRealTime();
BENCHMARK(IdleConnections)->Name("idle_tls_100")->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace netvane
BENCHMARK_MAIN();
