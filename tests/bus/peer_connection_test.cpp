// Private peer-to-peer connections: served only for the process that holds the other
// end, driven with the connection they belong to, and descriptors handed over in replies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <systemd/sd-id128.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "bus/bus_object.h"
#include "interfaces/method_table.h"
#include "tests/bus/bus_loop_thread.h"

namespace netvane {
namespace {

using testing::BusLoopThread;

constexpr char kInterface[] = "org.netvane.test.Peer1";
constexpr uint64_t kSecond = 1'000'000;

BusArg Out(const char* name, const char* sig) {
  return {name, sig, BusDirection::Out};
}

class PeerConnections : public ::testing::Test {
 protected:
  void TearDown() override {
    server_.Run([this](BusConnection&) {
      object_.reset();
      served_.reset();
    });
  }

  // Serves an object with Version, Touch and Pipe on the kept end of a new socket pair
  // for the process `holder`; the other end.
  int Serve(pid_t holder) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    BusInterface iface{kInterface, {}};
    iface.methods.push_back(
        {{"Version", {Out("version", "s")}}, [](BusCall& call) { call.Out()[0] = "1.0.0"; }});
    iface.methods.push_back({{"Touch", {}}, [this](BusCall&) { touched_ = true; }});
    iface.methods.push_back({{"Pipe", {Out("reader", "h")}}, [this](BusCall& call) {
                               int ends[2];
                               ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
                               (void)!write(ends[1], "piped", 5);
                               close(ends[1]);
                               handedOver_ = ends[0];
                               call.Out()[0] = int32_t{ends[0]};
                             }});
    server_.Run([&](BusConnection& bus) {
      served_ = BusConnection::ServePeer(pair[0], holder);
      object_ = std::make_unique<BusObject>(std::vector<BusInterface>{iface});
      object_->Export(served_, "/peer", [](const std::string&) { return true; });
      bus.AddCompanion(served_, [this] { closedOnServer_ = true; });
    });
    return pair[1];
  }

  bool ServedStillOpen() {
    return server_.Run([this](BusConnection&) { return served_->IsOpen(); });
  }

  BusLoopThread server_;
  std::shared_ptr<BusConnection> served_;  // loop thread only
  std::unique_ptr<BusObject> object_;      // loop thread only
  bool closedOnServer_ = false;            // loop thread only
  bool touched_ = false;                   // loop thread only
  int handedOver_ = -1;                    // loop thread only
};

// The bytes of a complete call of Touch, as an authenticated peer writes them: recorded
// from a connection of its own.
std::string TouchCallBytes() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
  sd_bus* server = nullptr;
  sd_id128_t id;
  sd_bus_new(&server);
  sd_id128_randomize(&id);
  sd_bus_set_fd(server, pair[0], pair[0]);
  sd_bus_set_server(server, 1, id);
  sd_bus_start(server);
  auto client = BusConnection::OpenPeer(pair[1]);
  for (int i = 0; i < 1000 && sd_bus_is_ready(client->Raw()) <= 0; ++i) {
    client->ProcessPending();
    while (sd_bus_process(server, nullptr) > 0) {
    }
    usleep(1000);
  }
  client->CallAsync({"", "/peer", kInterface, "Touch"}, "", {}, nullptr);
  client->ProcessPending();  // written now; the server's bus never reads it
  std::string bytes(4096, '\0');
  const ssize_t n = recv(pair[0], bytes.data(), bytes.size(), MSG_DONTWAIT);
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  sd_bus_close_unref(server);
  return bytes;
}

