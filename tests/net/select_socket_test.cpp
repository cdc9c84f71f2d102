// CSelectSocket over real loopback sockets inside the test namespace. Waits are "until it
// happens, with a generous deadline"; nothing here asserts how fast an event arrives.
#include "net/select_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loop/clock.h"
#include "net/socket_startup.h"
#include "tests/support/eventually.h"
#include "tests/support/thread_cpu.h"

namespace netvane {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;  // for conditions no handler announces

// This is WaitFor's default limit. A wait ends as soon as its condition holds, so a generous limit
// costs time in a failing run but not in a passing one.
constexpr auto kDeadline = 10s;

// Tells which port the kernel chose after a bind to port 0. The address starts zeroed, so a failed
// getsockname gives 0 instead of garbage.
int LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A port with nothing listening (and, for datagrams, nothing bound).
int FreePort(int type) {
  // sin_port stays 0, so bind lets the kernel pick an unused port. The socket is closed before the
  // number is returned, which is what makes a later stream connect to that port get refused.
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int port = LocalPort(fd);
  ::close(fd);
  return port;
}

// A plain blocking peer: a listener on loopback whose accepted connections the test
// drives by hand.
struct RawListener {
  int fd = -1;
  int port = 0;
  explicit RawListener(int receiveBuffer = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The buffer size is set before listen because accepted sockets take it over from the
    // listener. Setting it after the connection is made would be too late to keep the advertised
    // window small, and the tests about blocked sends need a peer that fills up quickly.
    if (receiveBuffer > 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 16);
    port = LocalPort(fd);
  }
  ~RawListener() { ::close(fd); }
  int AcceptOne() {
    pollfd entry = {fd, POLLIN, 0};
    // Polling first bounds the wait to ten seconds, so a connection that never comes shows up as
    // -1 in the calling test instead of hanging it in accept4.
    if (::poll(&entry, 1, 10000) != 1) {
      return -1;
    }
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

// Returns a connected blocking socket that the caller must close, or -1 with nothing left open.
// The kernel completes the handshake from the listen backlog, so this returns even if the listener
// has not accepted yet.
int RawConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket that logs every handler call. Kinds in muteMask do not call the base handler.
class Probe : public CSelectSocket {
 public:
  // The argument is the error code for socket events and the timer kind for SockEventTimer. The
  // tid is the thread the handler ran on, which lets a test tell the select thread from the
  // connect thread.
  struct Event {
    int code;
    int argument;
    pid_t tid;
  };

  // This and the settings below up to destroyed are plain fields without a lock. The tests set
  // them before Create starts the select thread, which then reads them in the handlers; changing
  // one later would be a data race.
  int muteMask = 0;
  bool readData = true;  // OnReceive takes bytes with Receive
  int acceptMask = 0;    // listener: accept into new Probes with this mask (0: close)
  std::function<void(Probe&)> onConnect;  // extra work in OnConnect(0), on the select thread
  std::function<void(Probe&)> onReceive;  // extra work in OnReceive, on the select thread
  std::function<void(Probe&)> onSend;     // extra work in OnSend, on the select thread
  // Points at a flag outside the probe, because the test reads it when the probe itself is already
  // gone.
  std::atomic<bool>* destroyed = nullptr;
  std::atomic<int> closeCalls{0};
  std::atomic<int> shutDownCalls{0};
  std::atomic<int> threadEnds{0};
  std::atomic<pid_t> selectTid{0};

  // A listening probe owns the probes it accepted, so pointers taken from Accepted() are good only
  // while the listener lives. The children are disposed before the flag is set.
  ~Probe() override {
    for (Probe* child : accepted_) {
      child->Dispose();
    }
    if (destroyed) {
      destroyed->store(true);
    }
  }

  bool OnThreadStart() override {
    // A non-zero value doubles as the sign that the select thread has started. Nothing is notified
    // here, so a WaitFor on selectTid that does not succeed at once is checked again at the next
    // logged event, such as an idle tick.
    selectTid.store(::gettid());
    return true;
  }
  void OnThreadEnd() override { threadEnds.fetch_add(1); }
  void Close() override {
    closeCalls.fetch_add(1);
    CSelectSocket::Close();
  }
  // The tests do not call this directly. The counts they check come from the base class shutting
  // the socket down as part of Close.
  bool ShutDown(int how) override {
    shutDownCalls.fetch_add(1);
    return CSelectSocket::ShutDown(how);
  }

  void OnReceive(int error) override {
    // -2 marks a read event in which Receive was not called, so it cannot be mistaken for 0 (end
    // of stream or an empty datagram) or for the -1 of an error.
    int size = -2;
    if (readData) {
      char buffer[65536];
      size = Receive(buffer, sizeof buffer);
      if (size > 0) {
        // The lock covers the append but not Receive. The bytes are stored before Log notifies, so
        // a test waiting on the received size finds them when it wakes.
        std::lock_guard lock(mutex_);
        received_.append(buffer, static_cast<size_t>(size));
      }
    }
    if (onReceive) {
      // The hook runs without mutex_ held, so it may call the probe's own methods. Log and the
      // base handler still use the object afterwards, so a hook that calls Dispose relies on the
      // object staying alive until the handler has returned.
      onReceive(*this);
    }
    Log(SockEventRead, error, size);
    if (!(muteMask & SockEventRead)) {
      CSelectSocket::OnReceive(error);
    }
  }
  void OnSend(int error) override {
    // The hook comes before Log, so once a test sees the write event the hook's sending for that
    // event is over.
    if (onSend) {
      onSend(*this);
    }
    Log(SockEventWrite, error);
    if (!(muteMask & SockEventWrite)) {
      CSelectSocket::OnSend(error);
    }
  }
  void OnClose(int error) override {
    Log(SockEventClose, error);
    if (!(muteMask & SockEventClose)) {
      CSelectSocket::OnClose(error);
    }
  }
  void OnConnect(int error) override {
    // The hook is skipped for a failed connect. It finishes before the event is logged, so waiting
    // for SockEventConnect also guarantees that whatever the hook stored can be read.
    if (error == 0 && onConnect) {
      onConnect(*this);
    }
    Log(SockEventConnect, error);
    if (!(muteMask & SockEventConnect)) {
      CSelectSocket::OnConnect(error);
    }
  }
  void OnAccept(int error) override {
    if (acceptMask != 0) {
      auto* child = new Probe;
      // The child gets its own select thread as soon as it holds the connection. It is added to
      // accepted_ before the accept event is logged, so a test that has seen the event can take
      // the child from Accepted(). If Accept fails, the child is disposed here because nothing
      // else would own it.
      if (Accept(*child)) {
        child->StartSelectThread(acceptMask, kPriorityLowest);
        std::lock_guard lock(mutex_);
        accepted_.push_back(child);
      } else {
        child->Dispose();
      }
    } else {
      // Without an acceptMask the connection is still taken and then closed. Left in the backlog,
      // it would keep the listener readable and be reported again.
      SocketHandle handle = kInvalidSocket;
      if (AcceptHandle(handle)) {
        ::close(handle);
      }
    }
    Log(SockEventAccept, error);
    if (!(muteMask & SockEventAccept)) {
      CSelectSocket::OnAccept(error);
    }
  }
  void OnTimer(int kind) override {
    Log(SockEventTimer, kind);
    if (!(muteMask & SockEventTimer)) {
      CSelectSocket::OnTimer(kind);
    }
  }

  // The condition runs with mutex_ held, so it must use the Locked methods or atomics. Count,
  // Events or Received would lock the same non-recursive mutex again and deadlock. Returns the
  // condition's final value, so false means that the limit passed.
  bool WaitFor(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = kDeadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, condition);
  }
  // Called with the lock held (inside WaitFor) or on its own.
  int CountLocked(int code, int argument = INT32_MIN) const {
    // INT32_MIN stands for any argument. 0 and -1 could not serve, since both are real values: 0
    // is success or an orderly close, -1 a failed lookup or a reset.
    int count = 0;
    for (const Event& event : events_) {
      if (event.code == code && (argument == INT32_MIN || event.argument == argument)) {
        ++count;
      }
    }
    return count;
  }
  int Count(int code, int argument = INT32_MIN) {
    std::lock_guard lock(mutex_);
    return CountLocked(code, argument);
  }
  // Returns a copy, so a test can walk the events while the select thread goes on logging.
  std::vector<Event> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<int> ReadSizes() {
    std::lock_guard lock(mutex_);
    return readSizes_;
  }
  std::string Received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<Probe*> Accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  size_t ReceivedSizeLocked() const { return received_.size(); }

 private:
  // The event is stored under the lock, so a waiter cannot miss it between checking its condition
  // and going to sleep. The notify comes after the unlock, so the woken thread does not at once
  // block on the mutex.
  void Log(int code, int argument, int readSize = 0) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({code, argument, ::gettid()});
      if (code == SockEventRead) {
        readSizes_.push_back(readSize);
      }
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<int> readSizes_;
  std::string received_;
  std::vector<Probe*> accepted_;
};

// Probes are given up through Dispose instead of delete, because a select thread may still be
// using the object and has to end first.
struct DisposeDeleter {
  void operator()(CSelectSocket* socket) const { socket->Dispose(); }
};
using ProbePtr = std::unique_ptr<Probe, DisposeDeleter>;
ProbePtr MakeProbe() {
  return ProbePtr(new Probe);
}

class SelectSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both calls undo what an earlier test may have left: a warning handler that refers to that
    // test's locals, and sockets that were stopped.
    SetSocketWarningHandler(nullptr);
    ASSERT_TRUE(StartSockets());
  }
};

