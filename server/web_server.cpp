#include "server/web_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "component/notify_codes.h"
#include "cookies/cookie_directory.h"
#include "interfaces/method_table.h"
#include "server/file_stream.h"

namespace netvane {
namespace {

// Event mask of a connection's select thread: read, write, close and timer.
constexpr int kConnectionEvents = SockEventRead + SockEventWrite + SockEventClose + SockEventTimer;
// The one notification code of the server's own receiver: carried engine calls wait.
constexpr int kRunEngineCalls = 1;
// Largest file slice read into the buffer a connection's thread keeps for SendFile.
constexpr size_t kReusedReadBytes = size_t{64} << 10;

// Room for one slice of a response file. Up to kReusedReadBytes it is a buffer this thread
// keeps: a servlet may ask for a whole slice even of a small file, and a fresh buffer was
// allocated, faulted in and zeroed for every request. A larger slice gets room of its own,
// not zeroed, which goes back to the thread's heap once the slice is written: kept, it
// held a slice's size (256 KiB for Servlet.cHttp) on every pooled thread that had ever
// served a large file, and a busy server's memory climbed for minutes as its threads
// took turns at large downloads.
class SliceRoom {
 public:
  explicit SliceRoom(size_t bytes) {
    if (bytes <= kReusedReadBytes) {
      thread_local std::vector<uint8_t> reused;
      if (reused.size() < bytes) reused.resize(bytes);
      data_ = reused.data();
    } else {
      own_ = std::make_unique_for_overwrite<uint8_t[]>(bytes);
      data_ = own_.get();
    }
  }
  uint8_t* Data() const { return data_; }

 private:
  std::unique_ptr<uint8_t[]> own_;
  uint8_t* data_ = nullptr;
};

// A connection call's out values, in declared order.
void AppendOut(VariantList& out, int32_t value) {
  out.push_back(adaptor::OutLong(value));
}
void AppendOut(VariantList& out, const std::string& value) {
  out.push_back(adaptor::OutText(value));
}
void AppendOut(VariantList& out, ServerReadResult result) {
  out.push_back(adaptor::OutValue(std::move(result.retData)));
  out.push_back(adaptor::OutLong(result.retCount));
}

// Calls the typed `method` of `server` with the in values read as its parameters' types,
// in order, and appends its out values.
template <class C, class R, class... A>
void CallTyped(CWebServer& server, R (C::*method)(A...), const VariantList& in, VariantList& out) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    AppendOut(out, (server.*method)(adaptor::In<std::decay_t<A>>(in, I)...));
  }
  (std::index_sequence_for<A...>{});
}

// The calls a servlet makes on its connection, run at once on the calling thread.
struct ConnectionCall {
  std::string_view name;
  void (*run)(CWebServer& server, const VariantList& in, VariantList& out);
};
constexpr ConnectionCall kConnectionCalls[] = {
    {"ServerWrite", [](CWebServer& s, const VariantList& in,
                       VariantList& out) { CallTyped(s, &WebServerPart::ServerWrite, in, out); }},
    {"ServerRead", [](CWebServer& s, const VariantList& in,
                      VariantList& out) { CallTyped(s, &WebServerPart::ServerRead, in, out); }},
    {"ServerReadHeader",
     [](CWebServer& s, const VariantList& in, VariantList& out) {
       CallTyped(s, &WebServerPart::ServerReadHeader, in, out);
     }},
    {"ServerSendFile",
     [](CWebServer& s, const VariantList& in, VariantList& out) {
       CallTyped(s, &CWebServer::ServletSendFile, in, out);
     }},
};

// The engine reference every servlet of this server is handed: the calls on a
// connection run on the calling thread; every other call is carried to the main thread
// by the server and waits there for its result.
class ServletEngineRef final : public netvane::Dispatch {
 public:
  explicit ServletEngineRef(CWebServer& server) : server_(server) {}
  bool Invoke(std::string_view name, VariantList& args, Variant* result) override {
    const size_t inCount = args.size();
    if (!server_.CallOnConnection(name, args) && !server_.CallEngine(name, args)) return false;
    if (result != nullptr) *result = args.size() > inCount ? args[inCount] : Variant();
    return true;
  }

 private:
  CWebServer& server_;
};

}  // namespace

void CWebListener::OnAccept(int error) {
  server_.AcceptFrom(*this);
  // Every path re-arms: a refused or failed accept never stops the listener.
  CSelectSocket::OnAccept(error);
}

