#include "net/select_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "net/socket_startup.h"

namespace netvane {
namespace {

// A handler that left readable data (or a pending connection) untouched is asked again
// after this long rather than at once, so level-triggered readiness cannot spin.
constexpr int64_t kRetryNs = 100'000'000;

thread_local const CSelectSocket* t_selectOwner = nullptr;
thread_local const CSelectSocket* t_connectOwner = nullptr;
thread_local int t_sendAllDepth = 0;

// The idle clock. Its deadlines are a second or more apart (100 ms for a re-check), so
// the coarse monotonic clock (one scheduler tick of resolution, no time-counter read) is
// exact enough, and it is read on every Send and Receive.
int64_t NowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// WaitWritable and SendAll bound real waits, which may be short: the precise clock.
int64_t PreciseNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int LatchIndex(int event) {
  switch (event) {
    case SockEventRead:
      return 0;
    case SockEventWrite:
      return 1;
    case SockEventAccept:
      return 2;
    case SockEventConnect:
      return 3;
    case SockEventClose:
      return 4;
    case SockEventTimer:
      return 5;
    default:
      return -1;
  }
}

int NiceFor(int priority) {
  if (priority <= kPriorityLowest) {
    return 19;
  }
  if (priority == kPriorityBelowNormal) {
    return 10;
  }
  if (priority == kPriorityNormal) {
    return 0;
  }
  if (priority == kPriorityAboveNormal) {
    return -5;
  }
  return -10;
}

// Linux keeps a nice value per thread; raising priority needs a privilege most users lack,
// and a failure leaves the thread at its inherited priority, which is harmless.
void SetThreadNice(int nice) {
  (void)::setpriority(PRIO_PROCESS, ::gettid(), nice);
}

bool IsWouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

std::string Dotted(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

sockaddr_in MakeAddress(uint32_t address, int port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(static_cast<uint16_t>(port));
  result.sin_addr.s_addr = address;
  return result;
}

int PendingError(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    return errno;
  }
  return error;
}

int MillisecondsUntil(int64_t deadline, int64_t now) {
  if (deadline <= now) {
    return 0;
  }
  const int64_t ms = (deadline - now + 999'999) / 1'000'000;
  return static_cast<int>(std::min<int64_t>(ms, 1'000'000));
}

}  // namespace

CSelectSocket::CSelectSocket() {
  for (auto& latch : latches_) {
    latch.store(false);
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Reset();
}

CSelectSocket::~CSelectSocket() {
  // Dispose has joined both threads. Anything still joinable here means the object was
  // deleted another way; joining is still better than std::terminate.
  if (selectThread_.joinable()) {
    if (selectThread_.get_id() == std::this_thread::get_id()) {
      selectThread_.detach();
    } else {
      RequestStop();
      selectThread_.join();
    }
  }
  JoinConnectThreads(false);
  CloseDescriptor();
  if (wakeFd_ >= 0) {
    ::close(wakeFd_);
  }
}

// ---- Handlers ----

void CSelectSocket::OnReceive(int) {
  ReArm(SockEventRead);
}
void CSelectSocket::OnSend(int) {
  ReArm(SockEventWrite);
}
void CSelectSocket::OnClose(int) {
  ReArm(SockEventClose);
}
void CSelectSocket::OnConnect(int) {
  ReArm(SockEventConnect);
}
void CSelectSocket::OnAccept(int) {
  ReArm(SockEventAccept);
}
void CSelectSocket::OnTimer(int) {
  ReArm(SockEventTimer);
}

void CSelectSocket::ReArm(int event) {
  latches_[LatchIndex(event)].store(false);
  // Re-armed from another thread: the select thread may be waiting without this event's
  // readiness in its poll set.
  if (!OnSelectThread()) {
    Wake();
  }
}

bool CSelectSocket::Dispatch(int event, int argument) {
  const int index = LatchIndex(event);
  if (index < 0) {
    return false;
  }
  if ((eventMask_.load() & event) == 0) {
    return false;
  }
  // exchange: the select and connect threads may race for the same latch.
  if (latches_[index].exchange(true)) {
    return false;
  }
  switch (event) {
    case SockEventRead:
      OnReceive(argument);
      break;
    case SockEventWrite:
      OnSend(argument);
      break;
    case SockEventAccept:
      OnAccept(argument);
      break;
    case SockEventConnect:
      OnConnect(argument);
      break;
    case SockEventClose:
      OnClose(argument);
      break;
    case SockEventTimer:
      OnTimer(argument);
      break;
  }
  return true;
}

bool CSelectSocket::IsLatched(int event) const {
  const int index = LatchIndex(event);
  return index >= 0 && latches_[index].load();
}

bool CSelectSocket::CanDispatch(int mask, int event) const {
  return (mask & event) != 0 && !latches_[LatchIndex(event)].load();
}

// ---- Life cycle ----

bool CSelectSocket::Reset() {
  if (!SocketsStarted()) {
    ShowSocketWarning(kSocketsNotInitialisedMessage);
    return false;
  }
  if (OnSelectThread() || OnConnectThread()) {
    return false;  // cannot join itself
  }
  if (selectThread_.joinable()) {
    if (threadRunning_.load()) {
      RequestStop();
    }
    selectThread_.join();
  }
  JoinConnectThreads(false);
  CloseDescriptor();  // a socket still open would otherwise leak
  eventMask_.store(0);
  connectSignal_.store(false);
  connectSignalNew_.store(false);
  if (wakeFd_ >= 0) {
    uint64_t drained = 0;
    while (::read(wakeFd_, &drained, sizeof drained) > 0) {
    }
  }
  stopRequested_.store(false);
  datagramMode_.store(false);
  listening_.store(false);
  for (auto& latch : latches_) {
    latch.store(false);
  }
  closePending_.store(false);
  Touch();
  wantWrite_.store(false);
  sockState_.store(kIdle);
  socketType_.store(0);
  return true;
}

bool CSelectSocket::Create(int port, int type, int eventMask) {
  if (type != kSockStream && type != kSockDatagram) {
    errno = EINVAL;
    return false;
  }
  const int fd = ::socket(
      AF_INET, (type == kSockDatagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK,
      0);
  if (fd < 0) {
    return false;
  }
  if (type == kSockDatagram || port != 0) {
    const sockaddr_in address = MakeAddress(htonl(INADDR_ANY), port);
    {
      std::lock_guard lock(fieldsLock_);
      streamAddress_ = address;
    }
    // Several engines on one machine join the same group port; a restarted listener
    // must not wait for its old connections' TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (type == kSockDatagram) {
      // Receive only the groups this socket joined, not every group joined on the host.
      const int off = 0;
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return false;
    }
  }
  socketType_.store(type);
  sockState_.store(type == kSockDatagram ? kOpen : kIdle);
  socket_.store(fd);
  return StartSelectThread(eventMask, kPriorityLowest);
}

bool CSelectSocket::StartSelectThread(int eventMask, int priority) {
  eventMask_.store(eventMask);
  if (threadRunning_.load()) {
    Wake();  // the mask may have changed what it watches
    return true;
  }
  if (selectThread_.joinable()) {
    selectThread_.join();  // an earlier run has ended
  }
  {
    std::lock_guard lock(endLock_);
    threadEnded_ = false;
  }
  threadRunning_.store(true);
  startGate_.store(false);
  try {
    selectThread_ = std::thread(&CSelectSocket::SelectThreadMain, this, priority);
  } catch (const std::system_error&) {
    threadRunning_.store(false);
    std::lock_guard lock(endLock_);
    threadEnded_ = true;
    return false;
  }
  // Started "suspended": the thread waits until its handle is stored.
  startGate_.store(true);
  startGate_.notify_one();
  return true;
}

void CSelectSocket::SelectThreadMain(int priority) {
  startGate_.wait(false);
  t_selectOwner = this;
  SetThreadNice(NiceFor(priority));
  if (OnThreadStart()) {
    RunSelectLoop();
    OnThreadEnd();
    CloseSocket();
  }
  t_selectOwner = nullptr;
  const bool disposeHere = deferredDisposer_.load() == std::this_thread::get_id();
  threadRunning_.store(false);
  {
    std::lock_guard lock(endLock_);
    threadEnded_ = true;
  }
  endCv_.notify_all();
  // Unless a handler disposed of the object, the owner may free it from here on.
  if (disposeHere) {
    FinishDeferredDispose();
  }
}

void CSelectSocket::RunSelectLoop() {
  char peekByte = 0;
  bool connectPending = true;  // the first writability or error decides OnConnect
  bool watching = true;        // false once a close or error was seen
  bool hangup = false;         // hang-up seen while reading could not be dispatched
  int64_t lastReady = NowNs();
  int64_t readRetryAt = 0;  // while set, readable data waits for a handler that left it
  Touch();

  while (!stopRequested_.load()) {
    const int64_t tickNs = tickNs_.load();
    const int64_t stallNs = stallNs_.load();
    int64_t now = NowNs();
    if (connectSignalNew_.load() && connectSignalNew_.exchange(false)) {
      OnConnectSignal();
    }
    if (now - lastActivity_.load() >= tickNs) {
      lastActivity_.store(now);
      Dispatch(SockEventTimer, IdleTick);
      now = NowNs();
    }

    // What this pass watches. Reading only while a read (or, when listening, accept)
    // event could be dispatched, or a close reported; writing only while a connect is
    // pending or a send would block. Readiness that no handler takes would otherwise
    // make the level-triggered poll return at once, pass after pass.
    const int mask = eventMask_.load();
    const int fd = socket_.load();
    const bool listening = listening_.load();
    const int state = sockState_.load();
    const bool datagram = socketType_.load() == kSockDatagram;
    const bool connecting = connectPending && state == kConnecting;
    if (readRetryAt != 0 && now >= readRetryAt) {
      readRetryAt = 0;
    }
    short events = 0;
    bool include = false;
    if (fd >= 0 && watching && (listening || state != kIdle)) {
      if (listening) {
        if (readRetryAt == 0 && CanDispatch(mask, SockEventAccept)) {
          events = POLLIN;
        }
        include = events != 0;
      } else {
        const bool readable =
            CanDispatch(mask, SockEventRead) || (!datagram && CanDispatch(mask, SockEventClose));
        if (!connecting && readable && readRetryAt == 0) {
          events |= datagram ? POLLIN : (POLLIN | POLLRDHUP);
        }
        if (!hangup && (connectPending || wantWrite_.load())) {
          events |= POLLOUT;
        }
        include = !hangup || (events & POLLIN) != 0;
      }
    }
    // Until the stall deadline the socket counts as ready while it is writable as far as
    // anyone knows: connected, and no send waiting for room.
    const bool assumeWritable = fd >= 0 && watching && state != kIdle && !listening &&
                                !connectPending && !wantWrite_.load();
    int64_t deadline = lastActivity_.load() + tickNs;
    if (assumeWritable) {
      lastReady = now;
    } else {
      deadline = std::min(deadline, lastReady + stallNs);
    }
    if (readRetryAt != 0) {
      deadline = std::min(deadline, readRetryAt);
    }

    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {include ? fd : -1, events, 0}};
    const int result = ::poll(fds, 2, MillisecondsUntil(deadline, now));
    if (result < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;  // poll failing ends the thread like a stop request, without an event
    }
    if (fds[0].revents & POLLIN) {
      uint64_t drained = 0;
      (void)::read(wakeFd_, &drained, sizeof drained);
    }
    if (stopRequested_.load()) {
      break;
    }
    const short ready = include ? fds[1].revents : 0;
    if (ready == 0) {
      now = NowNs();
      if (!assumeWritable && now - lastReady >= stallNs) {
        lastReady = now;
        Dispatch(SockEventTimer, IdleStalled);
      }
      continue;
    }
    lastReady = now;  // the time before the poll is close enough for the stall clock
    if (ready & POLLNVAL) {
      break;  // the socket was closed under the thread
    }

    if (listening) {
      if (ready & (POLLERR | POLLHUP)) {
        watching = false;  // a listener that hung up accepts nothing more
      } else if (ready & POLLIN) {
        const uint32_t before = progress_.load();
        if (!Dispatch(SockEventAccept, 0) || progress_.load() == before) {
          readRetryAt = NowNs() + kRetryNs;
        }
      }
      continue;
    }

    if (connecting) {
      if (ready & (POLLOUT | POLLERR | POLLHUP)) {
        int error = PendingError(fd);
        if (error == 0 && (ready & (POLLERR | POLLHUP))) {
          error = ENOTCONN;
        }
        connectPending = false;
        wantWrite_.store(false);
        if (error == 0) {
          Dispatch(SockEventConnect, 0);
          Dispatch(SockEventWrite, 0);
        } else {
          watching = false;
          Dispatch(SockEventConnect, error);
        }
      }
      continue;
    }

    if (ready & POLLIN) {
      bool data = true;
      // POLLIN without a hang-up or error means bytes are queued, which is what the
      // one-byte peek would find; a datagram, even an empty one, is always data.
      if (!datagram && (ready & (POLLRDHUP | POLLHUP | POLLERR))) {
        const int peeked = Peek(&peekByte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked == 0) {
          data = false;
          watching = false;
          Dispatch(SockEventClose, 0);
        } else if (peeked < 0) {
          data = false;
          if (IsWouldBlock(errno) || errno == EINTR) {
            readRetryAt = NowNs() + kRetryNs;
          } else {
            watching = false;
            Dispatch(SockEventClose, -1);
          }
        }
      }
      if (data) {
        const uint32_t before = progress_.load();
        if (!Dispatch(SockEventRead, 0) || progress_.load() == before) {
          readRetryAt = NowNs() + kRetryNs;
        }
      }
    }
    if (!watching) {
      continue;
    }

    if ((ready & (POLLERR | POLLHUP)) && !(ready & POLLIN)) {
      if (datagram) {
        (void)PendingError(fd);  // clears it
        if (ready & POLLHUP) {
          watching = false;  // shut down locally: nothing more arrives
        }
        continue;
      }
      if ((ready & POLLERR) || connectPending || (events & POLLIN) ||
          (mask & (SockEventRead | SockEventClose)) == 0) {
        const int error = PendingError(fd);
        watching = false;
        if (connectPending) {
          connectPending = false;
          Dispatch(SockEventConnect, error);
        } else {
          Dispatch(SockEventClose, error);
        }
        continue;
      }
      hangup = true;  // reported through reading once a handler re-arms it
    }

    if (ready & POLLOUT) {
      wantWrite_.store(false);  // before the handlers, which may find a send blocking again
      if (connectPending) {
        connectPending = false;
        Dispatch(SockEventConnect, 0);
      }
      Dispatch(SockEventWrite, 0);
    }
  }
}

void CSelectSocket::Close() {
  if (closePending_.exchange(true)) {
    return;
  }
  if (threadRunning_.load()) {
    RequestStop();  // the select thread closes the socket as it leaves its loop
    return;
  }
  CloseSocket();
}

bool CSelectSocket::CloseSocket() {
  if (socket_.load() != kInvalidSocket) {
    ShutDown(2);
    CloseDescriptor();
  }
  closePending_.store(false);
  return true;
}

void CSelectSocket::CloseDescriptor() {
  const int fd = socket_.exchange(kInvalidSocket);
  if (fd < 0) {
    return;
  }
  // Operations that took the number before the exchange finish first (they never block:
  // the socket is non-blocking); later ones find no socket. Only then may the number be
  // given to another descriptor.
  for (int users = users_.load(); users != 0; users = users_.load()) {
    users_.wait(users);
  }
  ::close(fd);
}

void CSelectSocket::Dispose() {
  if (OnSelectThread() || OnConnectThread()) {
    // A handler cannot join its own thread: that thread finishes the disposal once it
    // has left its loop (FinishDeferredDispose).
    deferredDisposer_.store(std::this_thread::get_id());
    Close();
    return;
  }
  if (selectThread_.joinable()) {
    if (!WaitThreadEnd(500)) {
      Close();
    }
    selectThread_.join();
  }
  JoinConnectThreads(false);
  DeleteThis();
}

void CSelectSocket::FinishDeferredDispose() {
  if (selectThread_.joinable()) {
    if (selectThread_.get_id() == std::this_thread::get_id()) {
      selectThread_.detach();  // this thread deletes the object and then only returns
    } else {
      RequestStop();
      selectThread_.join();
    }
  }
  JoinConnectThreads(false);
  DeleteThis();
}

bool CSelectSocket::WaitThreadEnd(int timeoutMs) {
  std::unique_lock lock(endLock_);
  return endCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [this] { return threadEnded_; });
}

int CSelectSocket::DeleteThis() {
  delete this;
  return 0;
}

void CSelectSocket::Free() {
  delete this;
}

void CSelectSocket::RequestStop() {
  stopRequested_.store(true);
  Wake();
}

void CSelectSocket::Wake() {
  if (wakeFd_ < 0) {
    return;
  }
  const int saved = errno;  // callers report their own errno
  const uint64_t one = 1;
  (void)::write(wakeFd_, &one, sizeof one);
  errno = saved;
}

bool CSelectSocket::OnSelectThread() const {
  return t_selectOwner == this;
}
bool CSelectSocket::OnConnectThread() const {
  return t_connectOwner == this;
}

void CSelectSocket::Touch() {
  lastActivity_.store(NowNs());
}

// ---- Connecting ----

bool CSelectSocket::Connect(const char* host, int port) {
  const sockaddr_in address = MakeAddress(Resolve(host), port);
  {
    std::lock_guard lock(fieldsLock_);
    streamAddress_ = address;
  }
  if (address.sin_addr.s_addr == INADDR_NONE) {
    return false;
  }
  int error = 0;
  {
    const SocketUse use(*this);
    const int fd = use.fd();
    if (fd < 0) {
      error = EBADF;
    } else if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      error = errno;
    }
    // Only now may the select thread take writability as the connect's outcome.
    if (error == 0 || error == EINPROGRESS || error == EINTR) {
      sockState_.store(kConnecting);
    }
  }
  if (error == 0 || error == EINPROGRESS || error == EINTR) {
    Wake();
    return true;
  }
  Close();
  errno = error;
  return false;
}

