// Fuzz target: the web server's request protocol (head finder, Content-Length and
// Transfer-Encoding checks with their 400 and 501 answers, keep-alive sequences of several
// requests, pipelined requests, body bytes the servlet leaves unread, chunked, plain and
// bodiless responses) fed arbitrary bytes cut at arbitrary points, with a servlet whose
// behaviour the request head chooses.
//
// One connection object per input runs on the fuzzing thread itself over a socket pair:
// each write of the input goes to the peer end and the connection's receive handler runs
// until it is consumed, exactly as its select thread would run it; the peer end is drained
// after every receive. One receive (8760 bytes) completes at most about 1100 requests of
// at least 8 bytes each, and their responses (under 150 bytes each) fit in the pair's
// enlarged buffers, so no response waits for room.
//
// Input: a stream of control bytes. c < 0x80: the next (c + 1) bytes are appended to the
// pending write; 0x80 <= c < 0xC0: one of the tokens below is appended; c >= 0xC0: the
// pending write is sent and the connection runs. What is left pending at the end is sent.
//
// Inputs of up to 512 bytes (-max_len=512) are enough: a token byte expands to up to 70
// bytes of stream, so one input makes dozens of pipelined requests, while longer inputs
// only cost more per execution.
//
// The servlet checks what the engine promises it, and aborts when a promise is broken:
// it never sees a head whose framing the engine refuses, and ServerRead never gives it
// more than its request's Content-Length.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "http/http_helpers.h"
#include "loop/main_loop.h"
#include "net/socket_startup.h"
#include "server/class_registry.h"
#include "server/servlet_socket.h"
#include "server/web_server.h"

namespace {

using namespace netvane;

constexpr std::string_view kTokens[] = {
    "GET / HTTP/1.1\r\n",
    "POST /u HTTP/1.1\r\n",
    "HEAD /h HTTP/1.1\r\n",
    "GET /bodyless HTTP/1.0\r\n",
    "GET /chunk HTTP/1.1\r\n",
    "\r\n",
    "\r\n\r\n",
    "Content-Length: ",
    "content-length:",
    "Transfer-Encoding: chunked\r\n",
    "Transfer-Encoding: gzip, chunked\r\n",
    "transfer-encoding:",
    "0",
    "5",
    "19",
    "300",
    "-1",
    "12x",
    "5, 5",
    "5, 6",
    "\r\n 7",
    "X-Content-Length: 9\r\n",
    "Connection: keep-alive\r\n",
    "keep",
    "fail",
    "noread",
    std::string_view("\0", 1),
    "GET /keep HTTP/1.1\r\n\r\n",
    "POST /keep HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde",
    "POST /keep/noread HTTP/1.1\r\nContent-Length: 19\r\n\r\nGET /x HTTP/1.1\r\n\r\n",
    "0\r\n\r\n",
    "1a;name=value\r\n",
};
constexpr size_t kTokenCount = sizeof kTokens / sizeof kTokens[0];

// The engine's methods for the one connection under test, run in place.
class FuzzEngine final : public Dispatch {
 public:
  CServletSocket* connection = nullptr;
  bool Invoke(std::string_view name, VariantList& args, Variant* result) override {
    if (connection == nullptr || args.size() < 2 || (!args[1].IsInt32() && !args[1].IsByteArray()))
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
      // The engine answers such requests itself: no servlet may see one.
      int64_t length = 0;
      std::string codings;
      if (ContentLengthOf(text, length) == BodyLength::Invalid || TransferEncodingOf(text, codings))
        std::abort();
      keepAlive_ = text.find("keep") != std::string::npos;
      fail_ = text.find("fail") != std::string::npos;
      read_ = text.find("noread") == std::string::npos;
      bodyless_ = text.find("bodyless") != std::string::npos || text.starts_with("HEAD");
      taken_ = 0;
      args[4] = Variant(int32_t{text.find("chunk") != std::string::npos ? 1 : 0});
    } else if (name == "ServerJIT") {
      if (args[1].AsInt32() == 0 && read_) Take(args[0].AsInt32(), 7);
      if (args[1].AsInt32() == 1 && !bodyless_ && more_-- > 0) Write(args[0].AsInt32(), 30);
    } else if (name == "ServerSwitch") {
      if (read_) Take(args[3].AsInt32(), 1 << 20);
      const int32_t contentLength = args[2].AsInt32();
      if (contentLength < 0 || taken_ > contentLength) std::abort();  // read past its body
      if (!bodyless_) Write(args[3].AsInt32(), 5);
      more_ = bodyless_ ? 0 : 3;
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
    if (engine_->Invoke("ServerRead", call, nullptr) && call.size() > 2 && call[2].IsByteArray())
      taken_ += static_cast<int64_t>(call[2].AsBytes().size());
  }
  void Write(int32_t id, size_t n) {
    VariantList call{Variant(id), Variant(Bytes(n, 'b'))};
    engine_->Invoke("ServerWrite", call, nullptr);
  }
  std::shared_ptr<Dispatch> engine_;
  bool keepAlive_ = false;
  bool fail_ = false;
  bool read_ = true;
  bool bodyless_ = false;
  int more_ = 0;
  int64_t taken_ = 0;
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

// Runs the connection's receive handler until what was written is consumed (or it closes).
void Drain(int fd) {
  char buffer[65536];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

void Drive(CServletSocket& connection, int fd, int peer) {
  for (int pass = 0; pass < 64 && !connection.IsClosePending(); ++pass) {
    char probe;
    if (::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) break;
    connection.OnReceive(0);
    Drain(peer);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* harness = new Harness();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) std::abort();
  const int room = 1 << 20;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  auto engine = std::make_shared<FuzzEngine>();
  auto* connection = new CServletSocket(*harness->server, 0, "Fuzz.Servlet", engine);
  engine->connection = connection;
  if (!connection->Attach(fds[0])) std::abort();
  connection->OnThreadStart();
  std::string pending;
  auto flush = [&] {
    if (!pending.empty() && !connection->IsClosePending()) {
      ::send(fds[1], pending.data(), pending.size(), MSG_NOSIGNAL);
      Drive(*connection, fds[0], fds[1]);
    }
    pending.clear();
  };
  for (size_t i = 0; i < size && !connection->IsClosePending();) {
    const uint8_t c = data[i++];
    if (c < 0x80) {
      const size_t n = std::min<size_t>(size - i, c + 1u);
      pending.append(reinterpret_cast<const char*>(data + i), n);
      i += n;
    } else if (c < 0xC0) {
      pending.append(kTokens[(c - 0x80) % kTokenCount]);
    } else {
      flush();
    }
  }
  flush();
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
