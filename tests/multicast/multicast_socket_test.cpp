#include "multicast/multicast_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "component/notify_codes.h"
#include "loop/main_loop.h"
#include "net/socket_startup.h"

namespace netvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kGroup[] = "234.5.6.7";

// Plays the engine for one channel: counts its notifications, taken on this (main)
// thread as the engine's notification window would take them.
class Member final : public NotifyReceiver {
 public:
  struct Arrival {
    Clock::time_point when;
    int waiting;  // ReceivedCount when the notification was taken
  };

  Member(MainLoop& loop, int port) : loop_(loop) {
    EngineLink link;
    link.mainThread = &loop;
    link.notify = loop.AddReceiver(*this);
    handle_ = link.notify;
    channel = new CMultiCastSocket(std::move(link));
    opened = channel->Open(kGroup, port);
  }
  ~Member() override {
    channel->Leave();
    channel->Dispose();
    loop_.RemoveReceiver(handle_);
  }

  void OnNotify(int code, int index) override {
    if (code == NotifyClientResponse && index == -1)
      arrivals.push_back({Clock::now(), channel->ReceivedCount()});
  }
  void OnTick() override {}

  CMultiCastSocket* channel = nullptr;
  bool opened = false;
  std::vector<Arrival> arrivals;

 private:
  MainLoop& loop_;
  NotifyHandle handle_;
};

class MulticastSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(StartSockets()); }
  void TearDown() override {
    CMultiCastSocket::FinishLeftChannels();  // no sender outlives its test
    StopSockets();
  }

  // Runs the loop until `done` holds or `limit` passes.
  template <class Done>
  bool RunUntil(Done done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      loop.WaitForWork(20ms);
      loop.RunPending();
    }
    return true;
  }

  static Bytes Message(int size) {
    Bytes bytes(static_cast<size_t>(size));
    for (int i = 0; i < size; ++i)
      bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + i / 253);
    return bytes;
  }

  MainLoop loop;
};

// A plain UDP socket of this process, as another program on the group would use.
struct PlainSocket {
  PlainSocket() : fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    socklen_t length = sizeof any;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &length);
    port = ntohs(any.sin_port);
  }
  ~PlainSocket() { ::close(fd); }
  void SendTo(const std::string& bytes, int groupPort) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(groupPort));
    ::inet_pton(AF_INET, kGroup, &to.sin_addr);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  int fd;
  int port = 0;
};

// A plain member of the group whose own thread waits in recv and notes each datagram's
// arrival the moment it is read, the same way for every datagram, so the pacing is
// measured on the wire rather than after the notification's delivery. (Kernel time
// stamps are not used: the first datagram after timestamping is switched on may carry
// none and be stamped when it is read.)
struct WireMember {
  explicit WireMember(int port) : fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const timeval wait{0, 100'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<uint16_t>(port));
    ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ip_mreq request{};
    ::inet_pton(AF_INET, kGroup, &request.imr_multiaddr);
    ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
    reader = std::thread([this] {
      char data[65536];
      while (!stop.load()) {
        const ssize_t n = ::recv(fd, data, sizeof data, 0);
        if (n < 0) continue;
        std::lock_guard lock(mutex);
        arrivals.push_back({Clock::now(), static_cast<size_t>(n)});
        arrived.notify_all();
      }
    });
  }
  ~WireMember() {
    stop.store(true);
    reader.join();
    ::close(fd);
  }
  // The i-th datagram (from 0): its arrival time and size; {{}, 0} after 10 s without it.
  std::pair<Clock::time_point, size_t> Receive(size_t i) {
    std::unique_lock lock(mutex);
    if (!arrived.wait_for(lock, 10s, [&] { return arrivals.size() > i; })) return {{}, 0};
    return arrivals[i];
  }

  int fd;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<Clock::time_point, size_t>> arrivals;
  std::thread reader;
};

TEST_F(MulticastSocketTest, AMessageGoesOutInPacedSlicesToEveryMemberTheSenderIncluded) {
  Member sender(loop, 21987);
  Member other(loop, 21987);
  ASSERT_TRUE(sender.opened && other.opened);
  WireMember wire(21987);
  const Bytes message = Message(12000);
  sender.channel->SendMessage(Variant(message));

  ASSERT_TRUE(RunUntil([&] { return other.arrivals.size() >= 3 && sender.arrivals.size() >= 3; }));
  for (const Member* m : {&other, &sender}) {
    ASSERT_EQ(m->arrivals.size(), 3u);
    EXPECT_EQ(m->arrivals[0].waiting, 5840);
    EXPECT_EQ(m->arrivals[1].waiting, 11680);
    EXPECT_EQ(m->arrivals[2].waiting, 12000);
  }
  // On the wire, as the member read them: 5840, 5840 and 320 bytes, the pause
  // after each datagram.
  std::vector<std::pair<Clock::time_point, size_t>> datagrams;
  for (size_t i = 0; i < 3; ++i) datagrams.push_back(wire.Receive(i));
  EXPECT_EQ(datagrams[0].second, 5840u);
  EXPECT_EQ(datagrams[1].second, 5840u);
  EXPECT_EQ(datagrams[2].second, 320u);
  // A busy machine may wake the reader late for one datagram: the bound only has to tell
  // paced datagrams from unpaced ones.
  EXPECT_GE(datagrams[1].first - datagrams[0].first, 150ms);
  EXPECT_GE(datagrams[2].first - datagrams[1].first, 150ms);
  const Bytes got = other.channel->TakeReceived(100000);
  EXPECT_TRUE(got == message);
  EXPECT_EQ(other.channel->ReceivedCount(), 0);
  // The sender heard itself: the header names its own port on this machine.
  const std::string header = sender.channel->SenderHeader();
  EXPECT_EQ(header.rfind("FromURL: 127.0.0.1\r\nFromPORT: 21987", 0), 0u) << header;
}