bool CSelectSocket::ConnectAsync(const char* host, int port) {
  {
    std::lock_guard lock(fieldsLock_);
    connectHost_ = host ? host : "";
    connectPort_ = port;
  }
  JoinConnectThreads(true);  // earlier connect threads that have ended
  auto record = std::make_shared<ConnectRecord>();
  std::thread thread;
  try {
    thread = std::thread(&CSelectSocket::ConnectThreadMain, this, record);
  } catch (const std::system_error&) {
    return false;
  }
  {
    std::lock_guard lock(connectLock_);
    connectThreads_.push_back({std::move(thread), record});
  }
  record->stored.store(true);
  record->stored.notify_one();
  return true;
}

void CSelectSocket::ConnectThreadMain(const std::shared_ptr<ConnectRecord>& record) {
  record->stored.wait(false);
  t_connectOwner = this;
  SetThreadNice(NiceFor(kPriorityLowest));
  std::string host;
  int port = 0;
  {
    std::lock_guard lock(fieldsLock_);
    host = connectHost_;
    port = connectPort_;
  }
  if (!Connect(host.c_str(), port)) {
    Dispatch(SockEventConnect, -1);
  }
  t_connectOwner = nullptr;
  const bool disposeHere = deferredDisposer_.load() == std::this_thread::get_id();
  record->done.store(true);
  if (disposeHere) {
    FinishDeferredDispose();
  }
}

