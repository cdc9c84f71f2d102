// The engine process on the session bus, seen from a client in another process:
//   version_roundtrip  Version() -> s, one call after the other;
//   events_1sink, events_3sinks  RaiseServerCallBack(i, i, v) answered after the engine
//                has called ServerCallBack on every advised sink of the client and had
//                its reply; counted in events delivered.
// The peer, "sdbus_echo", is a bare sd-bus service in a process of its own doing the
// same: it answers Version, and for Raise it calls the client's sinks one after the
// other, each awaited, then answers. Run inside scripts/testenv (bench/run does), where
// the bench registers the freshly built netvane for the private session bus.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/netvane_program.h"

namespace {

// Compares an engine reached over the session bus with a forked echo service by driving both
// through one Client class. A Client opens its own connection, exports three sink objects and
// stores the peer's bus name, path, interfaces and method names, so that most calls are the same
// code for either peer. Sinks must be advised before Raise, which then serves their events on the
// same connection while it waits for the answer. The echo child starts with the first Client that
// needs it and ends when its control pipe closes. Beside calls and events, 1 MB values are timed
// too.
constexpr char kLinkvane1[] = "org.netvane.Linkvane1";
constexpr char kEvents1[] = "org.netvane.LinkvaneEvents1";
constexpr char kEchoInterface[] = "org.netvane.bench.Echo1";
constexpr char kEchoPath[] = "/echo";
const char* const kSinkPaths[] = {"/bench/sink1", "/bench/sink2", "/bench/sink3"};

// ---- The bare sd-bus service, in a child process ----

struct EchoState {
  std::vector<std::string> sinks;  // paths at the one client that advised them
  std::string client;
};

// One Raise in progress, kept on the heap because it outlives the handler that started it. It owns
// a reference to the call, which CallNextSink drops together with the object once the sinks are
// used up.
struct RaiseCall {
  sd_bus_message* call;
  EchoState* state;
  // Index of the sink to call next; it moves on before the event is sent, so the reply handler
  // carries on with the following sink.
  size_t next = 0;
};

// Declared ahead because this function and OnSinkReply call each other.
int CallNextSink(RaiseCall* raise);

// The reply is not looked at, so a sink that answers with an error or times out still lets the
// chain go on.
int OnSinkReply(sd_bus_message* /*reply*/, void* userdata, sd_bus_error* /*error*/) {
  CallNextSink(static_cast<RaiseCall*>(userdata));
  return 1;
}

// Sends the event to one sink and returns; OnSinkReply comes back here for the next. With three
// sinks next goes 0, 1, 2, 3, and the fourth entry finds none left and answers the Raise. A sink
// whose event can't be sent is passed over by the loop. After the answer raise is deleted, so
// callers must not touch it again.
int CallNextSink(RaiseCall* raise) {
  sd_bus* bus = sd_bus_message_get_bus(raise->call);
  while (raise->next < raise->state->sinks.size()) {
    const std::string& path = raise->state->sinks[raise->next++];
    sd_bus_message* event = nullptr;
    int r = sd_bus_message_new_method_call(bus, &event, raise->state->client.c_str(), path.c_str(),
                                           kEvents1, "ServerCallBack");
    // Copying reads the call to its end, so each further sink needs the read position back at the
    // start.
    if (r >= 0) r = sd_bus_message_rewind(raise->call, 1);
    if (r >= 0) r = sd_bus_message_copy(event, raise->call, 1);  // the three values as sent
    if (r >= 0) r = sd_bus_call_async(bus, nullptr, event, OnSinkReply, raise, 0);
    // The bus holds its own reference to a queued message, so this drops only the local one; on
    // null it does nothing.
    sd_bus_message_unref(event);
    if (r >= 0) return 0;
  }
  sd_bus_reply_method_return(raise->call, "");
  sd_bus_message_unref(raise->call);
  delete raise;
  return 0;
}

// Client::Version checks that the text begins with '1', so a changed string must keep that first
// character.
int EchoVersion(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "s", "1.0.0");
}

