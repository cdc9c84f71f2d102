// The sample programs' start-up: from starting the program to its first engine reply (the
// engine object created and the window's load handler run; the program prints "ready"
// when NETVANE_SAMPLE_PROBE is set), against a bare Qt Widgets window opening, started
// alternately in the same run. Samples that make no engine at load are started the way
// that does: webdemo with AUTOSTART; modemdemo, whose engine is made at the first click,
// has no start-up reply and is left out. extra_ms is the sample's median time over the bare
// window's; the goal is at most 300 ms more.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/netvane_program.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds from spawning the program to its "ready" line; -1 when it never says so.
double StartupMs(const std::vector<std::string>& command) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  double ms = -1;
  if (spawned == 0) {
    // A program that never says ready (it failed, or makes no engine at start) is ended.
    pollfd ready = {out[0], POLLIN, 0};
    FILE* from = ::fdopen(out[0], "r");
    char line[64] = {};
    if (::poll(&ready, 1, 20'000) == 1 && std::fgets(line, sizeof line, from) != nullptr &&
        std::string(line) == "ready\n") {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    } else {
      ::kill(pid, SIGKILL);
    }
    std::fclose(from);
    int status = 0;
    ::waitpid(pid, &status, 0);
  } else {
    ::close(out[0]);
  }
  return ms;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

constexpr int kRounds = 7;

void Startup(benchmark::State& state, std::vector<std::string> command, bool bare) {
  ::setenv("NETVANE_SAMPLE_PROBE", "1", 1);
  for (auto _ : state) {
    std::vector<double> sample, window;
    for (int i = 0; i < kRounds; ++i) {
      window.push_back(StartupMs({NETVANE_BARE_WINDOW}));
      sample.push_back(StartupMs(command));
    }
    const double ours = Median(bare ? window : sample);
    if (ours < 0 || Median(window) < 0) {
      state.SkipWithError("the program did not report ready");
      return;
    }
    state.SetIterationTime(ours / 1000);
    if (!bare) state.counters["extra_ms"] = Median(sample) - Median(window);
  }
}

void Register() {
  const std::string programs = NETVANE_SAMPLE_PROGRAMS;  // name=path,name=path...
  for (size_t at = 0; at < programs.size();) {
    size_t end = programs.find(',', at);
    if (end == std::string::npos) end = programs.size();
    const std::string entry = programs.substr(at, end - at);
    at = end + 1;
    const size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = entry.substr(0, equals);
    std::vector<std::string> command{entry.substr(equals + 1)};
    if (name == "modemdemo") continue;  // its engine is made at the first click, not at start
    if (name == "webdemo") command.push_back("AUTOSTART");
    for (bool bare : {false, true}) {
      benchmark::RegisterBenchmark(
          ("startup_" + name + (bare ? "/bare_window" : "/netvane")).c_str(),
          [command, bare](benchmark::State& s) { Startup(s, command, bare); })
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Engines are activated through the bus: netvane registered once for this run.
  if (!netvane::testing::RegisterNetvane(NETVANE_PROGRAM)) return 1;
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