void CSelectSocket::JoinConnectThreads(bool onlyFinished) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(connectLock_);
    for (auto it = connectThreads_.begin(); it != connectThreads_.end();) {
      if (onlyFinished && !it->record->done.load()) {
        ++it;
        continue;
      }
      if (it->thread.get_id() == std::this_thread::get_id()) {
        it->thread.detach();  // the connect thread finishing a deferred disposal
      } else {
        ended.push_back(std::move(it->thread));
      }
      it = connectThreads_.erase(it);
    }
  }
  // Joined outside the lock: a connect thread's handler may itself call ConnectAsync.
  for (auto& thread : ended) {
    thread.join();
  }
}

bool CSelectSocket::Listen(int backlog) {
  int error = 0;
  {
    const SocketUse use(*this);
    const int fd = use.fd();
    if (fd < 0) {
      error = EBADF;
    } else if (::listen(fd, backlog) != 0) {
      error = errno;
    }
  }
  if (error != 0) {
    CloseDescriptor();
    errno = error;
    return false;
  }
  listening_.store(true);
  sockState_.store(kOpen);
  Wake();
  return true;
}

bool CSelectSocket::AcceptHandle(SocketHandle& out, sockaddr_in* peer, socklen_t* peerLength) {
  sockaddr_in from{};
  socklen_t length = sizeof from;
  int fd = -1;
  {
    const SocketUse use(*this);
    const int listener = use.fd();
    if (listener < 0) {
      errno = EBADF;
      return false;
    }
    fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &length,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
  }
  progress_.fetch_add(1);
  if (fd < 0) {
    return false;
  }
  if (peer) {
    const socklen_t room = peerLength ? *peerLength : sizeof *peer;
    std::memcpy(peer, &from, std::min<socklen_t>(room, length));
  }
  if (peerLength) {
    *peerLength = length;
  }
  out = fd;
  return true;
}