int EchoAdvise(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* state = static_cast<EchoState*>(userdata);
  const char* path = nullptr;
  sd_bus_message_read(m, "o", &path);
  // Every benchmark run is a new client; the previous one's sinks have gone with it.
  if (state->client != sd_bus_message_get_sender(m)) state->sinks.clear();
  // Set after the comparison above: the other way round the names would always match and old sinks
  // would stay in the list.
  state->client = sd_bus_message_get_sender(m);
  // Copies the path, which points into the message. The answer is the new list length, so a
  // client's first sink gets 1 and its third gets 3.
  state->sinks.emplace_back(path);
  return sd_bus_reply_method_return(m, "u", static_cast<uint32_t>(state->sinks.size()));
}

int EchoRaise(sd_bus_message* m, void* userdata, sd_bus_error*) {
  // The extra reference keeps the call alive after this handler returns, since the answer goes out
  // only when the last sink has replied. Returning 1 tells sd-bus the call is taken care of.
  auto* raise = new RaiseCall{sd_bus_message_ref(m), static_cast<EchoState*>(userdata)};
  return CallNextSink(raise) < 0 ? -EIO : 1;
}

// Sends the value back: the bare service's cost of carrying a value both ways.
int EchoValue(sd_bus_message* m, void*, sd_bus_error*) {
  // Points into the message's own memory, so it is valid only while m lives; appending to the
  // reply copies the bytes. After a failed step the rest are skipped, and a negative result makes
  // sd-bus send an error reply.
  const void* data = nullptr;
  size_t size = 0;
  int r = sd_bus_message_enter_container(m, 'v', "ay");
  if (r >= 0) r = sd_bus_message_read_array(m, 'y', &data, &size);
  sd_bus_message* reply = nullptr;
  if (r >= 0) r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'v', "ay");
  if (r >= 0) r = sd_bus_message_append_array(reply, 'y', data, size);
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r < 0 ? r : 1;
}

// sd-bus keeps a pointer to the table, so it has static lifetime. The signatures must match what
// Client sends, such as "iiv" for Raise.
const sd_bus_vtable kEchoVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Version", "", "s", EchoVersion, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Echo", "v", "v", EchoValue, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Advise", "o", "u", EchoAdvise, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Raise", "iiv", "", EchoRaise, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// Serves until the parent closes `control`; writes its unique name to `report` first.
[[noreturn]] void RunEcho(int report, int control) {
  // Asks the kernel for a SIGTERM when the parent goes away, as a second way out beside the
  // control pipe.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  sd_bus* bus = nullptr;
  EchoState state;
  // The object is exported before the name is reported, so no call can come too early. On failure
  // _exit skips the exit handlers inherited from the parent, and the parent reads an empty name.
  if (sd_bus_open_user(&bus) < 0 ||
      sd_bus_add_object_vtable(bus, nullptr, kEchoPath, kEchoInterface, kEchoVtable, &state) < 0)
    _exit(1);
  const char* name = nullptr;
  sd_bus_get_unique_name(bus, &name);
  (void)!write(report, name, strlen(name));
  // Gives the parent the end of file that ends its read loop.
  close(report);
  for (;;) {
    // Handles everything pending before sleeping: messages already read into the bus queue would
    // not wake poll.
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    uint64_t usec = UINT64_MAX;
    sd_bus_get_timeout(bus, &usec);
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                     {control, POLLIN, 0}};
    // UINT64_MAX means no deadline, so poll sleeps until something arrives. With a deadline, as
    // while a sink's reply is awaited, it wakes at least every 100 ms and lets sd_bus_process
    // check the timeout.
    poll(fds, 2, usec == UINT64_MAX ? -1 : 100);
    // The parent closing its end shows up as a hang-up, so whatever event is set here means stop.
    if (fds[1].revents) _exit(0);
  }
}