// A connected client probe and the raw peer's end of the connection.
struct ClientPair {
  ProbePtr client = MakeProbe();
  int peer = -1;
  ~ClientPair() {
    // The client goes first, so its select thread has ended before the peer's descriptor closes
    // and teardown adds no close event. A test that closes the peer itself must set peer to -1, or
    // the descriptor would be closed twice.
    client.reset();
    if (peer >= 0) {
      ::close(peer);
    }
  }
};

void ConnectPair(ClientPair& pair, RawListener& listener, int mask = SockEventAll,
                 int sendBuffer = 0) {
  ASSERT_TRUE(pair.client->Create(0, kSockStream, mask));
  // The send buffer can be set only once Create has made the socket, and it is set before Connect
  // so that it already holds for the first bytes, which an onConnect hook may send.
  if (sendBuffer > 0) {
    ASSERT_TRUE(pair.client->SetSockOpt(SO_SNDBUF, &sendBuffer, sizeof sendBuffer));
  }
  ASSERT_TRUE(pair.client->Connect("127.0.0.1", listener.port));
  pair.peer = listener.AcceptOne();
  ASSERT_GE(pair.peer, 0);
}

TEST_F(SelectSocketTest, ListenerGetsOnlyAcceptAndTimerEventsAtLowestPriority) {
  auto listener = MakeProbe();
  ASSERT_TRUE(listener->Create(0, kSockStream, SockEventAll));
  ASSERT_TRUE(listener->Listen(5));
  const int port = LocalPort(listener->Socket());
  const int first = RawConnect(port);
  const int second = RawConnect(port);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  // acceptMask is 0, so each accept event takes one connection. Two connections therefore need two
  // events, which also shows that the base handler lets the next one through.
  ASSERT_TRUE(listener->WaitFor([&] { return listener->CountLocked(SockEventAccept) >= 2; }));
  ASSERT_TRUE(
      listener->WaitFor([&] { return listener->CountLocked(SockEventTimer, IdleTick) >= 1; }));
  for (const auto& event : listener->Events()) {
    EXPECT_TRUE(event.code == SockEventAccept || event.code == SockEventTimer) << event.code;
  }
  // Two steps below the main thread, not the machine's lowest.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(listener->selectTid.load())),
            ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid())) + 2);
  ::close(first);
  ::close(second);
}