TEST_F(PeerConnections, OnlyTheHoldersProcessIsServed) {
  // The end used from another process, as if the holder had passed it on: the engine
  // shuts the connection down rather than serve it.
  {
    const int end = Serve(getpid());
    const pid_t child = fork();
    if (child == 0) {
      bool served = false;
      try {
        auto peer = BusConnection::OpenPeer(end);
        served = peer->Call({"", "/peer", kInterface, "Version"}, "", {}, 5 * kSecond).ok;
      } catch (...) {
      }
      _exit(served ? 1 : 0);
    }
    close(end);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "served another process";
    EXPECT_TRUE(server_.Run([this](BusConnection& bus) {
      return bus.RunUntil([this] { return closedOnServer_; }, 5 * kSecond);
    }));
    TearDown();
  }
  // A complete call written by another process on the holder's connection, once it is
  // established: dropped unread with the connection.
  {
    const std::string call = TouchCallBytes();
    ASSERT_FALSE(call.empty());
    auto peer = BusConnection::OpenPeer(Serve(getpid()));
    ASSERT_TRUE(peer->Call({"", "/peer", kInterface, "Version"}, "", {}, 5 * kSecond).ok);
    const int fd = peer->Fd();  // sd-bus answers nothing in a forked child
    const pid_t child = fork();
    if (child == 0) _exit(write(fd, call.data(), call.size()) == ssize_t(call.size()) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(server_.Run([this](BusConnection& bus) {
      return bus.RunUntil([this] { return closedOnServer_; }, 5 * kSecond);
    }));
    EXPECT_FALSE(server_.Run([this](BusConnection&) { return touched_; }))
        << "served another process";
    TearDown();
  }
  // The holder itself is served.
  {
    const int end = Serve(getpid());
    auto peer = BusConnection::OpenPeer(end);
    const BusReply reply = peer->Call({"", "/peer", kInterface, "Version"}, "", {}, 5 * kSecond);
    ASSERT_TRUE(reply.ok) << reply.errorName << ": " << reply.errorMessage;
    EXPECT_EQ(reply.values, (VariantList{"1.0.0"}));
    EXPECT_TRUE(ServedStillOpen());
  }
}

TEST_F(PeerConnections, ADescriptorInAReplyIsTheReceiversAndTheSendersCopyIsClosed) {
  auto peer = BusConnection::OpenPeer(Serve(getpid()));
  const BusReply reply = peer->Call({"", "/peer", kInterface, "Pipe"}, "", {}, 5 * kSecond);
  ASSERT_TRUE(reply.ok) << reply.errorName << ": " << reply.errorMessage;
  ASSERT_EQ(reply.values.size(), 1u);
  const int fd = adaptor::ReplyDescriptor(reply.values[0]);
  ASSERT_GE(fd, 0);
  char text[8] = {};
  EXPECT_EQ(read(fd, text, sizeof text), 5);
  EXPECT_STREQ(text, "piped");
  close(fd);
  // The binding closed the handler's descriptor once the reply was built.
  const int handedOver = server_.Run([this](BusConnection&) { return handedOver_; });
  ASSERT_GE(handedOver, 0);
  EXPECT_EQ(fcntl(handedOver, F_GETFD), -1);
}

TEST_F(PeerConnections, ACompanionIsServedWithItsConnectionAndLeavesItWhenClosed) {
  // The client's side: its peer connection belongs to its bus connection, whose loop
  // alone the client runs; an object on the peer connection answers the server.
  auto client = BusConnection::OpenSession();
  auto peer = BusConnection::OpenPeer(Serve(getpid()));
  bool closed = false;
  client->AddCompanion(peer, [&] { closed = true; });
  BusInterface sink{kInterface, {}};
  int called = 0;
  sink.methods.push_back({{"Version", {Out("version", "s")}}, [&](BusCall& call) {
                            ++called;
                            call.Out()[0] = "client";
                          }});
  BusObject object({sink});
  object.Export(peer, "/sink");

  auto answered = std::make_shared<std::optional<BusReply>>();
  server_.Run([&](BusConnection&) {
    served_->CallAsyncDetailed({"", "/sink", kInterface, "Version"}, "", {},
                               [answered](BusReply r) { *answered = std::move(r); });
  });
  EXPECT_TRUE(client->RunUntil([&] { return called == 1; }, 5 * kSecond));
  EXPECT_TRUE(server_.Run([&](BusConnection& bus) {
    return bus.RunUntil([&] { return answered->has_value(); }, 5 * kSecond);
  }));
  server_.Run([&](BusConnection&) {
    ASSERT_TRUE(answered->has_value());
    EXPECT_EQ((*answered)->values, (VariantList{"client"}));
  });
  // The server ends it: the client's loop notices and the group lets it go.
  server_.Run([this](BusConnection&) { served_->Shutdown(); });
  EXPECT_TRUE(client->RunUntil([&] { return closed; }, 5 * kSecond));
  EXPECT_TRUE(client->Companions().empty());
}

}  // namespace
}  // namespace netvane