// Owns the child: the constructor forks it and waits for its bus name, the destructor stops and
// reaps it. An empty name means it did not start.
class EchoProcess {
 public:
  EchoProcess() {
    int report[2], control[2];
    if (pipe(report) != 0 || pipe(control) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(report[0]);
      // If the child kept this write end, the control pipe would never hang up and the destructor
      // would wait forever.
      close(control[1]);
      RunEcho(report[1], control[0]);
    }
    // With this copy open, the read below would never see the end of the pipe.
    close(report[1]);
    close(control[0]);
    control_ = control[1];
    char buffer[256];
    ssize_t n = 0;
    // The name may arrive in pieces, so reading goes on until the child closes its end or 255
    // bytes are in.
    size_t got = 0;
    while ((n = read(report[0], buffer + got, sizeof buffer - 1 - got)) > 0) got += n;
    close(report[0]);
    name_.assign(buffer, got);
  }
  ~EchoProcess() {
    // Must come before waitpid, since closing the pipe is what makes the child leave.
    close(control_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  const std::string& Name() const { return name_; }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
  std::string name_;
};

// Forks on the first call only, so a run with just netvane cases starts no child.
EchoProcess& Echo() {
  static EchoProcess echo;
  return echo;
}

// ---- The client ----

int SinkEvent(sd_bus_message* m, void*, sd_bus_error*) {
  // Answers at once with nothing, so an event costs little more than its trip over the bus.
  return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kSinkVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("InstStatus", "ii", "", SinkEvent, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ServerCallBack", "iiv", "", SinkEvent, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ClientResponse", "ivii", "", SinkEvent, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ClientJIT", "ii", "", SinkEvent, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

/// One client connection with its sinks, and the object it talks to: a Linkvane engine
/// it created (which ends with the connection) or the echo service.
class Client {
 public:
  // Any failure leaves name_ empty, which Ready reports. All three sinks are exported here however
  // many are advised later, so they can answer from the first event on.
  explicit Client(bool netvane) {
    if (sd_bus_open_user(&bus_) < 0) return;
    for (const char* path : kSinkPaths)
      sd_bus_add_object_vtable(bus_, nullptr, path, kEvents1, kSinkVtable, nullptr);
    if (netvane) {
      // Registers once per process and remembers the result; after a failure later clients give up
      // at once.
      static const bool registered = netvane::testing::RegisterNetvane(NETVANE_PROGRAM);
      if (!registered) return;
      sd_bus_message* reply = nullptr;
      sd_bus_error error = SD_BUS_ERROR_NULL;
      if (sd_bus_call_method(bus_, "org.netvane.Linkvane", "/org/netvane/Linkvane",
                             "org.netvane.ClassFactory1", "CreateInstance", &error, &reply,
                             "") >= 0) {
        const char* name = nullptr;
        const char* path = nullptr;
        sd_bus_message_read(reply, "(so)", &name, &path);
        // The strings point into reply, so they are copied before it is released below.
        name_ = name;
        path_ = path;
      }
      sd_bus_error_free(&error);
      sd_bus_message_unref(reply);
      interface_ = kLinkvane1;
      raise_ = "RaiseServerCallBack";
      // The engine takes Advise on a different interface of the same object, while the echo
      // service has everything on one.
      advise_ = "org.netvane.ConnectionPoint1";
    } else {
      name_ = Echo().Name();
      path_ = kEchoPath;
      interface_ = advise_ = kEchoInterface;
      raise_ = "Raise";
    }
  }
  ~Client() { sd_bus_flush_close_unref(bus_); }

  bool Ready() const { return !name_.empty(); }

  bool Version() {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus_, name_.c_str(), path_.c_str(), interface_.c_str(),
                                     "Version", &error, &reply, "");
    const char* text = nullptr;
    // The tests run left to right, so text is looked at only after a successful read has set it.
    const bool ok = r >= 0 && sd_bus_message_read(reply, "s", &text) > 0 && text[0] == '1';
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return ok;
  }

  // sinks must not exceed the three entries of kSinkPaths. If one call fails, the sinks before it
  // stay advised.
  bool Advise(int sinks) {
    for (int i = 0; i < sinks; ++i) {
      sd_bus_error error = SD_BUS_ERROR_NULL;
      const int r = sd_bus_call_method(bus_, name_.c_str(), path_.c_str(), advise_.c_str(),
                                       "Advise", &error, nullptr, "o", kSinkPaths[i]);
      sd_bus_error_free(&error);
      if (r < 0) return false;
    }
    return true;
  }

  // One shared cookie of `value`'s bytes set and read back (netvane), or the value echoed
  // (the bare service): the same bytes cross the bus once each way.
  bool ValueRoundTrip(const std::vector<uint8_t>& value, const char* cookie = "bench") {
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The peer decides the shape: netvane needs two calls, with signatures "svi" and "si", the
    // echo service a single "v" call.
    const bool netvane = interface_ == kLinkvane1;
    int r =
        sd_bus_message_new_method_call(bus_, &call, name_.c_str(), path_.c_str(),
                                       interface_.c_str(), netvane ? "SetSharedCookie" : "Echo");
    if (r >= 0 && netvane) r = sd_bus_message_append(call, "s", cookie);
    if (r >= 0) r = sd_bus_message_open_container(call, 'v', "ay");
    if (r >= 0) r = sd_bus_message_append_array(call, 'y', value.data(), value.size());
    if (r >= 0) r = sd_bus_message_close_container(call);
    if (r >= 0 && netvane) r = sd_bus_message_append(call, "i", int32_t{0});
    if (r >= 0) r = sd_bus_call(bus_, call, 0, &error, &reply);
    sd_bus_message_unref(call);
    if (r >= 0 && netvane) {
      sd_bus_message_unref(reply);
      // Cleared so that the release at the end can't drop the first reply a second time if the
      // second call fails.
      reply = nullptr;
      r = sd_bus_call_method(bus_, name_.c_str(), path_.c_str(), interface_.c_str(),
                             "GetSharedCookie", &error, &reply, "si", cookie, int32_t{0});
    }
    const void* data = nullptr;
    size_t size = 0;
    if (r >= 0) r = sd_bus_message_enter_container(reply, 'v', "ay");
    if (r >= 0) r = sd_bus_message_read_array(reply, 'y', &data, &size);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    // Compares only the length; the bytes themselves are not checked.
    return r >= 0 && size == value.size();
  }

  /// The resident memory of the engine's process, in bytes (0 when unknown).
  int64_t EngineResidentBytes() {
    sd_bus_creds* creds = nullptr;
    pid_t pid = 0;
    // The bus daemon knows which process owns the name, which leads to its /proc entry.
    if (sd_bus_get_name_creds(bus_, name_.c_str(), SD_BUS_CREDS_PID, &creds) < 0) return 0;
    sd_bus_creds_get_pid(creds, &pid);
    sd_bus_creds_unref(creds);
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      // For "VmRSS: 5120 kB" the label's six characters are cut, stoll skips the blanks and stops
      // before "kB", and 5120 * 1024 gives 5242880 bytes.
      if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return 0;
  }

  // The engine calls the sinks before it answers: this connection serves them meanwhile.
  bool Raise(int32_t n) {
    // Lives on this stack frame and is filled in by the reply handler while the loop below runs.
    struct Outcome {
      bool done = false;
      bool ok = false;
      std::string error;
    } outcome;
    auto onReply = [](sd_bus_message* m, void* userdata, sd_bus_error*) {
      auto* o = static_cast<Outcome*>(userdata);
      o->done = true;
      o->ok = !sd_bus_message_is_method_error(m, nullptr);
      if (!o->ok) {
        const sd_bus_error* e = sd_bus_message_get_error(m);
        o->error = e != nullptr && e->message != nullptr ? e->message : "";
      }
      return 1;
    };
    // Sent asynchronously because a blocking sd_bus_call would leave the sink calls queued while
    // the peer waits for their replies. With n = 5 the arguments are 5, 2 and a variant holding
    // the integer 5.
    if (sd_bus_call_method_async(bus_, nullptr, name_.c_str(), path_.c_str(), interface_.c_str(),
                                 raise_.c_str(), onReply, &outcome, "iiv", n, int32_t{2}, "i",
                                 n) < 0)
      return false;
    while (!outcome.done) {
      int r = 0;
      while ((r = sd_bus_process(bus_, nullptr)) > 0 && !outcome.done) {
      }
      if (r < 0) return false;
      // Skipped once the answer is in, as there might be nothing more to wake it. The wait has no
      // limit of its own, but sd-bus still wakes for the call's timeout.
      if (!outcome.done) sd_bus_wait(bus_, UINT64_MAX);
    }
    // Overwritten by each finished Raise, so it is empty after a success; the early returns above
    // leave the older text.
    lastError_ = outcome.error;
    return outcome.ok;
  }

  const std::string& LastError() const { return lastError_; }

 private:
  sd_bus* bus_ = nullptr;
  std::string name_, path_, interface_, raise_, advise_;
  std::string lastError_;
};

// Rates over wall time: the client sleeps through most of a round trip.
void SetRate(benchmark::State& state, std::chrono::steady_clock::time_point start,
             int perIteration) {
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  // With three sinks, 1000 iterations in 0.5 s give 1000 * 3 / 0.5 = 6000 events per second.
  state.counters["items_per_second"] =
      static_cast<double>(state.iterations()) * perIteration / wall.count();
}

void VersionRoundTrip(benchmark::State& state, bool netvane) {
  Client client(netvane);
  if (!client.Ready()) {
    state.SkipWithError("no engine: is the session bus there and netvane built?");
    return;
  }
  // Taken after the client is set up, so creating the engine or forking the child is not counted.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!client.Version()) {
      state.SkipWithError("Version failed");
      return;
    }
  }
  SetRate(state, start, 1);
}

void Events(benchmark::State& state, bool netvane, int sinks) {
  Client client(netvane);
  if (!client.Ready() || !client.Advise(sinks)) {
    state.SkipWithError("no engine or no sinks");
    return;
  }
  int32_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!client.Raise(++n)) {
      state.SkipWithError(("RaiseServerCallBack failed: " + client.LastError()).c_str());
      return;
    }
  }
  SetRate(state, start, sinks);
}

