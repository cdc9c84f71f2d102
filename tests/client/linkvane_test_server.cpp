// A stand-in engine process for the client library's tests, built on the binding the
// engine uses: a class factory, engine objects answering only their creator, event
// sinks, the direct callback, and objects that end with Release or when their creator
// leaves the bus.
//
//   linkvane_test_server BUS_NAME
// Prints "ready" once it owns BUS_NAME; ends when its standard input closes.
//
// Every engine method records its member and in values (read back with the test
// interface's LastCall) and answers out values made from the out arguments' names and
// positions: s -> the name, i -> 100 + position among the outs, v -> the name's bytes,
// (so) -> /pool/1 in this process. Besides:
//   RaiseServerCallBack fires ServerCallBack to the sinks, then answers;
//   ClientRequest answers 3, then fires InstStatus(1, 202), ClientJIT(1, 0) and
//   ClientResponse(1, inHeader, 5, 200), one event after the other.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "bus/bus_object.h"
#include "bus/event_fanout.h"
#include "interfaces/interfaces.h"

namespace netvane {
namespace {

constexpr char kProbeInterface[] = "org.netvane.test.Probe1";

class Server;

class EngineObject {
 public:
  EngineObject(Server& server, std::string path, std::string creator);

  const std::string& Path() const { return path_; }

 private:
  VariantList StandardOuts(const BusMethodSpec& method) const;
  void Fire(const std::string& event, VariantList args, std::function<void()> done);
  void FireInOrder(std::shared_ptr<std::deque<std::pair<std::string, VariantList>>> events);

  Server& server_;
  std::string path_;
  std::string creator_;
  std::unique_ptr<BusObject> object_;
  PeerWatch creatorWatch_;
  std::map<uint32_t, EventSink> sinks_;
  uint32_t nextCookie_ = 1;
  std::optional<EventSink> direct_;
  std::string lastMember_;
  VariantList lastIn_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // expires with the object
};

class Server {
 public:
  explicit Server(std::shared_ptr<BusConnection> connection) : connection_(std::move(connection)) {
    factory_ = std::make_unique<BusObject>(std::vector<BusInterface>{BindInterface(
        interfaces::ClassFactory1(),
        {{"CreateInstance", [this](BusCall& call) {
            const std::string path = "/org/netvane/Linkvane/" + std::to_string(next_++);
            objects_[path] = std::make_unique<EngineObject>(*this, path, call.Sender());
            call.Out()[0] = ObjectRef{connection_->UniqueName(), path, nullptr};
          }}})});
    factory_->Export(connection_, interfaces::kLinkvaneFactoryPath);
  }

  const std::shared_ptr<BusConnection>& Connection() const { return connection_; }
  void End(std::string path) { objects_.erase(path); }  // a copy: the object may own `path`