bool CSelectSocket::Accept(CSelectSocket& into, sockaddr_in* peer, socklen_t* peerLength) {
  SocketHandle handle = kInvalidSocket;
  if (!AcceptHandle(handle, peer, peerLength)) {
    return false;
  }
  return into.Attach(handle);
}

bool CSelectSocket::Attach(SocketHandle handle) {
  if (handle < 0) {
    return false;
  }
  const int flags = ::fcntl(handle, F_GETFL);
  if (flags >= 0) {
    ::fcntl(handle, F_SETFL, flags | O_NONBLOCK);
  }
  ::fcntl(handle, F_SETFD, FD_CLOEXEC);
  socketType_.store(kSockStream);
  sockState_.store(kOpen);
  socket_.store(handle);
  Wake();
  return true;
}

// ---- Sending and receiving ----

int CSelectSocket::Receive(char* buffer, int length, int flags) {
  Touch();
  if (datagramMode_.load()) {
    std::string address;
    int port = 0;
    const int received = ReceiveFrom(buffer, length, address, port, flags);
    if (received >= 0) {
      std::lock_guard lock(fieldsLock_);
      senderAddress_ = std::move(address);
      senderPort_ = port;
    }
    return received;
  }
  progress_.fetch_add(1);
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  const SocketUse use(*this);
  const int fd = use.fd();
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  return static_cast<int>(::recv(fd, buffer, static_cast<size_t>(length), flags));
}