void ValueRoundTrips(benchmark::State& state, bool netvane) {
  Client client(netvane);
  if (!client.Ready()) {
    state.SkipWithError("no engine");
    return;
  }
  std::vector<uint8_t> value(1 << 20);
  // Cut to a byte, i * 7 runs through all 256 values before it repeats, since 7 is odd.
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 7);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!client.ValueRoundTrip(value)) {
      state.SkipWithError("the value did not come back whole");
      return;
    }
  }
  // Read before the small cookies below are sent, so they don't lower the rate. Each iteration
  // counts the value once, though it crosses the bus both ways.
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  state.counters["bytes_per_second"] =
      static_cast<double>(state.iterations()) * static_cast<double>(value.size()) / wall.count();
  if (netvane) {
    // An engine holding 100 cookies of 1 KB each: its resident memory.
    const std::vector<uint8_t> small(1024, 0x42);
    for (int i = 0; i < 100; ++i)
      client.ValueRoundTrip(small, ("cookie" + std::to_string(i)).c_str());
    state.counters["report_engine_rss_MB_100_cookies"] =
        static_cast<double>(client.EngineResidentBytes()) / (1024.0 * 1024.0);
    state.counters["goal"] = 0.8;
  }
}
void NetvaneCookie(benchmark::State& state) {
  ValueRoundTrips(state, true);
}
void EchoCookie(benchmark::State& state) {
  ValueRoundTrips(state, false);
}

