// The mail object against Python's smtplib, both sending to aiosmtpd on loopback:
//   jobs_500x10k  500 jobs of a 10 KB body to one server (one connection, reused), timed
//                 from the first MAIL FROM on the wire to the last MailStatus; the first
//                 dispatch tick's own wait is not counted;
//   attach_50mb   one message with a 50 MB attachment, timed the same way.
// The peer "smtplib" sends the same messages over one connection, timed from its first
// MAIL FROM to the last accepted message. Run inside scripts/testenv (bench/run does).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "loop/main_loop.h"
#include "mail/com_smtp.h"

// Each timed iteration starts a fresh SMTP peer, delivers the whole batch to it and hands one
// duration in seconds to the benchmark library. On the netvane side the sending object reports
// into a shared counter while the calling thread drives the loop, and the duration is the last
// status time minus the time the peer wrote to its inbox folder. On the smtplib side a child
// process does the sending and prints its own duration. A result of zero or less means failure and
// ends that case.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Owns one server process and its inbox folder. The constructor returns only once the server has
// reported its port, so a sender can connect straight away.
class Aiosmtpd {
 public:
  explicit Aiosmtpd(const fs::path& inbox) : inbox_(inbox) {
    fs::create_directories(inbox_);
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    std::vector<std::string> args{"/usr/bin/python3", NETVANE_SMTP_PEER, "aiosmtpd", "0",
                                  inbox_.string()};
    // The pointers refer to the strings in args, so args must stay unchanged until the spawn has
    // returned.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // This process has already closed its copy of the write end, so a server that dies early gives
    // end of file here and an abort, not an endless wait.
    FILE* ready = ::fdopen(out[0], "r");
    if (std::fscanf(ready, "ready %d", &port_) != 1) std::abort();
    std::fclose(ready);
  }
  ~Aiosmtpd() {
    ::close(stdin_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    fs::remove_all(inbox_);
  }
  int Port() const { return port_; }
  // CLOCK_MONOTONIC seconds of the first MAIL FROM, as the peer recorded them.
  double FirstMail() const {
    // The file lies in the inbox, so it must be read before the destructor removes the folder.
    std::ifstream in(inbox_ / "first_mail");
    double seconds = 0;
    in >> seconds;
    return seconds;
  }

 private:
  fs::path inbox_;
  pid_t pid_ = 0;
  int stdin_ = -1;
  int port_ = 0;
};

// The peer's timestamp comes from the same system-wide clock, which is what lets RunNetvane
// subtract one process's time from the other's.
double MonotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class Counter final : public netvane::MailEventDelivery {
 public:
  void MailStatus(int32_t, int32_t status) override {
    ++count;
    failed += status != 0;
    // Overwritten at each status, so it ends as the time of the final one.
    last = MonotonicSeconds();
  }
  int count = 0;
  int failed = 0;
  double last = 0;
};

// The process id keeps simultaneous runs apart.
fs::path Scratch(const char* name) {
  return fs::temp_directory_path() / ("netvane-bench-" + std::to_string(::getpid()) + name);
}

double RunNetvane(int jobs, int bodyBytes, const std::string& attachment) {
  Aiosmtpd peer(Scratch("-inbox"));
  netvane::MainLoop loop;
  Counter counter;
  {
    netvane::CComSMTP mail(netvane::ComSmtpSetup{&loop, nullptr, &counter, {}});
    const std::string server = "127.0.0.1:" + std::to_string(peer.Port());
    // Lines of 70 letters, as smtplib's peer sends them.
    std::string body;
    // Each line is 72 bytes with its CRLF: 10240 / 71 gives 144 lines, or 10368 bytes, and 100 /
    // 71 gives one line.
    for (int i = 0; i < bodyBytes / 71; ++i) body += std::string(70, 'x') + "\r\n";
    for (int i = 0; i < jobs; ++i)
      mail.SendMail(i, server, "ann@example.com", "bob@example.com", "", "bench", body, attachment);
    // The deadline ends the wait if a status never arrives; the count check below then turns the
    // run into a failure.
    const auto end = std::chrono::steady_clock::now() + 600s;
    while (counter.count < jobs && std::chrono::steady_clock::now() < end) {
      loop.WaitForWork(100ms);
      loop.RunPending();
    }
  }
  if (counter.failed != 0 || counter.count < jobs) return -1;
  return counter.last - peer.FirstMail();
}

double RunSmtplib(int jobs, int bodyBytes, const std::string& attachment) {
  Aiosmtpd peer(Scratch("-inbox-py"));
  std::string command = std::string("/usr/bin/python3 ") + NETVANE_SMTPLIB_PEER + " " +
                        std::to_string(peer.Port()) + " " + std::to_string(jobs) + " " +
                        std::to_string(bodyBytes) + (attachment.empty() ? "" : " " + attachment);
  FILE* pipe = ::popen(command.c_str(), "r");
  double seconds = -1;
  if (std::fscanf(pipe, "%lf", &seconds) != 1) seconds = -1;
  ::pclose(pipe);
  return seconds;
}

// The static local writes the file on the first call only; later calls reuse it. Callers build it
// as an argument, before any peer starts, so writing it is not timed.
std::string BigFile() {
  static const fs::path path = [] {
    const fs::path p = Scratch("-50mb.bin");
    std::ofstream out(p, std::ios::binary);
    std::string block(1 << 20, '\0');
    unsigned seed = 1;
    for (int mb = 0; mb < 50; ++mb) {
      // The fixed seed gives the same bytes in every run, and unsigned overflow simply wraps. The
      // first step gives 1103527590, whose bits 16 to 23 are 198.
      for (char& c : block) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return p;
  }();
  return path.string();
}

template <class Run>
void Timed(benchmark::State& state, Run run, int jobs, double goal) {
  for (auto _ : state) {
    const double seconds = run();
    if (seconds <= 0) {
      state.SkipWithError("delivery failed");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["messages/s"] = benchmark::Counter(jobs, benchmark::Counter::kIsRate);
  // A goal of 0 means none is reported, as for the smtplib cases.
  if (goal > 0) state.counters["goal"] = goal;
}

void Jobs500Netvane(benchmark::State& state) {
  Timed(
      state, [] { return RunNetvane(500, 10 * 1024, ""); }, 500, 0.8);
}
void Jobs500Smtplib(benchmark::State& state) {
  Timed(
      state, [] { return RunSmtplib(500, 10 * 1024, ""); }, 500, 0);
}
void Attach50Netvane(benchmark::State& state) {
  Timed(
      state, [] { return RunNetvane(1, 100, BigFile()); }, 1, 0.5);
}
void Attach50Smtplib(benchmark::State& state) {
  Timed(
      state, [] { return RunSmtplib(1, 100, BigFile()); }, 1, 0);
}

// Manual time makes the library use the seconds from Timed, leaving out the start and stop of the
// server.
BENCHMARK(Jobs500Netvane)
    ->Name("jobs_500x10k/netvane")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Jobs500Smtplib)
    ->Name("jobs_500x10k/smtplib")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Attach50Netvane)
    ->Name("attach_50mb/netvane")
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Attach50Smtplib)
    ->Name("attach_50mb/smtplib")
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