TEST_F(SelectSocketTest, CreateStartsTheSelectThreadAtTheGivenPriority) {
  auto client = MakeProbe();
  ASSERT_TRUE(client->Create(0, kSockStream, SockEventAll, kPriorityBelowNormal));
  ASSERT_TRUE(client->WaitFor([&] { return client->selectTid.load() != 0; }));
  // A higher nice value means a lower priority, so one step below the main thread is its value
  // plus 1.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(client->selectTid.load())),
            ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid())) + 1);
}

// Connect and ConnectAsync, issued after the select thread has already been running.
TEST_F(SelectSocketTest, ConnectGivesOnConnectThenOnSendInOnePass) {
  for (const bool async : {false, true}) {
    SCOPED_TRACE(async ? "ConnectAsync" : "Connect");
    RawListener server;
    auto client = MakeProbe();
    ASSERT_TRUE(client->Create(0, kSockStream, SockEventAll));
    ASSERT_TRUE(client->WaitFor([&] { return client->selectTid.load() != 0; }));
    // On Linux a stream socket that was never connected already polls as writable and hung up. The
    // pause gives the running select thread time to report that, and the checks below expect it to
    // stay quiet.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(client->Count(SockEventConnect), 0);  // nothing to report before a connect
    EXPECT_EQ(client->Count(SockEventWrite), 0);
    if (async) {
      ASSERT_TRUE(client->ConnectAsync("127.0.0.1", server.port));
    } else {
      ASSERT_TRUE(client->Connect("127.0.0.1", server.port));
    }
    ASSERT_TRUE(client->WaitFor([&] { return client->CountLocked(SockEventWrite) >= 1; }));
    std::vector<Probe::Event> outcome;
    for (const auto& event : client->Events()) {
      // An idle tick may fall anywhere in the wait, so timer events are left out. What remains
      // must be exactly one connect followed by one write, both on the select thread.
      if (event.code != SockEventTimer) {
        outcome.push_back(event);
      }
    }
    ASSERT_EQ(outcome.size(), 2u);
    EXPECT_EQ(outcome[0].code, SockEventConnect);
    EXPECT_EQ(outcome[0].argument, 0);
    EXPECT_EQ(outcome[1].code, SockEventWrite);
    EXPECT_EQ(outcome[0].tid, client->selectTid.load());
    EXPECT_EQ(outcome[1].tid, client->selectTid.load());
    const int peer = server.AcceptOne();
    EXPECT_GE(peer, 0);
    ::close(peer);
  }
}

TEST_F(SelectSocketTest, RefusedConnectReportsOnceThenOnlyTimers) {
  auto client = MakeProbe();
  ASSERT_TRUE(client->Create(0, kSockStream, SockEventAll));
  ASSERT_TRUE(client->Connect("127.0.0.1", FreePort(SOCK_STREAM)));
  ASSERT_TRUE(client->WaitFor([&] { return client->CountLocked(SockEventConnect) >= 1; }));
  const size_t afterConnect = client->Events().size();
  ASSERT_TRUE(client->WaitFor([&] { return client->CountLocked(SockEventTimer, IdleTick) >= 2; }));
  const auto events = client->Events();
  EXPECT_EQ(events[afterConnect - 1].code, SockEventConnect);
  EXPECT_EQ(events[afterConnect - 1].argument, ECONNREFUSED);
  EXPECT_EQ(client->Count(SockEventConnect), 1);
  EXPECT_EQ(client->Count(SockEventClose), 0);
  EXPECT_EQ(client->Count(SockEventWrite), 0);
  EXPECT_EQ(client->Count(SockEventRead), 0);
  EXPECT_LT(testing::ThreadCpuSeconds(client->selectTid.load()), 0.5);  // no spinning on the error
}