void NetvaneVersion(benchmark::State& state) {
  VersionRoundTrip(state, true);
  state.counters["goal"] = 0.8;
}
// Shares its name with the bus handler above; the parameter types tell the two apart.
void EchoVersion(benchmark::State& state) {
  VersionRoundTrip(state, false);
}
void NetvaneEvents1(benchmark::State& state) {
  Events(state, true, 1);
  state.counters["goal"] = 0.8;
}
void EchoEvents1(benchmark::State& state) {
  Events(state, false, 1);
}
void NetvaneEvents3(benchmark::State& state) {
  Events(state, true, 3);
  state.counters["goal"] = 0.8;
}
void EchoEvents3(benchmark::State& state) {
  Events(state, false, 3);
}

// The part before the slash names the work and the part after it the peer, so the cases form
// pairs.
BENCHMARK(NetvaneVersion)->Name("version_roundtrip/netvane");
BENCHMARK(EchoVersion)->Name("version_roundtrip/sdbus_echo");
BENCHMARK(NetvaneEvents1)->Name("events_1sink/netvane");
BENCHMARK(EchoEvents1)->Name("events_1sink/sdbus_echo");
BENCHMARK(NetvaneEvents3)->Name("events_3sinks/netvane");
BENCHMARK(EchoEvents3)->Name("events_3sinks/sdbus_echo");
// With a fixed count the library doesn't call the function repeatedly to find one, so the
// 100-cookie pass isn't repeated for that, and both peers move the same amount of data.
BENCHMARK(NetvaneCookie)->Name("shared_cookie_1MB/netvane")->Iterations(200);
BENCHMARK(EchoCookie)->Name("shared_cookie_1MB/sdbus_echo")->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
