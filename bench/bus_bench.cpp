// A method-call round trip through the session bus: an object exported with BusObject
// (Variant conversions, method table, std::function handler) against a bare sd-bus
// service doing the same work with a static vtable, both in one serving process, called
// the same way. The call is shaped like the engine's hottest one, ReadData(i, i) ->
// (v holding ay, i), with a 64-byte answer.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "bus/bus_object.h"

namespace netvane {
namespace {

constexpr char kInterface[] = "org.netvane.bench.Data1";
constexpr int32_t kReplyBytes = 64;

int BareReadData(sd_bus_message* m, void* /*userdata*/, sd_bus_error* /*error*/) {
  int32_t id = 0, max = 0;
  int r = sd_bus_message_read(m, "ii", &id, &max);
  if (r < 0) return r;
  std::vector<uint8_t> data(static_cast<size_t>(max), static_cast<uint8_t>(id));
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'v', "ay");
  if (r >= 0) r = sd_bus_message_append_array(reply, 'y', data.data(), data.size());
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_message_append(reply, "i", max);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

const sd_bus_vtable kBareVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_NAMES("ReadData", "ii", SD_BUS_PARAM(inInstID) SD_BUS_PARAM(inMaxBytes),
                             "vi", SD_BUS_PARAM(retData) SD_BUS_PARAM(retCount), BareReadData,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

BusInterface NetvaneInterface() {
  BusInterface iface{kInterface, {}};
  iface.methods.push_back({{"ReadData",
                            {{"inInstID", "i", BusDirection::In},
                             {"retData", "v", BusDirection::Out},
                             {"inMaxBytes", "i", BusDirection::In},
                             {"retCount", "i", BusDirection::Out}}},
                           [](BusCall& call) {
                             const int32_t id = call.In()[0].AsInt32();
                             const int32_t max = call.In()[1].AsInt32();
                             call.Out()[0] =
                                 Bytes(static_cast<size_t>(max), static_cast<uint8_t>(id));
                             call.Out()[1] = max;
                           }});
  return iface;
}

/// The serving process's side: one thread, one connection, both objects.
class Service {
 public:
  Service() : stop_(eventfd(0, EFD_CLOEXEC)) {
    std::promise<std::string> ready;
    auto name = ready.get_future();
    thread_ = std::thread([this, &ready] {
      auto connection = BusConnection::OpenSession();
      BusObject object({NetvaneInterface()});
      object.Export(connection, "/netvane");
      sd_bus_slot* bare = nullptr;
      sd_bus_add_object_vtable(connection->Raw(), &bare, "/sdbus", kInterface, kBareVtable,
                               nullptr);
      ready.set_value(connection->UniqueName());
      for (;;) {
        connection->ProcessPending();
        pollfd fds[2] = {{connection->Fd(), static_cast<short>(connection->Events()), 0},
                         {stop_, POLLIN, 0}};
        poll(fds, 2, connection->PollTimeoutMs());
        if (fds[1].revents) break;
      }
      sd_bus_slot_unref(bare);
    });
    name_ = name.get();
  }
  ~Service() {
    const uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    thread_.join();
    close(stop_);
  }
  const std::string& Name() const { return name_; }

 private:
  int stop_;
  std::string name_;
  std::thread thread_;
};

// One ReadData round trip to the object at `path`; false (and the error) on failure.
bool CallOnce(sd_bus* client, const std::string& service, const char* path,
              benchmark::State& state) {
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  if (sd_bus_call_method(client, service.c_str(), path, kInterface, "ReadData", &error, &reply,
                         "ii", int32_t{7}, kReplyBytes) < 0) {
    state.SkipWithError(error.message ? error.message : "call failed");
    sd_bus_error_free(&error);
    return false;
  }
  const void* data = nullptr;
  size_t size = 0;
  int32_t count = 0;
  sd_bus_message_enter_container(reply, 'v', "ay");
  sd_bus_message_read_array(reply, 'y', &data, &size);
  sd_bus_message_exit_container(reply);
  sd_bus_message_read(reply, "i", &count);
  benchmark::DoNotOptimize(count);
  sd_bus_message_unref(reply);
  if (size == static_cast<size_t>(kReplyBytes)) return true;
  state.SkipWithError("short reply");
  return false;
}

// Calls `path` and, in between, the other object, timing only the calls to `path`: both
// cases put the same mix of work on the bus daemon and the serving thread and differ
// only in which calls they time.
void RoundTrip(benchmark::State& state, const char* path, const char* other) {
  static Service service;
  sd_bus* client = nullptr;
  if (sd_bus_open_user(&client) < 0) {
    state.SkipWithError("no session bus");
    return;
  }
  std::vector<double> seconds;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!CallOnce(client, service.Name(), path, state)) break;
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!CallOnce(client, service.Name(), other, state)) break;
  }
  sd_bus_flush_close_unref(client);
  if (seconds.empty()) return;
  // Calls per second of wall time over the fastest 90% of calls: the client thread sleeps
  // through most of a round trip, so a rate over its CPU time would say little, and the
  // odd call stalled by another process's burst on the shared cores would otherwise
  // decide the figure.
  std::sort(seconds.begin(), seconds.end());
  const size_t kept = std::max<size_t>(1, seconds.size() * 9 / 10);
  double total = 0;
  for (size_t i = 0; i < kept; ++i) total += seconds[i];
  state.counters["items_per_second"] = static_cast<double>(kept) / total;
}

void NetvaneRoundTrip(benchmark::State& state) {
  RoundTrip(state, "/netvane", "/sdbus");
  state.counters["goal"] = 0.8;
}
void SdbusRoundTrip(benchmark::State& state) {
  RoundTrip(state, "/sdbus", "/netvane");
}

BENCHMARK(NetvaneRoundTrip)->Name("call_roundtrip/netvane");
BENCHMARK(SdbusRoundTrip)->Name("call_roundtrip/sdbus");

}  // namespace
}  // namespace netvane

BENCHMARK_MAIN();