 private:
  std::shared_ptr<BusConnection> connection_;
  std::unique_ptr<BusObject> factory_;
  std::map<std::string, std::unique_ptr<EngineObject>> objects_;
  int next_ = 1;
};

EngineObject::EngineObject(Server& server, std::string path, std::string creator)
    : server_(server), path_(std::move(path)), creator_(std::move(creator)) {
  std::map<std::string, BusMethod::Handler> engine;
  for (const BusMethodSpec& m : interfaces::Linkvane1().methods) {
    engine[m.name] = [this](BusCall& call) {
      lastMember_ = call.Method().name;
      lastIn_ = call.In();
      call.SetOut(StandardOuts(call.Method()));
    };
  }
  engine["SetDirectCallBack"] = [this](BusCall& call) {
    lastMember_ = call.Method().name;
    lastIn_ = call.In();
    const ObjectRef ref = call.In()[0].AsObject();
    direct_.reset();
    if (!ref.IsNone()) direct_ = EventSink{call.Connection(), ref};
  };
  engine["RaiseServerCallBack"] = [this](BusCall& call) {
    lastMember_ = call.Method().name;
    lastIn_ = call.In();
    auto reply = call.Defer();
    Fire("ServerCallBack", call.In(), [reply] { reply->Reply({}); });
  };
  engine["ClientRequest"] = [this](BusCall& call) {
    lastMember_ = call.Method().name;
    lastIn_ = call.In();
    call.Out()[0] = int32_t{3};
    auto events = std::make_shared<std::deque<std::pair<std::string, VariantList>>>();
    events->push_back({"InstStatus", {int32_t{1}, int32_t{202}}});
    events->push_back({"ClientJIT", {int32_t{1}, int32_t{0}}});
    events->push_back({"ClientResponse", {int32_t{1}, call.In()[2], int32_t{5}, int32_t{200}}});
    FireInOrder(events);
  };

  std::map<std::string, BusMethod::Handler> connectionPoint{
      {"Advise",
       [this](BusCall& call) {
         const uint32_t cookie = nextCookie_++;
         sinks_[cookie] = EventSink{call.Connection(), call.In()[0].AsObject()};
         call.Out()[0] = static_cast<int32_t>(cookie);
       }},
      {"Unadvise",
       [this](BusCall& call) { sinks_.erase(static_cast<uint32_t>(call.In()[0].AsInt32())); }}};
  std::map<std::string, BusMethod::Handler> lifetime{
      {"Release", [this](BusCall&) { server_.End(path_); }}};

  BusInterface probe{kProbeInterface, {}};
  probe.methods.push_back(
      {{"LastCall", {{"member", "s", BusDirection::Out}, {"in", "av", BusDirection::Out}}},
       [this](BusCall& call) {
         call.SetOut({lastMember_, lastIn_});
       }});

  object_ = std::make_unique<BusObject>(std::vector<BusInterface>{
      BindInterface(interfaces::Linkvane1(), std::move(engine)),
      BindInterface(interfaces::ConnectionPoint1(), std::move(connectionPoint)),
      BindInterface(interfaces::Object1(), std::move(lifetime)), std::move(probe)});
  object_->SetAccessCheck([creator = creator_](const std::string& s) { return s == creator; });
  object_->Export(server_.Connection(), path_);
  creatorWatch_ = server_.Connection()->WatchPeer(creator_, [this] { server_.End(path_); });
}

VariantList EngineObject::StandardOuts(const BusMethodSpec& method) const {
  VariantList out;
  for (const BusArg& a : method.OutArgs()) {
    const int32_t position = static_cast<int32_t>(out.size());
    if (a.signature == "s") {
      out.emplace_back(a.name);
    } else if (a.signature == "i") {
      out.emplace_back(100 + position);
    } else if (a.signature == "v") {
      out.emplace_back(Bytes(a.name.begin(), a.name.end()));
    } else {
      out.emplace_back(ObjectRef{server_.Connection()->UniqueName(), "/pool/1", nullptr});
    }
  }
  return out;
}

void EngineObject::Fire(const std::string& event, VariantList args, std::function<void()> done) {
  std::vector<EventSink> sinks;
  for (const auto& [cookie, sink] : sinks_) sinks.push_back(sink);
  EventFanout::Deliver(std::move(sinks), direct_, interfaces::kLinkvaneEvents1,
                       *interfaces::LinkvaneEvents1().Find(event), std::move(args),
                       std::move(done));
}

void EngineObject::FireInOrder(
    std::shared_ptr<std::deque<std::pair<std::string, VariantList>>> events) {
  if (events->empty()) return;
  auto [event, args] = std::move(events->front());
  events->pop_front();
  // The object may end while an event is out; the later events are then dropped.
  Fire(event, std::move(args), [this, events, alive = std::weak_ptr<int>(alive_)] {
    if (!alive.expired()) FireInOrder(events);
  });
}

}  // namespace
}  // namespace netvane

int main(int argc, char** argv) {
  using namespace netvane;
  if (argc != 2) return 2;
  auto connection = BusConnection::OpenSession();
  if (!connection->RequestName(argv[1])) return 1;
  Server server(connection);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    if (!connection->ProcessPending()) return 1;
    pollfd fds[2] = {{connection->Fd(), static_cast<short>(connection->Events()), 0},
                     {STDIN_FILENO, POLLIN, 0}};
    poll(fds, 2, connection->PollTimeoutMs());
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char c;
      if (read(STDIN_FILENO, &c, 1) <= 0) return 0;
    }
  }
}