CWebServer::CWebServer(EngineLink link)
    : link_(std::move(link)), listener_(new CWebListener(*this)) {
  for (int i = 0; i < kMaxConnections; ++i) entries_[i].index = i;
  notify_ = link_.notify;
  callEngine_ = link_.callEngine;
  if (link_.mainThread != nullptr) callReceiver_ = link_.mainThread->AddReceiver(*this);
  engineRef_ = std::make_shared<ServletEngineRef>(*this);
  listener_->SetClock(ClockOf(link_));  // the listener's own idle times
}

CWebServer::~CWebServer() = default;

bool CWebServer::Open(const std::string& progId, int port, NotifyHandle notify,
                      EngineMethodCaller callEngine, CookieDirectory* fileCache) {
  if (IsListening()) return false;
  {
    std::lock_guard<std::mutex> hold(tableLock_);
    progId_ = progId;
    notify_ = notify;
  }
  fileCache_ = fileCache;
  callEngine_ = std::move(callEngine);
  if (!listener_->Reset()) return false;
  if (!listener_->Create(port, kSockStream, SockEventAccept) || !listener_->Listen(kBacklog)) {
    listener_->Close();
    return false;
  }
  return true;
}

void CWebServer::UseTls(std::shared_ptr<const TlsServerContext> context) {
  std::lock_guard<std::mutex> hold(tableLock_);
  tls_ = std::move(context);
}

bool CWebServer::IsListening() {
  // The listening flag stays set after a close until the next Reset; the descriptor
  // is gone at once.
  return listener_->IsListening() && listener_->Socket() != kInvalidSocket;
}

int CWebServer::ConnectionCount() {
  std::lock_guard<std::mutex> hold(tableLock_);
  return connectionCount_;
}

int CWebServer::ActiveCount() {
  std::lock_guard<std::mutex> hold(tableLock_);
  return placesHeld_;
}

int CWebServer::WaitingCount() {
  std::lock_guard<std::mutex> hold(tableLock_);
  return static_cast<int>(placeQueue_.size());
}

ConnState CWebServer::EntryState(int index) {
  if (index < 0 || index >= kMaxConnections) return ConnFree;
  if (OwnConnection(index) != nullptr) return ConnActive;
  std::lock_guard<std::mutex> hold(tableLock_);
  return static_cast<ConnState>(entries_[index].state);
}