int CSelectSocket::Send(const char* data, int length, int flags) {
  Touch();
  if (datagramMode_.load()) {
    std::string host;
    int port = 0;
    {
      std::lock_guard lock(fieldsLock_);
      host = destinationHost_;
      port = destinationPort_;
    }
    return SendTo(data, length, host.c_str(), port, flags);
  }
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  ssize_t sent = -1;
  int error = 0;
  {
    const SocketUse use(*this);
    const int fd = use.fd();
    if (fd < 0) {
      error = EBADF;
    } else {
      // MSG_NOSIGNAL: a peer's reset must end in an error, not in SIGPIPE.
      sent = ::send(fd, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
      if (sent < 0) {
        error = errno;
      }
    }
  }
  if (sent < 0) {
    if (IsWouldBlock(error) && t_sendAllDepth == 0) {
      WantWrite();
    }
    errno = error;
  }
  return static_cast<int>(sent);
}

int CSelectSocket::ReceiveFrom(char* buffer, int length, std::string& senderAddress,
                               int& senderPort, int flags) {
  progress_.fetch_add(1);
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  ssize_t received = -1;
  {
    const SocketUse use(*this);
    const int fd = use.fd();
    if (fd < 0) {
      errno = EBADF;
      return -1;
    }
    received = ::recvfrom(fd, buffer, static_cast<size_t>(length), flags,
                          reinterpret_cast<sockaddr*>(&from), &fromLength);
  }
  if (received >= 0) {
    {
      const int saved = errno;
      std::lock_guard lock(fieldsLock_);
      datagramPeer_ = from;
      errno = saved;
    }
    senderAddress = Dotted(from.sin_addr);
    senderPort = ntohs(from.sin_port);
  }
  return static_cast<int>(received);
}

int CSelectSocket::SendTo(const char* data, int length, const char* host, int port, int flags) {
  const sockaddr_in address = MakeAddress(Resolve(host), port);
  {
    std::lock_guard lock(fieldsLock_);
    datagramPeer_ = address;
  }
  if (address.sin_addr.s_addr == INADDR_NONE || length < 0) {
    errno = EINVAL;
    return -1;
  }
  ssize_t sent = -1;
  int error = 0;
  {
    const SocketUse use(*this);
    const int fd = use.fd();
    if (fd < 0) {
      error = EBADF;
    } else {
      sent = ::sendto(fd, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&address), sizeof address);
      if (sent < 0) {
        error = errno;
      }
    }
  }
  if (sent < 0) {
    if (IsWouldBlock(error) && t_sendAllDepth == 0) {
      WantWrite();
    }
    errno = error;
  }
  return static_cast<int>(sent);
}

