// The life of CSelectSocket's threads: Reset, starting the select thread, Close, Dispose
// (deferred when called on the object's own thread) and the short-lived connect threads.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "net/readiness_loop.h"
#include "net/select_socket.h"
#include "net/socket_startup.h"

namespace netvane {
namespace {

thread_local const CSelectSocket* t_selectOwner = nullptr;
thread_local const CSelectSocket* t_connectOwner = nullptr;

// The main thread's nice value, read once: priorities are steps around it.
int ProcessNice() {
  static const int nice = [] {
    errno = 0;
    const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
    return errno == 0 ? value : 0;
  }();
  return nice;
}

// A priority as a nice value: steps of one around the main thread's. Select and connect
// threads run at the lowest, two steps below the main thread: the engine's own loop (the
// bus, the events) wins when both want a processor, while against the other programs of a
// busy machine they keep most of a fair share (at nice 19 they got next to nothing).
int NiceFor(int priority) {
  const int step = priority <= kPriorityLowest        ? 2
                   : priority == kPriorityBelowNormal ? 1
                   : priority == kPriorityNormal      ? 0
                   : priority == kPriorityAboveNormal ? -1
                                                      : -2;
  return std::clamp(ProcessNice() + step, -20, 19);
}

// Linux keeps a nice value per thread; raising priority needs a privilege most users lack,
// and a failure leaves the thread at its inherited priority, which is harmless. A parked
// thread is handed only runs of its own nice value, so a reused one has it already.
void SetThreadNice(int nice) {
  thread_local int current = INT_MIN;
  if (nice == current) return;
  if (::setpriority(PRIO_PROCESS, ::gettid(), nice) == 0) current = nice;
}

}  // namespace

// ---- The select thread ----

bool CSelectSocket::Reset() {
  if (!SocketsStarted()) {
    ShowSocketWarning(kSocketsNotInitialisedMessage);
    return false;
  }
  if (OnSelectThread() || OnConnectThread()) {
    return false;  // cannot join itself
  }
  if (selectThread_.Joinable()) {
    if (threadRunning_.load()) {
      RequestStop();
    }
    selectThread_.Join();
  }
  connector_.Join(false);
  descriptor_.Close();  // a socket still open would otherwise leak
  latches_.SetMask(0);
  connectSignal_.store(false);
  connectSignalNew_.store(false);
  if (wakeFd_ >= 0 && wakeWritten_.exchange(false)) {
    uint64_t drained = 0;
    while (::read(wakeFd_, &drained, sizeof drained) > 0) {
    }
  }
  stopRequested_.store(false);
  datagram_.SetActive(false);
  listening_.store(false);
  latches_.ClearAll();
  closePending_.store(false);
  deadlineNs_.store(0);
  Touch();
  wantWrite_.store(false);
  sockState_.store(kIdle);
  socketType_.store(0);
  return true;
}
bool CSelectSocket::StartSelectThread(int eventMask, int priority) {
  latches_.SetMask(eventMask);
  if (threadRunning_.load()) {
    Wake();  // the mask may have changed what it watches
    return true;
  }
  if (selectThread_.Joinable()) {
    selectThread_.Join();  // an earlier run has ended
  }
  {
    std::lock_guard lock(endLock_);
    threadEnded_ = false;
  }
  threadRunning_.store(true);
  startGate_.store(false);
  try {
    selectThread_ =
        PooledThread::Start([this, priority] { SelectThreadMain(priority); }, NiceFor(priority));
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
    ReadinessLoop(*this).Run();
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
void CSelectSocket::Dispose() {
  if (OnSelectThread() || OnConnectThread()) {
    // A handler cannot join its own thread: that thread finishes the disposal once it
    // has left its loop (FinishDeferredDispose).
    deferredDisposer_.store(std::this_thread::get_id());
    Close();
    return;
  }
  if (selectThread_.Joinable()) {
    if (!WaitThreadEnd(500)) {
      Close();
    }
    selectThread_.Join();
  }
  connector_.Join(false);
  delete this;
}

void CSelectSocket::FinishDeferredDispose() {
  if (selectThread_.Joinable()) {
    if (selectThread_.Id() == std::this_thread::get_id()) {
      selectThread_.Detach();  // this thread deletes the object and then only returns
    } else {
      RequestStop();
      selectThread_.Join();
    }
  }
  connector_.Join(false);
  delete this;
}

bool CSelectSocket::WaitThreadEnd(int timeoutMs) {
  std::unique_lock lock(endLock_);
  return endCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [this] { return threadEnded_; });
}

void CSelectSocket::RequestStop() {
  stopRequested_.store(true);
  Wake();
}
bool CSelectSocket::OnSelectThread() const {
  return t_selectOwner == this;
}
bool CSelectSocket::OnConnectThread() const {
  return t_connectOwner == this;
}
// ---- Connect threads ----

bool CSelectSocket::ConnectAsync(const char* host, int port) {
  return connector_.Start(
      [this, host = std::string(host ? host : ""), port] { ConnectThreadMain(host, port); });
}

void CSelectSocket::ConnectThreadMain(const std::string& host, int port) {
  t_connectOwner = this;
  SetThreadNice(NiceFor(kPriorityLowest));
  if (!Connect(host.c_str(), port)) {
    Dispatch(SockEventConnect, -1);
  }
  t_connectOwner = nullptr;
  if (deferredDisposer_.load() == std::this_thread::get_id()) {
    FinishDeferredDispose();  // deletes the object: nothing of it is touched after this
  }
}

}  // namespace netvane