// The select thread's state letter in /proc ('S' while it sleeps in poll).
char ThreadState(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  // Gives '?' if the file could not be read, as when the thread has ended, or if the text stops
  // right after the name. Otherwise the state letter stands two characters past the last ')'.
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Waits until the probe's select thread has started and sleeps in poll, so that it has
// read its starting time from its clock before the test moves the clock.
bool WaitUntilPolling(Probe& probe) {
  return Eventually([&] {
    const pid_t tid = probe.selectTid.load();
    return tid != 0 && ThreadState(tid) == 'S';
  });
}

// IdleStalled means "nothing ready for twenty seconds": a pending or failed connect, an
// idle listener, a send waiting for room. A connected socket counts as writable, so an
// idle kept-alive connection is left to its idle ticks. The probe runs on a ManualClock
// moved one second at a time; each move must give one IdleTick at once.
TEST_F(SelectSocketTest, IdleStalledOnlyWhenNothingIsReady) {
  struct Case {
    const char* name;
    bool stalls;
    std::function<void(Probe&, RawListener&, int& peer)> setUp;
    std::function<bool(Probe&)> settled;  // with the probe's lock held
  };
  // Used for the peer's receive buffer and for the sender's send buffer, so the streaming case
  // fills both after a modest amount of data.
  const int small = 16384;
  const auto started = [](Probe&) { return true; };
  const std::vector<Case> cases = {
      {"idle listener", true,
       [](Probe& p, RawListener&, int&) {
         ASSERT_TRUE(p.Create(0, kSockStream, SockEventAll));
         ASSERT_TRUE(p.Listen(5));
       },
       started},
      {"socket never connected", true,
       [](Probe& p, RawListener&, int&) { ASSERT_TRUE(p.Create(0, kSockStream, SockEventAll)); },
       started},
      {"refused connect", true,
       [](Probe& p, RawListener&, int&) {
         ASSERT_TRUE(p.Create(0, kSockStream, SockEventAll));
         ASSERT_TRUE(p.Connect("127.0.0.1", FreePort(SOCK_STREAM)));
       },
       [](Probe& p) { return p.CountLocked(SockEventConnect) == 1; }},
      {"connected and idle", false,
       [](Probe& p, RawListener& server, int& peer) {
         ASSERT_TRUE(p.Create(0, kSockStream, SockEventAll));
         ASSERT_TRUE(p.Connect("127.0.0.1", server.port));
         peer = server.AcceptOne();
       },
       [](Probe& p) { return p.CountLocked(SockEventWrite) == 1; }},
      {"send waiting for room", true,
       [small](Probe& p, RawListener& server, int& peer) {
         // Fills the socket whenever it has room, as a streaming sender does.
         p.onSend = [small](Probe& self) {
           const std::string chunk(small, 'z');
           // Stops at the first send that takes nothing. The peer does not read, so from then on
           // the socket has no room and nothing is ready, which is the state this case needs.
           while (self.Send(chunk.data(), small) > 0) {
           }
         };
         ASSERT_TRUE(p.Create(0, kSockStream, SockEventAll));
         ASSERT_TRUE(p.SetSockOpt(SO_SNDBUF, &small, sizeof small));
         ASSERT_TRUE(p.Connect("127.0.0.1", server.port));
         peer = server.AcceptOne();
       },
       [](Probe& p) { return p.CountLocked(SockEventWrite) >= 1; }},
      {"datagram", false,
       [](Probe& p, RawListener&, int&) {
         // A datagram socket with nothing queued has room to send, so it counts as ready just as
         // the idle connection does and must not stall.
         ASSERT_TRUE(p.Create(FreePort(SOCK_DGRAM), kSockDatagram, SockEventAll));
       },
       started},
  };
  // Five seconds past the stall time, so the cases that must not stall are watched beyond the
  // point where the others do.
  constexpr int kSeconds = 25;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawListener server(small);
    // Declared before the probe so that it outlives it, and handed over before Create because
    // SetClock is refused once the select thread runs.
    ManualClock clock;
    int peer = -1;
    auto probe = MakeProbe();
    ASSERT_TRUE(probe->SetClock(clock));
    c.setUp(*probe, server, peer);
    // The setup's own events must be over before the clock moves. A connect or write handled after
    // the first Advance would restart the idle time and shift the tick at which the stall is
    // expected.
    ASSERT_TRUE(probe->WaitFor([&] { return c.settled(*probe); }));
    ASSERT_TRUE(WaitUntilPolling(*probe));
    // The clock moves one second and then waits for that second's tick. Moving it 25 seconds in
    // one go would not show that each idle second gives a tick of its own.
    for (int second = 1; second <= kSeconds; ++second) {
      clock.Advance(1s);
      ASSERT_TRUE(probe->WaitFor([&] {
        return probe->CountLocked(SockEventTimer, IdleTick) >= second;
      })) << "no IdleTick after idle second "
          << second;
    }
    if (c.stalls) {
      ASSERT_TRUE(
          probe->WaitFor([&] { return probe->CountLocked(SockEventTimer, IdleStalled) >= 1; }));
      int ticksBefore = 0;
      // The log keeps the order of the handler calls, so counting idle ticks up to the first
      // IdleStalled dates the stall: 19 if it came just before the twentieth tick, 20 if just
      // after.
      for (const auto& event : probe->Events()) {
        if (event.code == SockEventTimer && event.argument == IdleStalled) {
          break;
        }
        ticksBefore += event.code == SockEventTimer && event.argument == IdleTick ? 1 : 0;
      }
      // In the twentieth second with nothing ready, before or after that second's tick.
      EXPECT_GE(ticksBefore, 19);
      EXPECT_LE(ticksBefore, 20);
    } else {
      EXPECT_EQ(probe->Count(SockEventTimer, IdleStalled), 0);
    }
    // The exact count shows that a stall neither replaces an idle tick nor adds one.
    EXPECT_EQ(probe->Count(SockEventTimer, IdleTick), kSeconds);
    probe.reset();
    if (peer >= 0) {
      ::close(peer);
    }
  }
}

// Traffic keeps the idle events away: data every half second leaves no idle second for
// an IdleTick, and a connection arriving every five seconds keeps an idle listener from
// IdleStalled for longer than the stall time. Both run on a ManualClock.
TEST_F(SelectSocketTest, TrafficKeepsIdleEventsAway) {
  {
    SCOPED_TRACE("data every half second: no IdleTick until an idle second");
    ManualClock clock;
    RawListener server;
    ClientPair pair;
    Probe& client = *pair.client;
    ASSERT_TRUE(client.SetClock(clock));
    ConnectPair(pair, server);
    ASSERT_TRUE(client.WaitFor([&] { return client.CountLocked(SockEventWrite) == 1; }));
    EXPECT_FALSE(client.SetClock(SystemClock::Instance())) << "changed under a running thread";
    // Each byte is waited for before the clock moves, so it is taken at the current time and the
    // next gap is half a second. Fifty rounds make 25 seconds, longer than the stall time as well.
    for (int half = 1; half <= 50; ++half) {
      ASSERT_EQ(::send(pair.peer, "x", 1, 0), 1);
      ASSERT_TRUE(client.WaitFor([&] { return client.ReceivedSizeLocked() == size_t(half); }));
      clock.Advance(500ms);
    }
    // The fiftieth byte arrived at 24.5 s and the loop left the clock at 25 s. This moves it to 26
    // s, so a full second has passed without data and the first tick is due.
    clock.Advance(1s);
    ASSERT_TRUE(client.WaitFor([&] { return client.CountLocked(SockEventTimer, IdleTick) == 1; }));
    EXPECT_EQ(client.Count(SockEventTimer), 1);
  }
  {
    SCOPED_TRACE("a connection every five seconds: a listener that never stalls");
    ManualClock clock;
    auto listener = MakeProbe();
    ASSERT_TRUE(listener->SetClock(clock));
    ASSERT_TRUE(listener->Create(0, kSockStream, SockEventAll));
    ASSERT_TRUE(listener->Listen(5));
    const int port = LocalPort(listener->Socket());
    ASSERT_TRUE(WaitUntilPolling(*listener));
    std::vector<int> peers;
    // Connections come at 5, 10 and so on up to 45 seconds, nine in all. The longest quiet stretch
    // is five seconds, though the whole run is more than twice the stall time.
    for (int second = 1; second <= 45; ++second) {
      clock.Advance(1s);
      ASSERT_TRUE(listener->WaitFor(
          [&] { return listener->CountLocked(SockEventTimer, IdleTick) >= second; }));
      // The connection is made after this second's tick and accepted while the clock stands still,
      // so the next second is again a whole idle one and the tick count stays equal to second.
      if (second % 5 == 0) {
        peers.push_back(RawConnect(port));
        ASSERT_TRUE(listener->WaitFor(
            [&] { return listener->CountLocked(SockEventAccept) == second / 5; }));
      }
    }
    EXPECT_EQ(listener->Count(SockEventTimer, IdleStalled), 0);
    listener.reset();
    for (int peer : peers) {
      ::close(peer);
    }
  }
}