int CSelectSocket::Peek(char* buffer, int length, int flags) {
  if (datagramMode_.load()) {
    return 1;
  }
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  const SocketUse use(*this);
  const int fd = use.fd();
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  return static_cast<int>(::recv(fd, buffer, static_cast<size_t>(length), flags));
}

void CSelectSocket::WantWrite() {
  wantWrite_.store(true);
  if (!OnSelectThread()) {
    Wake();
  }
}

bool CSelectSocket::WaitWritable(int timeoutMs) {
  const int64_t deadline = PreciseNowNs() + int64_t{std::max(timeoutMs, 0)} * 1'000'000;
  for (;;) {
    // The descriptor is read without the lock: a poll on a closed or reused number only
    // gives a wrong readiness, and the Send that follows finds the socket gone.
    pollfd entry = {socket_.load(), POLLOUT, 0};
    if (entry.fd < 0) {
      return false;
    }
    const int result = ::poll(&entry, 1, MillisecondsUntil(deadline, PreciseNowNs()));
    if (result > 0) {
      return true;  // writable, or an error the next Send reports
    }
    if (result == 0) {
      return false;
    }
    if (errno != EINTR) {
      return false;
    }
  }
}

int CSelectSocket::SendAll(const char* data, int length, int timeoutMs) {
  const int64_t deadline = PreciseNowNs() + int64_t{std::max(timeoutMs, 0)} * 1'000'000;
  int total = 0;
  int error = 0;
  ++t_sendAllDepth;  // this loop waits for writability itself
  while (total < length) {
    const int sent = Send(data + total, length - total, 0);
    if (sent > 0) {
      total += sent;
      continue;
    }
    error = sent < 0 ? errno : EAGAIN;
    if (!IsWouldBlock(error)) {
      break;
    }
    const int64_t now = PreciseNowNs();
    if (now >= deadline) {
      error = ETIMEDOUT;
      break;
    }
    WaitWritable(MillisecondsUntil(deadline, now));
  }
  --t_sendAllDepth;
  if (total < length) {
    // Bytes remain: let the select thread report writability as usual.
    if (error == ETIMEDOUT) {
      WantWrite();
    }
    errno = error;
  }
  return total;
}