TEST_F(MulticastSocketTest, EachMessageHasDatagramsOfItsOwn) {
  Member sender(loop, 21991);
  ASSERT_TRUE(sender.opened);
  WireMember wire(21991);
  sender.channel->SendMessage(Variant(Message(6000)));  // 5840 + 160
  for (int i = 0; i < 3; ++i) sender.channel->SendMessage(Variant(Message(100)));
  std::vector<size_t> sizes;
  for (size_t i = 0; i < 5; ++i) sizes.push_back(wire.Receive(i).second);
  EXPECT_EQ(sizes, (std::vector<size_t>{5840, 160, 100, 100, 100}));
}

TEST_F(MulticastSocketTest, OnlyByteArraysAreSentAndWhatWasQueuedStillGoesOutAfterLeave) {
  Member other(loop, 21988);
  ASSERT_TRUE(other.opened);
  const Bytes message = Message(12000);  // 3 datagrams, 400 ms of pauses
  {
    Member sender(loop, 21988);
    ASSERT_TRUE(sender.opened);
    sender.channel->SendMessage(Variant(std::string("text is no message")));
    sender.channel->SendMessage(Variant(int32_t{5}));
    const auto given = Clock::now();
    sender.channel->SendMessage(Variant(message));
    EXPECT_LT(Clock::now() - given, 100ms) << "the message is queued, not sent by the caller";
    ASSERT_TRUE(RunUntil([&] { return !other.arrivals.empty(); }));
    const auto start = Clock::now();
    sender.channel->Leave();
    sender.channel->SendMessage(Variant(Message(10)));  // a left channel takes nothing
    EXPECT_LT(Clock::now() - start, 100ms) << "leaving waits for no pacing";
    RunUntil([] { return false; }, 300ms);
    EXPECT_TRUE(sender.arrivals.size() <= 1u) << "a left channel hears nothing more";
    // Leaving the scope disposes the sender with a datagram still to go.
  }
  ASSERT_TRUE(RunUntil([&] { return other.channel->ReceivedCount() >= 12000; }));
  CMultiCastSocket::FinishLeftChannels();
  RunUntil([] { return false; }, 300ms);
  const Bytes got = other.channel->TakeReceived(100000);
  EXPECT_TRUE(got == message) << got.size() << " bytes";
}

TEST_F(MulticastSocketTest, AnOversizedDatagramIsKeptTruncatedAndTheChannelGoesOn) {
  Member member(loop, 21989);
  ASSERT_TRUE(member.opened);
  PlainSocket plain;
  plain.SendTo(std::string(20000, 'a'), 21989);
  plain.SendTo("after", 21989);
  ASSERT_TRUE(RunUntil([&] { return member.arrivals.size() >= 2; }));
  EXPECT_EQ(member.channel->SenderHeader(),
            "FromURL: 127.0.0.1\r\nFromPORT: " + std::to_string(plain.port));
  const Bytes all = member.channel->TakeReceived(1 << 20);
  EXPECT_EQ(std::string(all.begin(), all.end()),
            std::string(CMultiCastSocket::kReceiveBufferBytes, 'a') + "after");
}

TEST_F(MulticastSocketTest, OpenFailsForPortsAndGroupsThatCannotBeJoined) {
  const struct {
    const char* group;
    int port;
  } cases[] = {{kGroup, 0}, {kGroup, 70000}, {kGroup, -1}, {"127.0.0.1", 21990}, {"", 21990}};
  for (const auto& c : cases) {
    EngineLink link;
    link.mainThread = &loop;
    auto* channel = new CMultiCastSocket(std::move(link));
    EXPECT_FALSE(channel->Open(c.group, c.port)) << c.group << ":" << c.port;
    EXPECT_FALSE(channel->Joined());
    channel->SendMessage(Variant(Message(10)));  // a failed channel takes nothing
    channel->Leave();
    channel->Dispose();
  }
}

}  // namespace
}  // namespace netvane