TEST_F(SelectSocketTest, ConnectSignalRunsOnTheSelectThread) {
  struct Signalled : Probe {
    std::atomic<pid_t> signalTid{0};
    void OnConnectSignal() override { signalTid.store(::gettid()); }
  };
  auto* probe = new Signalled;
  ASSERT_TRUE(probe->Create(0, kSockStream, SockEventAll));
  ASSERT_TRUE(probe->WaitFor([&] { return probe->selectTid.load() != 0; }));
  probe->SignalConnectEvent(SockEventRead);  // other codes do nothing
  EXPECT_FALSE(probe->ConnectSignalled());
  probe->SignalConnectEvent(SockEventConnect);
  // The select thread may already have taken the signal by now, so this holds only because taking
  // it does not clear the mark.
  EXPECT_TRUE(probe->ConnectSignalled());
  // OnConnectSignal does not go through Log and so wakes no WaitFor; the condition has to be
  // polled.
  EXPECT_TRUE(Eventually([&] { return probe->signalTid.load() == probe->selectTid.load(); }));
  probe->Close();
  probe->Dispose();
}

TEST_F(SelectSocketTest, ConnectAsyncToUnknownHostReportsMinusOneOnTheConnectThread) {
  auto client = MakeProbe();
  ASSERT_TRUE(client->Create(0, kSockStream, SockEventAll));
  ASSERT_TRUE(client->ConnectAsync("no-such-host.invalid", 80));
  // The name lookup runs on the connect thread, which reports its failure itself with -1. A
  // resolver may take long to give up, hence the limit above the usual one.
  ASSERT_TRUE(client->WaitFor([&] { return client->CountLocked(SockEventConnect, -1) == 1; }, 30s));
  ASSERT_TRUE(client->WaitFor([&] { return client->CountLocked(SockEventTimer, IdleTick) >= 1; }));
  for (const auto& event : client->Events()) {
    if (event.code == SockEventConnect) {
      EXPECT_NE(event.tid, client->selectTid.load());
    } else {
      EXPECT_EQ(event.code, SockEventTimer);  // the unconnected socket reports nothing
    }
  }
}