// ---- Options, names, multicast ----

bool CSelectSocket::ShutDown(int how) {
  const SocketUse use(*this);
  const int fd = use.fd();
  if (fd < 0) {
    return true;
  }
  return ::shutdown(fd, how) == 0;
}

bool CSelectSocket::GetPeerName(std::string& address, int& port) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  bool ok = false;
  {
    const SocketUse use(*this);
    const int fd = use.fd();
    ok = fd >= 0 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
         peer.sin_family == AF_INET;
  }
  if (!ok) {
    address.clear();
    port = 0;
    return false;
  }
  address = Dotted(peer.sin_addr);
  port = ntohs(peer.sin_port);
  return true;
}

bool CSelectSocket::SetSockOpt(int option, const void* value, int length, int level) {
  const SocketUse use(*this);
  const int fd = use.fd();
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  return ::setsockopt(fd, level, option, value, static_cast<socklen_t>(length)) == 0;
}

int CSelectSocket::GetLastSocketError() {
  return errno;
}

uint32_t CSelectSocket::Resolve(const char* host) {
  if (host == nullptr || *host == '\0') {
    return INADDR_NONE;
  }
  in_addr numeric{};
  if (::inet_pton(AF_INET, host, &numeric) == 1) {
    return numeric.s_addr;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
    return INADDR_NONE;
  }
  const uint32_t address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(found);
  return address;
}