int CWebServer::LocalPort() {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  const int fd = listener_->Socket();
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

void CWebServer::AcceptFrom(CWebListener& listener) {
  const bool accepting = !link_.acceptingWork || link_.acceptingWork();
  // The accept, the new connection and its thread's start happen outside the table lock,
  // which every connection's thread takes as it asks for a serving place: only the choice
  // of an entry and the entry itself are written under it. Nobody else takes an entry or
  // starts a connection's thread meanwhile (only this listener thread accepts, and the
  // server's Dispose ends the listener before it empties the table).
  int accepted = -1;
  bool rejected = false;
  SocketHandle handle = kInvalidSocket;
  sockaddr_in peer{};
  socklen_t peerLength = sizeof peer;
  std::string progId;
  std::shared_ptr<const TlsServerContext> tls;
  NotifyHandle notify;
  int free = -1;
  const auto lookAtTable = [&] {
    std::vector<CServletSocket*> reaped;
    {
      std::lock_guard<std::mutex> hold(tableLock_);
      reaped = TakeReaped();
      notify = notify_;
      free = FreeEntry();
      progId = progId_;
      tls = tls_;
    }
    for (CServletSocket* connection : reaped) connection->CSelectSocket::Dispose();
  };
  lookAtTable();
  // A full table makes room from the connections that have not sent a whole request: a
  // thousand held open without a byte keep nobody else out for longer than it takes to
  // close one of them.
  if (free < 0 && accepting && EvictLongestWaiting()) lookAtTable();
  if (!accepting) free = -1;
  if (!listener.AcceptHandle(handle, &peer, &peerLength)) {
    // Only a connection taken and closed is reported: an accept that failed (out of
    // descriptors) leaves it queued, and the next attempt comes after a pause.
  } else if (free < 0) {
    ::shutdown(handle, SHUT_RDWR);
    ::close(handle);
    rejected = true;
  } else {
    auto* connection = new CServletSocket(*this, free, std::move(progId), engineRef_);
    connection->SetClock(ClockOf(link_));  // before its select thread starts
    if (tls != nullptr) connection->UseTls(std::move(tls));
    if (peerLength >= sizeof peer && peer.sin_family == AF_INET) connection->KnowPeer(peer);
    if (!connection->Attach(handle, true)) {
      ::close(handle);
      delete connection;
    } else {
      int priority = kPriorityLowest;
      {
        std::lock_guard<std::mutex> hold(tableLock_);
        Entry& entry = entries_[free];
        entry = Entry{connection, ConnActive, free};
        priority = entry.priority;
        ++connectionCount_;
      }
      if (connection->StartSelectThread(kConnectionEvents, priority)) {
        accepted = free;
      } else {
        // Reaped as a closed connection (its thread never ran).
        std::lock_guard<std::mutex> hold(tableLock_);
        entries_[free].state = ConnClosing;
        rejected = true;
      }
    }
  }
  if (rejected) PostNotify(notify, NotifyConnRejected, -1);
  if (accepted >= 0) PostNotify(notify, NotifyConnAccepted, accepted);
}

std::vector<CServletSocket*> CWebServer::TakeReaped() {
  std::vector<CServletSocket*> reaped;
  for (Entry& entry : entries_) {
    if (entry.state != ConnClosing) continue;
    // A closed connection whose thread still runs may be waiting for the main thread (a
    // servlet's engine call); it is reaped by a later pass, once its thread has ended, so
    // that disposing it never waits on that call.
    if (entry.connection != nullptr && entry.connection->SelectThreadRunning()) continue;
    if (entry.connection != nullptr) reaped.push_back(entry.connection);
    entry = Entry{nullptr, ConnFree, entry.index};
    --connectionCount_;
  }
  return reaped;
}

int CWebServer::FreeEntry() const {
  for (int i = 0; i < kMaxConnections; ++i)
    if (entries_[i].state == ConnFree) return i;
  return -1;
}

bool CWebServer::EvictLongestWaiting() {
  CServletSocket* victim = nullptr;
  int index = -1;
  {
    std::lock_guard<std::mutex> hold(tableLock_);
    int64_t oldest = INT64_MAX;
    for (const Entry& entry : entries_) {
      if (entry.state != ConnActive || entry.connection == nullptr) continue;
      const int64_t since = entry.connection->WaitingForHeadSince();
      if (since > 0 && since < oldest) {
        oldest = since;
        victim = entry.connection;
        index = entry.index;
      }
    }
    if (victim == nullptr) return false;
    // Its select thread reads the end at once and closes the connection itself. The
    // shutdown goes through the socket, which keeps its number from being reused meanwhile.
    victim->CSelectSocket::ShutDown(SHUT_RDWR);
  }
  // Its entry is freed here as soon as its thread has ended: the new connection takes it.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (;;) {
    std::vector<CServletSocket*> reaped;
    bool gone = false;
    {
      std::lock_guard<std::mutex> hold(tableLock_);
      reaped = TakeReaped();
      gone = entries_[index].connection != victim;
    }
    for (CServletSocket* connection : reaped) connection->CSelectSocket::Dispose();
    if (gone) return true;
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void CWebServer::ActivatePending() {
  std::vector<CServletSocket*> reaped;
  {
    std::lock_guard<std::mutex> hold(tableLock_);
    reaped = TakeReaped();
  }
  for (CServletSocket* connection : reaped) connection->CSelectSocket::Dispose();
}

ServingPlace CWebServer::AskPlace(int index) {
  if (index < 0 || index >= kMaxConnections) return ServingPlace::Refused;
  std::lock_guard<std::mutex> hold(tableLock_);
  Entry& entry = entries_[index];
  if (entry.state != ConnActive) {
    LeavePlaceLocked(entry);
    return ServingPlace::Refused;
  }
  if (entry.placeHeld) return ServingPlace::Held;
  if (!entry.placeWaiting) {
    if (placesHeld_ < kMaxActive && placeQueue_.empty()) {
      entry.placeHeld = true;
      ++placesHeld_;
      return ServingPlace::Held;
    }
    entry.placeWaiting = true;
    placeQueue_.push_back(index);
  }
  return ServingPlace::Waiting;
}

void CWebServer::LeavePlace(int index) {
  if (index < 0 || index >= kMaxConnections) return;
  std::lock_guard<std::mutex> hold(tableLock_);
  LeavePlaceLocked(entries_[index]);
}

void CWebServer::LeavePlaceLocked(Entry& entry) {
  if (entry.placeWaiting) {
    entry.placeWaiting = false;
    const auto it = std::find(placeQueue_.begin(), placeQueue_.end(), entry.index);
    if (it != placeQueue_.end()) placeQueue_.erase(it);
  }
  if (entry.placeHeld) {
    entry.placeHeld = false;
    --placesHeld_;
  }
  // Free places go to the connections waiting, oldest first; each is woken to take it.
  while (placesHeld_ < kMaxActive && !placeQueue_.empty()) {
    Entry& next = entries_[placeQueue_.front()];
    placeQueue_.pop_front();
    next.placeWaiting = false;
    next.placeHeld = true;
    ++placesHeld_;
    if (next.connection != nullptr) next.connection->WakeSelectThread();
  }
}

void CWebServer::ConnectionClosed(int index) {
  NotifyHandle notify;
  {
    std::lock_guard<std::mutex> hold(tableLock_);
    Entry& entry = entries_[index];
    if (entry.state == ConnActive) entry.state = ConnClosing;
    LeavePlaceLocked(entry);
    notify = notify_;
  }
  PostNotify(notify, NotifyConnClosed, index);
}

void CWebServer::CloseListener() {
  listener_->Close();
}

CServletSocket* CWebServer::OwnConnection(int index) const {
  CServletSocket* own = CServletSocket::OnThisThread();
  return own != nullptr && own->Index() == index && own->ServedBy(*this) ? own : nullptr;
}

template <class F>
int CWebServer::WithConnection(int index, int fallback, F&& fn) {
  if (index < 0 || index >= kMaxConnections) return fallback;
  // A servlet's calls come on its connection's own thread, hundreds per response: they
  // need no table lock, which every other connection's thread takes too.
  if (CServletSocket* own = OwnConnection(index)) return fn(*own);
  // The table lock keeps the connection from being reaped while it is used; the
  // connection's own queue locks are taken inside it (table lock first, never after).
  std::lock_guard<std::mutex> hold(tableLock_);
  const Entry& entry = entries_[index];
  if (entry.state == ConnFree || entry.connection == nullptr) return fallback;
  return fn(*entry.connection);
}

std::string CWebServer::RequestHead(int index) {
  std::string head;
  WithConnection(index, 0, [&head](CServletSocket& c) {
    head = c.RequestHead();
    return 0;
  });
  return head;
}

int CWebServer::Write(int index, const uint8_t* data, int count) {
  return WithConnection(index, 0, [&](CServletSocket& c) { return c.Write(data, count); });
}

int CWebServer::Read(int index, Bytes& out, int max) {
  out.clear();
  return WithConnection(index, 0, [&](CServletSocket& c) { return c.Read(out, max); });
}

int CWebServer::SendFile(int index, const std::string& path, int offset, int length, int mode,
                         CookieDirectory* cache) {
  if (path.empty() || index < 0 || index >= kMaxConnections) return 0;
  if (EntryState(index) == ConnFree) return 0;
  // The file of this request's response, opened at its first ServerSendFile: the size
  // and every slice come from that one file.
  const auto responseFile = [&](int64_t& size) { return ResponseFileOf(index, path, size); };
  if ((mode & 4) != 0) {
    int64_t size = 0;
    const int fd = responseFile(size);
    if (fd < 0) return 0;
    ::close(fd);
    return size > INT32_MAX ? INT32_MAX : static_cast<int>(size);
  }
  if ((mode & 1) != 0) {
    if (offset < 0 || length <= 0) return 0;
    int64_t size = 0;
    const int fd = responseFile(size);
    if (fd < 0) return 0;
    // A plain connection sends the slice straight from the file (sendfile), so the
    // bytes are neither read here nor copied through the queue.
    if (offset < size) {
      int queued = -1;
      WithConnection(index, 0, [&](CServletSocket& c) {
        queued =
            c.WriteFile(fd, offset, static_cast<int>(std::min<int64_t>(size - offset, length)));
        return 0;
      });
      if (queued >= 0) return queued;
    }
    // No more room than the file has left: a small file's slice stays small.
    const auto want = static_cast<size_t>(std::clamp<int64_t>(size - offset, 1, length));
    const SliceRoom room(want);
    const ssize_t read = ::pread(fd, room.Data(), want, offset);
    ::close(fd);
    if (read <= 0) return 0;
    return Write(index, room.Data(), static_cast<int>(read));
  }
  if ((mode & 2) != 0 && cache != nullptr)
    return SendFileCached(index, path, offset, length, *cache);
  return 0;
}

int CWebServer::SendFileCached(int index, const std::string& path, int offset, int length,
                               CookieDirectory& cache) {
  // The file's bytes live in the shared region of its path, for every engine of the
  // machine, together with the identity of the version they are of: the bytes of the file
  // this response was opened on are served from there, or read from it and kept there.
  constexpr int32_t kLifetime = 60;
  if (offset < 0 || length <= 0) return 0;
  int64_t size = 0;
  const int fd = ResponseFileOf(index, path, size);
  if (fd < 0) return 0;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return 0;
  }
  const FileIdentity id{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
                        static_cast<int64_t>(info.st_size),
                        int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec};
  // No more room than the file has left: a small file's slice stays small.
  length = static_cast<int>(std::clamp<int64_t>(size - offset, 1, length));
  const SliceRoom room(static_cast<size_t>(length));
  uint8_t* const bytes = room.Data();

  int64_t got = 0;
  if (cache.LockDirectory()) {
    got = cache.ReadFileRange(path, id, bytes, offset, length, kLifetime);
    cache.UnlockDirectory();
  }
  if (got < length && offset + got < size) {
    // Not (all) kept yet: the slice comes from the file and goes into the region.
    const ssize_t read = ::pread(fd, bytes, static_cast<size_t>(length), offset);
    got = read > 0 ? read : 0;
    if (got > 0 && cache.LockDirectory()) {
      cache.WriteFileRange(path, id, bytes, offset, got, kLifetime);
      cache.UnlockDirectory();
    }
  }
  ::close(fd);
  return got > 0 ? Write(index, bytes, static_cast<int>(got)) : 0;
}

int CWebServer::ResponseFileOf(int index, const std::string& path, int64_t& size) {
  int fd = -1;
  WithConnection(index, 0, [&](CServletSocket& c) {
    fd = c.ResponseFile(path, size);
    return 0;
  });
  return fd;
}

int32_t CWebServer::ServletSendFile(int32_t connId, const std::string& path, int32_t offset,
                                    int32_t length, int32_t flags) {
  return ServerSendFile(connId, path, offset, length, flags, fileCache_);
}

bool CWebServer::CallOnConnection(std::string_view method, VariantList& args) {
  for (const ConnectionCall& call : kConnectionCalls) {
    if (call.name != method) continue;
    VariantList out;
    call.run(*this, args, out);
    args.insert(args.end(), std::make_move_iterator(out.begin()),
                std::make_move_iterator(out.end()));
    return true;
  }
  return false;
}

bool CWebServer::CallEngine(std::string_view method, VariantList& args) {
  if (link_.mainThread == nullptr) return false;
  PendingCall call;
  call.method = method;
  call.args = &args;
  if (link_.mainThread->IsMainThread()) {
    RunEngineCall(call);
    return call.ok;
  }
  {
    std::lock_guard<std::mutex> hold(callLock_);
    if (callsClosed_) return false;
    calls_.push_back(&call);
  }
  PostNotify(callReceiver_, kRunEngineCalls, 0);
  std::unique_lock<std::mutex> hold(callLock_);
  call.finished.wait(hold, [&call] { return call.done; });
  return call.ok;
}

void CWebServer::RunEngineCall(PendingCall& call) {
  call.ok = false;
  if (!callEngine_) return;
  VariantList out;
  try {
    call.ok = callEngine_(call.method, *call.args, out);
  } catch (...) {
    call.ok = false;
  }
  if (call.ok) call.args->insert(call.args->end(), out.begin(), out.end());
}

void CWebServer::OnNotify(int code, int) {
  if (code != kRunEngineCalls) return;
  for (;;) {
    PendingCall* call = nullptr;
    {
      std::lock_guard<std::mutex> hold(callLock_);
      if (calls_.empty()) return;
      call = calls_.front();
      calls_.pop_front();
    }
    RunEngineCall(*call);
    {
      // Signalled under the lock: the waiter owns the call and may end it (and its
      // signal) as soon as it sees done.
      std::lock_guard<std::mutex> hold(callLock_);
      call->done = true;
      call->finished.notify_one();
    }
  }
}

void CWebServer::Dispose() {
  // Calls still waiting for the main thread fail at once, so that no connection
  // thread is left waiting on the thread that is about to join it.
  {
    std::lock_guard<std::mutex> hold(callLock_);
    callsClosed_ = true;
    for (PendingCall* call : calls_) {
      call->done = true;
      call->ok = false;
      call->finished.notify_one();
    }
    calls_.clear();
  }

  // The listener first: no connection is accepted into the table being emptied.
  listener_->Close();
  listener_->Dispose();
  listener_ = nullptr;

  std::vector<CServletSocket*> connections;
  {
    std::lock_guard<std::mutex> hold(tableLock_);
    for (Entry& entry : entries_) {
      if (entry.connection != nullptr) connections.push_back(entry.connection);
      entry = Entry{nullptr, ConnFree, entry.index};
    }
    connectionCount_ = 0;
    placesHeld_ = 0;
    placeQueue_.clear();
  }
  for (CServletSocket* connection : connections) connection->Close();
  for (CServletSocket* connection : connections) connection->CSelectSocket::Dispose();
  if (link_.mainThread != nullptr && callReceiver_) link_.mainThread->RemoveReceiver(callReceiver_);
  delete this;
}

}  // namespace netvane
