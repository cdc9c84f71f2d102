// Fuzz target: the web server's request protocol (head finder, Content-Length reader,
// keep-alive sequences of several requests, chunked and plain responses) fed
// arbitrary bytes cut at arbitrary points, with a servlet that takes body bytes and
// writes a response.
//
// One connection object per input runs on the fuzzing thread itself over a socket
// pair: each piece of the input is written to the peer end and the connection's
// receive handler runs until the piece is consumed, exactly as its select thread
// would run it; the peer end is drained between pieces. Input: pieces, each one
// length byte (1..256 bytes follow) and its bytes.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "loop/main_loop.h"
#include "net/socket_startup.h"
#include "server/class_registry.h"
#include "server/servlet_socket.h"
#include "server/web_server.h"

namespace {

using namespace netvane;

// The engine's methods for the one connection under test, run in place.
class FuzzEngine final : public Dispatch {
 public:
  CServletSocket* connection = nullptr;
  bool Invoke(std::string_view name, VariantList& args, Variant* result) override {
    if (connection == nullptr || args.size() < 2 || !args[1].IsInt32() && !args[1].IsByteArray())
      return false;
    if (name == "ServerWrite" && args[1].IsByteArray()) {
      const Bytes bytes = args[1].AsBytes();
      args.emplace_back(int32_t{connection->Write(bytes.data(), static_cast<int>(bytes.size()))});
    } else if (name == "ServerRead" && args[1].IsInt32()) {
      Bytes data;
      const int n = connection->Read(data, args[1].AsInt32());
      args.emplace_back(std::move(data));
      args.emplace_back(int32_t{n});
    } else {
      return false;
    }
    if (result != nullptr) *result = args[2];
    return true;
  }
};

class FuzzServlet final : public Dispatch {
 public:
  bool Invoke(std::string_view name, VariantList& args, Variant* result) override {
    if (result != nullptr) *result = Variant(int32_t{1});
    if (name == "ServerInit") {
      engine_ = args[3].AsObject().local;
      const Bytes& head = args[1].AsBytes();
      const std::string text(head.begin(), head.end());
      keepAlive_ = text.find("keep") != std::string::npos;
      fail_ = text.find("fail") != std::string::npos;
      args[4] = Variant(int32_t{head.size() % 2 == 0 ? 1 : 0});  // chunked on even heads
    } else if (name == "ServerJIT") {
      if (args[1].AsInt32() == 0) Take(args[0].AsInt32(), 7);
      if (args[1].AsInt32() == 1 && more_-- > 0) Write(args[0].AsInt32(), 300);
    } else if (name == "ServerSwitch") {
      Take(args[3].AsInt32(), 1 << 20);
      Write(args[3].AsInt32(), 5);
      more_ = 3;
      args[1] =
          Variant(Bytes{'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '2', '0', '0', '\r', '\n'});
      args[6] = Variant(int32_t{keepAlive_ ? 2 : 0});
      if (fail_ && result != nullptr) *result = Variant(int32_t{0});
    } else {
      return false;
    }
    return true;
  }

 private:
  void Take(int32_t id, int32_t max) {
    VariantList call{Variant(id), Variant(max)};
    engine_->Invoke("ServerRead", call, nullptr);
  }
  void Write(int32_t id, size_t n) {
    VariantList call{Variant(id), Variant(Bytes(n, 'b'))};
    engine_->Invoke("ServerWrite", call, nullptr);
  }
  std::shared_ptr<Dispatch> engine_;
  bool keepAlive_ = false;
  bool fail_ = false;
  int more_ = 0;
};

struct Harness {
  MainLoop loop;
  CWebServer* server = nullptr;
  Harness() {
    StartSockets();
    RegisterInProcessClass("Fuzz.Servlet", [] { return std::make_shared<FuzzServlet>(); });
    EngineLink link;
    link.mainThread = &loop;
    server = new CWebServer(link);  // not listening: only the connection's close notice
  }
};

void Drain(int fd) {
  char buffer[65536];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* harness = new Harness();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) std::abort();
  auto engine = std::make_shared<FuzzEngine>();
  auto* connection = new CServletSocket(*harness->server, 0, "Fuzz.Servlet", engine);
  engine->connection = connection;
  if (!connection->Attach(fds[0])) std::abort();
  connection->OnThreadStart();
  size_t i = 0;
  while (i < size && !connection->IsClosePending()) {
    const size_t n = std::min<size_t>(size - i - 1, data[i] + 1u);
    if (n > 0 && ::send(fds[1], data + i + 1, n, MSG_NOSIGNAL) < 0) break;
    i += n + 1;
    for (int pass = 0; pass < 64 && !connection->IsClosePending(); ++pass) {
      char probe;
      if (::recv(fds[0], &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) break;
      connection->OnReceive(0);
      Drain(fds[1]);
    }
  }
  ::shutdown(fds[1], SHUT_WR);
  for (int pass = 0; pass < 64 && !connection->IsClosePending(); ++pass) {
    connection->OnReceive(0);  // the peer's end: read 0, close
    Drain(fds[1]);
  }
  connection->OnThreadEnd();
  engine->connection = nullptr;
  connection->Dispose();
  ::close(fds[1]);
  harness->loop.RunPending();  // drop the close notices
  return 0;
}