bool CSelectSocket::OpenMulticastSender(const char* group, int port) {
  {
    std::lock_guard lock(fieldsLock_);
    destinationHost_ = group ? group : "";
    destinationPort_ = port;
  }
  if (!datagramMode_.load() && !Create(port, kSockDatagram, SockEventAll)) {
    return false;
  }
  const int ttl = 64;
  if (!SetSockOpt(IP_MULTICAST_TTL, &ttl, sizeof ttl, IPPROTO_IP)) {
    return false;
  }
  const int loop = 1;  // engines on this machine hear each other
  SetSockOpt(IP_MULTICAST_LOOP, &loop, sizeof loop, IPPROTO_IP);
  datagramMode_.store(true);
  return true;
}

bool CSelectSocket::JoinMulticastGroup(const char* group, int port) {
  if (!datagramMode_.load() && !Create(port, kSockDatagram, SockEventAll)) {
    return false;
  }
  const uint32_t address = Resolve(group);
  if (address == INADDR_NONE) {
    return false;
  }
  ip_mreq request{};
  request.imr_multiaddr.s_addr = address;
  request.imr_interface.s_addr = htonl(INADDR_ANY);
  if (!SetSockOpt(IP_ADD_MEMBERSHIP, &request, sizeof request, IPPROTO_IP)) {
    return false;
  }
  const int loop = 1;
  SetSockOpt(IP_MULTICAST_LOOP, &loop, sizeof loop, IPPROTO_IP);
  datagramMode_.store(true);
  return true;
}

void CSelectSocket::SetIdleTimesForTest(int tickMs, int stallMs) {
  tickNs_.store(int64_t{tickMs} * 1'000'000);
  stallNs_.store(int64_t{stallMs} * 1'000'000);
  Wake();
}

void CSelectSocket::SignalConnectEvent(int event) {
  if (event != SockEventConnect) {
    return;
  }
  connectSignal_.store(true);
  connectSignalNew_.store(true);
  Wake();
}

std::string CSelectSocket::GetLocalHostName() {
  char name[256] = {};
  if (::gethostname(name, 255) != 0) {
    return {};
  }
  return name;
}

// ---- Field access ----

std::string CSelectSocket::DestinationHost() const {
  std::lock_guard lock(fieldsLock_);
  return destinationHost_;
}
int CSelectSocket::DestinationPort() const {
  std::lock_guard lock(fieldsLock_);
  return destinationPort_;
}
std::string CSelectSocket::SenderAddress() const {
  std::lock_guard lock(fieldsLock_);
  return senderAddress_;
}
int CSelectSocket::SenderPort() const {
  std::lock_guard lock(fieldsLock_);
  return senderPort_;
}
std::string CSelectSocket::ConnectHost() const {
  std::lock_guard lock(fieldsLock_);
  return connectHost_;
}
int CSelectSocket::ConnectPort() const {
  std::lock_guard lock(fieldsLock_);
  return connectPort_;
}
sockaddr_in CSelectSocket::StreamAddress() const {
  std::lock_guard lock(fieldsLock_);
  return streamAddress_;
}
sockaddr_in CSelectSocket::DatagramPeer() const {
  std::lock_guard lock(fieldsLock_);
  return datagramPeer_;
}

}  // namespace netvane