TEST_F(SelectSocketTest, PeerCloseIsReportedAfterItsData) {
  struct Case {
    const char* name;
    bool reset;
    int expected;
  };
  for (const Case& c : {Case{"orderly", false, 0}, Case{"reset", true, -1}}) {
    SCOPED_TRACE(c.name);
    RawListener server;
    ClientPair pair;
    ConnectPair(pair, server);
    ASSERT_EQ(::send(pair.peer, "bye", 3, 0), 3);
    if (!c.reset) {
      ::close(pair.peer);
    } else {
      ASSERT_TRUE(pair.client->WaitFor([&] { return pair.client->ReceivedSizeLocked() == 3; }));
      const linger hard = {1, 0};
      ::setsockopt(pair.peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      ::close(pair.peer);
    }
    pair.peer = -1;
    Probe& client = *pair.client;
    ASSERT_TRUE(client.WaitFor([&] { return client.CountLocked(SockEventClose) == 1; }));
    EXPECT_EQ(client.Received(), "bye");
    EXPECT_EQ(client.Count(SockEventClose, c.expected), 1);
    if (c.reset) {
      // Sending to a reset peer is an error, not SIGPIPE ending the process; so is
      // sending it a file's bytes, again and again.
      EXPECT_EQ(client.Send("x", 1), -1);
      const int file = ::memfd_create("netvane-sendfile", 0);
      ASSERT_EQ(::write(file, "xyz", 3), 3);
      for (int i = 0; i < 2; ++i) {
        int64_t offset = 0;
        EXPECT_EQ(client.SendFile(file, offset, 3), -1);
        EXPECT_EQ(errno, EPIPE);
        EXPECT_EQ(offset, 0);
      }
      ::close(file);
    }
    ASSERT_TRUE(client.WaitFor([&] { return client.CountLocked(SockEventTimer, IdleTick) >= 1; }));
    const auto events = client.Events();
    size_t closeAt = 0;
    while (events[closeAt].code != SockEventClose) {
      ++closeAt;
    }
    for (size_t i = closeAt + 1; i < events.size(); ++i) {
      EXPECT_EQ(events[i].code, SockEventTimer);
    }
  }
}

// A handler that does not call the base handler mutes its kind; the other kinds go on,
// and readiness nobody takes does not make the select thread spin.
TEST_F(SelectSocketTest, MutedHandlerStopsOnlyItsKind) {
  {
    SCOPED_TRACE("muted OnReceive leaving its data unread");
    RawListener server;
    ClientPair pair;
    pair.client->muteMask = SockEventRead;
    pair.client->readData = false;
    ConnectPair(pair, server);
    Probe& client = *pair.client;
    ASSERT_EQ(::send(pair.peer, "a", 1, 0), 1);
    ASSERT_TRUE(client.WaitFor([&] { return client.CountLocked(SockEventRead) == 1; }));
    const double cpuBefore = testing::ThreadCpuSeconds(client.selectTid.load());
    ASSERT_EQ(::send(pair.peer, "b", 1, 0), 1);
    const int ticks = client.Count(SockEventTimer, IdleTick);
    ASSERT_TRUE(
        client.WaitFor([&] { return client.CountLocked(SockEventTimer, IdleTick) >= ticks + 2; }));
    EXPECT_EQ(client.Count(SockEventRead), 1);
    EXPECT_LT(testing::ThreadCpuSeconds(client.selectTid.load()) - cpuBefore, 0.3);
  }
  {
    SCOPED_TRACE("muted OnTimer");
    RawListener server;
    ClientPair pair;
    pair.client->muteMask = SockEventTimer;
    ConnectPair(pair, server);
    Probe& client = *pair.client;
    ASSERT_TRUE(client.WaitFor([&] { return client.CountLocked(SockEventTimer) == 1; }));
    ASSERT_EQ(::send(pair.peer, "a", 1, 0), 1);
    ASSERT_TRUE(client.WaitFor([&] { return client.ReceivedSizeLocked() == 1; }));
    ASSERT_EQ(::send(pair.peer, "b", 1, 0), 1);
    ASSERT_TRUE(client.WaitFor([&] { return client.ReceivedSizeLocked() == 2; }));
    std::this_thread::sleep_for(2500ms);  // two more seconds of silence: no second tick
    EXPECT_EQ(client.Count(SockEventTimer), 1);
    EXPECT_GE(client.Count(SockEventRead), 2);
  }
}

TEST_F(SelectSocketTest, MaskedEventIsNeverDispatchedAndLeavesItsLatch) {
  const int mask = SockEventAll & ~SockEventRead & ~SockEventAccept;
  RawListener server;
  ClientPair pair;
  pair.client->muteMask = SockEventAll;  // latches stay set once a handler has run
  ConnectPair(pair, server, mask);
  Probe& client = *pair.client;
  ASSERT_EQ(::send(pair.peer, "data", 4, 0), 4);
  ASSERT_TRUE(client.WaitFor([&] { return client.CountLocked(SockEventTimer) >= 1; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(client.Count(SockEventRead), 0);
  // The unread data was there for the whole wait, so this shows that a masked event is dropped
  // before its latch is set, not after.
  EXPECT_FALSE(client.IsLatched(SockEventRead));

  struct Case {
    int code;
    bool dispatched;
  };
  for (const Case& c : {Case{SockEventRead, false}, Case{SockEventAccept, false},
                        Case{SockEventClose, true}, Case{4, false}, Case{128, false}}) {
    SCOPED_TRACE(c.code);
    // Dispatch is called straight from the test thread. Of these codes only SockEventClose reaches
    // its handler. As that handler is muted its latch stays set, which is why the second Dispatch
    // of the same code is dropped; the others are refused both times and leave no latch.
    const int before = client.Count(c.code);
    EXPECT_EQ(client.Dispatch(c.code, 0), c.dispatched);
    EXPECT_EQ(client.Count(c.code) - before, c.dispatched ? 1 : 0);
    EXPECT_EQ(client.IsLatched(c.code), c.dispatched);
    EXPECT_FALSE(client.Dispatch(c.code, 0));  // latched or masked: dropped
  }
}

TEST_F(SelectSocketTest, CloseTwiceActsOnce) {
  {
    SCOPED_TRACE("select thread running");
    auto probe = MakeProbe();
    ASSERT_TRUE(probe->Create(0, kSockStream, SockEventAll));
    probe->Close();
    probe->Close();
    // With a select thread running, Close does not wait for the end. The thread finishes the
    // closing, so the socket handle is checked after it has stopped.
    ASSERT_TRUE(Eventually([&] { return !probe->SelectThreadRunning(); }));
    probe->Close();  // after the thread ended: the socket is already gone
    EXPECT_EQ(probe->shutDownCalls.load(), 1);
    EXPECT_EQ(probe->threadEnds.load(), 1);
    EXPECT_EQ(probe->Socket(), kInvalidSocket);
  }
  {
    SCOPED_TRACE("no select thread");
    RawListener server;
    auto probe = MakeProbe();
    // Attach gives the probe a socket but no thread. Close then does the whole work in the caller,
    // and the handle is invalid as soon as it returns.
    ASSERT_TRUE(probe->Attach(RawConnect(server.port)));
    probe->Close();
    probe->Close();
    EXPECT_EQ(probe->shutDownCalls.load(), 1);
    EXPECT_EQ(probe->Socket(), kInvalidSocket);
  }
}

// The close count must be read after Dispose, so it lives outside the object.
TEST_F(SelectSocketTest, DisposeAfterTheThreadEndedDoesNotCallClose) {
  struct Counted : Probe {
    std::atomic<int>* closes = nullptr;
    void Close() override {
      closes->fetch_add(1);
      Probe::Close();
    }
  };
  for (const bool closeFirst : {true, false}) {
    SCOPED_TRACE(closeFirst ? "closed first" : "still running");
    std::atomic<int> closes{0};
    std::atomic<bool> destroyed{false};
    auto* probe = new Counted;
    probe->closes = &closes;
    probe->destroyed = &destroyed;
    ASSERT_TRUE(probe->Create(0, kSockStream, SockEventAll));
    if (closeFirst) {
      probe->Close();
      ASSERT_TRUE(Eventually([&] { return !probe->SelectThreadRunning(); }));
    }
    probe->Dispose();
    // Called from outside the select thread, Dispose has destroyed the object by the time it
    // returns, so no waiting is needed here.
    EXPECT_TRUE(destroyed.load());
    EXPECT_EQ(closes.load(), 1);  // the caller's Close, or Dispose's own
  }
}

TEST_F(SelectSocketTest, DisposeFromAHandlerIsFinishedByTheSelectThread) {
  std::atomic<bool> destroyed{false};
  RawListener server;
  auto* probe = new Probe;
  probe->destroyed = &destroyed;
  // Dispose is called on the very thread it would have to wait for, so the object is destroyed
  // only after the handler has returned. The test must not touch probe once the byte is sent.
  probe->onReceive = [](Probe& self) { self.Dispose(); };
  ASSERT_TRUE(probe->Create(0, kSockStream, SockEventAll));
  ASSERT_TRUE(probe->Connect("127.0.0.1", server.port));
  const int peer = server.AcceptOne();
  ASSERT_GE(peer, 0);
  ASSERT_EQ(::send(peer, "x", 1, 0), 1);
  EXPECT_TRUE(Eventually([&] { return destroyed.load(); }));
  ::close(peer);
}

TEST_F(SelectSocketTest, ResetRefusesWhileSocketsAreNotStarted) {
  std::vector<std::string> warnings;
  std::mutex lock;
  SetSocketWarningHandler([&](const char* text) {
    std::lock_guard guard(lock);
    warnings.emplace_back(text);
  });
  while (SocketsStarted()) StopSockets();
  auto probe = MakeProbe();  // the constructor's Reset warns as well
  EXPECT_FALSE(probe->Reset());
  // One warning from the constructor and one from the explicit Reset. After StartSockets the count
  // stays at 2, since a Reset that succeeds does not warn.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], kSocketsNotInitialisedMessage);
  EXPECT_EQ(warnings[1], kSocketsNotInitialisedMessage);
  ASSERT_TRUE(StartSockets());
  EXPECT_TRUE(probe->Reset());
  EXPECT_EQ(warnings.size(), 2u);
  // The handler refers to warnings and lock, so it must be removed before they go out of scope.
  SetSocketWarningHandler(nullptr);
}

TEST_F(SelectSocketTest, MulticastGoesToTheStoredGroupAndNeverReportsAClose) {
  const char* group = "239.255.42.7";
  const int port = FreePort(SOCK_DGRAM);
  auto first = MakeProbe();
  auto second = MakeProbe();  // another engine on this machine, same group and port
  auto sender = MakeProbe();
  ASSERT_TRUE(first->JoinMulticastGroup(group, port));
  ASSERT_TRUE(second->JoinMulticastGroup(group, port));
  ASSERT_TRUE(sender->OpenMulticastSender(group, port));
  EXPECT_TRUE(sender->IsDatagramMode());
  int ttl = 0;
  socklen_t ttlLength = sizeof ttl;
  ::getsockopt(sender->Socket(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &ttlLength);
  EXPECT_EQ(ttl, 64);
  char byte = 0;
  // The sender has not joined the group and has received nothing, so the 1 is not a waiting byte.
  // Datagram mode answers this way because a peek of 0 would read as a closed connection.
  EXPECT_EQ(sender->Peek(&byte, 1, MSG_PEEK), 1);

  ASSERT_EQ(sender->Send("hello", 5), 5);
  ASSERT_EQ(sender->Send("", 0), 0);  // an empty datagram is data, not a close
  for (Probe* receiver : {first.get(), second.get()}) {
    ASSERT_TRUE(receiver->WaitFor([&] { return receiver->CountLocked(SockEventRead) >= 2; }));
    EXPECT_EQ(receiver->Received(), "hello");
    // Each datagram gives a read event of its own, so the empty one shows up as a size of 0 after
    // the 5 of "hello", while the received text is unchanged.
    EXPECT_EQ(receiver->ReadSizes(), (std::vector<int>{5, 0}));
    EXPECT_EQ(receiver->SenderAddress(), "127.0.0.1");
    // The sender is bound to the group's port, so the receivers see that port as the source and
    // not one picked by the kernel.
    EXPECT_EQ(receiver->SenderPort(), port);
  }
  std::this_thread::sleep_for(300ms);
  for (Probe* socket : {first.get(), second.get(), sender.get()}) {
    EXPECT_EQ(socket->Count(SockEventClose), 0);
  }
  EXPECT_EQ(sender->Count(SockEventRead), 0);  // it did not join: it hears nothing
  EXPECT_EQ(CSelectSocket::Resolve("no-such-host.invalid"), INADDR_NONE);
  EXPECT_EQ(sender->SendTo("x", 1, "no-such-host.invalid", port), -1);
}

// A send that would block reports EAGAIN, then waits for writability without spinning.
TEST_F(SelectSocketTest, WouldBlockSendWaitsForWritability) {
  RawListener server(16384);
  ClientPair pair;
  ConnectPair(pair, server, SockEventAll, 16384);
  Probe& client = *pair.client;
  ASSERT_TRUE(client.WaitFor([&] { return client.CountLocked(SockEventWrite) == 1; }));
  const std::string chunk(16384, 'x');
  size_t queued = 0;
  for (;;) {
    const int sent = client.Send(chunk.data(), static_cast<int>(chunk.size()));
    if (sent < 0) {
      break;
    }
    queued += static_cast<size_t>(sent);
  }
  const int error = CSelectSocket::GetLastSocketError();
  EXPECT_TRUE(error == EAGAIN || error == EWOULDBLOCK) << error;
  const int sends = client.Count(SockEventWrite);
  const double cpuBefore = testing::ThreadCpuSeconds(client.selectTid.load());
  std::this_thread::sleep_for(1500ms);
  EXPECT_LT(testing::ThreadCpuSeconds(client.selectTid.load()) - cpuBefore, 0.3);

  std::vector<char> sink(1 << 20);
  size_t drained = 0;
  while (drained < queued) {
    const ssize_t got = ::recv(pair.peer, sink.data(), sink.size(), 0);
    ASSERT_GT(got, 0);
    drained += static_cast<size_t>(got);
  }
  // Writability after the would-block is reported once (perhaps already while blocked).
  ASSERT_TRUE(client.WaitFor([&] { return client.CountLocked(SockEventWrite) > sends; }));
}

// A handler blocked waiting to send to a peer that reads nothing is released by Close and
// by Dispose at once, not when its wait's bound passes.
TEST_F(SelectSocketTest, CloseAndDisposeEndAWaitForWritability) {
  for (const bool dispose : {false, true}) {
    SCOPED_TRACE(dispose ? "Dispose" : "Close");
    RawListener server(16384);
    ClientPair pair;
    std::atomic<bool> waiting{false};
    // -1 means the handler is still waiting; 0 is stored only once WaitWritable has returned
    // false.
    std::atomic<int> result{-1};
    pair.client->onConnect = [&](Probe& self) {
      // Sends as a sender does: until a send would block, then waits for room.
      const std::string chunk(65536, 'w');
      do {
        while (self.Send(chunk.data(), static_cast<int>(chunk.size())) > 0) {
        }
        waiting = true;
      } while (self.WaitWritable(20000));
      result = 0;
    };
    ConnectPair(pair, server, SockEventAll, 16384);
    ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
    // waiting is set just before WaitWritable is entered. The pause lets the handler get into the
    // wait, which is what the close has to interrupt.
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    if (dispose) {
      // The reset returns after the select thread has ended, so result is already set. Close does
      // not wait for the handler, so that branch has to poll for it.
      pair.client.reset();  // Dispose: joins the select thread
    } else {
      pair.client->Close();
      ASSERT_TRUE(Eventually([&] { return result.load() >= 0; }, 30s));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(result.load(), 0);
  }
}

TEST_F(SelectSocketTest, SendAllOnTheSelectThreadGivesUpAfterItsBound) {
  RawListener server(16384);
  ClientPair pair;
  std::atomic<int> sent{-1};
  std::atomic<int> error{0};
  std::atomic<double> cpu{-1};
  pair.client->onConnect = [&](Probe& self) {
    // 8 MiB is far more than the two small buffers hold, and the peer reads nothing, so SendAll
    // must run into its limit of 1500 ms.
    const std::string big(8 << 20, 'y');
    rusage before{}, after{};
    ::getrusage(RUSAGE_THREAD, &before);
    sent = self.SendAll(big.data(), static_cast<int>(big.size()), 1500);
    // errno belongs to the calling thread and later calls may change it, so it is saved here on
    // the select thread directly after SendAll.
    error = errno;
    ::getrusage(RUSAGE_THREAD, &after);
    auto seconds = [](const rusage& u) {
      return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    cpu = seconds(after) - seconds(before);
  };
  ConnectPair(pair, server, SockEventAll, 16384);
  Probe& client = *pair.client;
  // The connect event is logged after the hook has returned, so sent, error and cpu hold their
  // final values below.
  ASSERT_TRUE(client.WaitFor([&] { return client.CountLocked(SockEventConnect) == 1; }));
  EXPECT_GT(sent.load(), 0);
  EXPECT_LT(sent.load(), 8 << 20);
  // SendAll reports the part that went out as its result and the reason it stopped in errno. The
  // CPU limit shows that the 1.5 seconds were spent waiting, not retrying.
  EXPECT_EQ(error.load(), ETIMEDOUT);
  EXPECT_LT(cpu.load(), 0.5);
}

TEST_F(SelectSocketTest, TenMegabytesArriveIntact) {
  auto listener = MakeProbe();
  listener->acceptMask = SockEventAll;
  ASSERT_TRUE(listener->Create(0, kSockStream, SockEventAccept));
  ASSERT_TRUE(listener->Listen(5));
  auto client = MakeProbe();
  ASSERT_TRUE(client->Create(0, kSockStream, SockEventAll));
  ASSERT_TRUE(client->Connect("127.0.0.1", LocalPort(listener->Socket())));
  // Taken while the socket is open, since the handle is gone after Close, and compared later with
  // what the accepted side sees as its peer.
  const int clientPort = LocalPort(client->Socket());

  std::string data(10 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    // The byte depends on its position: index 0 gives 0, index 1 gives 7919 >> 3 = 989, cut to
    // 221. The pattern repeats every 2048 bytes, so most losses or swaps break the comparison, and
    // a lost whole period still changes the length.
    data[i] = static_cast<char>((i * 7919) >> 3);
  }
  ASSERT_EQ(client->SendAll(data.data(), static_cast<int>(data.size()), 60000),
            static_cast<int>(data.size()));
  // The server may still be reading here. What SendAll handed over must arrive before the close is
  // reported, and with 0 as for an orderly end.
  client->Close();
  ASSERT_TRUE(listener->WaitFor([&] { return listener->CountLocked(SockEventAccept) == 1; }));
  Probe* server = listener->Accepted().at(0);
  std::string address;
  int port = 0;
  ASSERT_TRUE(server->GetPeerName(address, port));
  EXPECT_EQ(address, "127.0.0.1");
  EXPECT_EQ(port, clientPort);
  ASSERT_TRUE(server->WaitFor([&] { return server->CountLocked(SockEventClose) == 1; }, 60s));
  EXPECT_EQ(server->Count(SockEventClose, 0), 1);
  // Compared with == inside EXPECT_TRUE, so a mismatch does not print ten megabytes twice.
  EXPECT_TRUE(server->Received() == data);
  // address and port still hold the values from the successful call above, so the checks below
  // show that a failing call clears them.
  EXPECT_FALSE(client->GetPeerName(address, port));  // closed: empty and 0
  EXPECT_EQ(address, "");
  EXPECT_EQ(port, 0);
}

}  // namespace
}  // namespace netvane
