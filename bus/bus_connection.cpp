#include "bus/bus_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <systemd/sd-id128.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <system_error>

#include "bus/bus_value.h"

namespace netvane {
namespace {

constexpr char kDisconnected[] = "org.freedesktop.DBus.Error.Disconnected";
constexpr char kInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";

uint64_t NowUsec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

BusReply ReplyFromMessage(sd_bus_message* m) {
  BusReply reply;
  if (sd_bus_message_is_method_error(m, nullptr)) {
    const sd_bus_error* e = sd_bus_message_get_error(m);
    reply.errorName = e && e->name ? e->name : "org.freedesktop.DBus.Error.Failed";
    reply.errorMessage = e && e->message ? e->message : "";
    return reply;
  }
  if (ReadBusValues(m, &reply.values) < 0) {
    reply.values.clear();
    reply.errorName = kInvalidArgs;
    reply.errorMessage = "The reply could not be read";
    return reply;
  }
  // The message's descriptors close with it; the receiver of the reply gets its own.
  TakeBusDescriptors(m, &reply.values);
  reply.ok = true;
  return reply;
}

std::system_error PeerError(int r, const char* what) {
  return std::system_error(-r, std::generic_category(), what);
}

struct PendingCall {
  BusConnection::DetailedReplyHandler done;
};

int OnCallReply(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  auto* pending = static_cast<PendingCall*>(userdata);
  // The slot, and `pending` with it, is freed by sd-bus after this returns.
  auto done = std::move(pending->done);
  if (done) done(ReplyFromMessage(m));
  return 1;
}

void DeletePendingCall(void* userdata) {
  delete static_cast<PendingCall*>(userdata);
}

const char* OrNull(const std::string& s) {
  return s.empty() ? nullptr : s.c_str();
}

}  // namespace

// ---- PeerWatch ----

struct PeerWatch::State {
  std::string name;
  std::function<void()> gone;
  bool fired = false;
  sd_bus_slot* match = nullptr;
  sd_bus_slot* query = nullptr;

  void Fire() {
    if (fired) return;
    fired = true;
    // `gone` may end the watch, and this State with it: touch nothing afterwards.
    auto callback = std::move(gone);
    if (callback) callback();
  }
};

void PeerWatch::StateDeleter::operator()(State* s) const {
  sd_bus_slot_unref(s->match);
  sd_bus_slot_unref(s->query);
  delete s;
}

PeerWatch::~PeerWatch() = default;

namespace {

int OnNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  const char* name = nullptr;
  const char* oldOwner = nullptr;
  const char* newOwner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
  if (newOwner[0] == '\0') static_cast<PeerWatch::State*>(userdata)->Fire();
  return 0;
}

int OnNameHasOwner(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  int hasOwner = 1;
  if (!sd_bus_message_is_method_error(m, nullptr)) sd_bus_message_read(m, "b", &hasOwner);
  if (!hasOwner) static_cast<PeerWatch::State*>(userdata)->Fire();
  return 1;
}

// The match is in place from here on; a peer that left before it was would never be
// reported by it, so ask the bus once whether the name is still there.
int OnMatchInstalled(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  auto* state = static_cast<PeerWatch::State*>(userdata);
  sd_bus_call_method_async(sd_bus_message_get_bus(m), &state->query, "org.freedesktop.DBus",
                           "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           OnNameHasOwner, state, "s", state->name.c_str());
  return 1;
}

}  // namespace

// ---- BusConnection ----

std::shared_ptr<BusConnection> BusConnection::OpenSession() {
  sd_bus* bus = nullptr;
  const int r = sd_bus_open_user(&bus);
  if (r < 0) throw std::system_error(-r, std::generic_category(), "cannot open the session bus");
  return std::make_shared<BusConnection>(Passkey{}, bus);
}

std::shared_ptr<BusConnection> BusConnection::Adopt(sd_bus* bus) {
  return std::make_shared<BusConnection>(Passkey{}, bus);
}

std::shared_ptr<BusConnection> BusConnection::OpenPeer(int fd) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0) {
    close(fd);
    throw PeerError(r, "cannot make a peer connection");
  }
  r = sd_bus_set_fd(bus, fd, fd);  // from here on the bus closes `fd`
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    if (sd_bus_get_fd(bus) < 0) close(fd);
    sd_bus_close_unref(bus);
    throw PeerError(r, "cannot start a peer connection");
  }
  return std::make_shared<BusConnection>(Passkey{}, bus);
}

std::shared_ptr<BusConnection> BusConnection::ServePeer(int fd, pid_t holder) {
  sd_bus* bus = nullptr;
  sd_id128_t id;
  int r = sd_bus_new(&bus);
  if (r < 0) {
    close(fd);
    throw PeerError(r, "cannot make a peer connection");
  }
  // From here on the kernel names the writing process of every byte queued for this end.
  const int on = 1;
  r = setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0 ? 0 : -errno;
  if (r >= 0) r = sd_id128_randomize(&id);
  if (r >= 0) r = sd_bus_set_fd(bus, fd, fd);
  // No anonymous peers: the other end authenticates as this user (EXTERNAL), which sd-bus
  // checks against the socket's credentials.
  if (r >= 0) r = sd_bus_set_server(bus, 1, id);
  if (r >= 0) r = sd_bus_set_description(bus, "netvane-peer");
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    if (sd_bus_get_fd(bus) < 0) close(fd);
    sd_bus_close_unref(bus);
    throw PeerError(r, "cannot serve a peer connection");
  }
  auto connection = std::make_shared<BusConnection>(Passkey{}, bus);
  connection->flushOnClose_ = false;
  connection->holder_ = holder;
  return connection;
}

BusConnection::~BusConnection() {
  // A served peer that stopped reading must not hold its server up.
  if (flushOnClose_) {
    sd_bus_flush_close_unref(bus_);
  } else {
    sd_bus_close_unref(bus_);
  }
}

std::string BusConnection::UniqueName() const {
  const char* name = nullptr;
  if (sd_bus_get_unique_name(bus_, &name) < 0 || !name) return {};
  return name;
}

bool BusConnection::IsOpen() const {
  return sd_bus_is_open(bus_) > 0;
}

int BusConnection::Fd() const {
  return sd_bus_get_fd(bus_);
}

int BusConnection::Events() const {
  return sd_bus_get_events(bus_);
}

uint64_t BusConnection::TimeoutUsec() const {
  uint64_t t = UINT64_MAX;
  if (sd_bus_get_timeout(bus_, &t) < 0) return UINT64_MAX;
  return t;
}

int BusConnection::PollTimeoutMs() const {
  const uint64_t t = TimeoutUsec();
  if (t == UINT64_MAX) return -1;
  const uint64_t now = NowUsec();
  if (t <= now) return 0;
  const uint64_t ms = (t - now + 999) / 1000;
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

bool BusConnection::HolderWroteNext() const {
  const int fd = sd_bus_get_fd(bus_);
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  // Peeking takes nothing: sd-bus reads the same bytes next. The kernel never joins two
  // writers' bytes in one read of a socket with SO_PASSCRED, so these credentials are
  // those of every byte sd-bus's next read can return.
  const ssize_t n = recvmsg(fd, &mh, MSG_PEEK | MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n <= 0) return true;  // nothing queued, the end, or an error sd-bus will meet too
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
        c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
      ucred who{};
      std::memcpy(&who, CMSG_DATA(c), sizeof who);
      return who.pid == holder_;
    }
  }
  return false;  // no sender named: not served
}

int BusConnection::ProcessOnce() {
  if (holder_ > 0 && !HolderWroteNext()) Refuse();
  return sd_bus_process(bus_, nullptr);
}

void BusConnection::Refuse() {
  const int fd = sd_bus_get_fd(bus_);
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);
  // From the shutdown on nothing more can be written to the socket; what is queued is
  // dropped unread (descriptors in it are closed by the kernel), so sd-bus meets the end
  // next and serves none of it.
  char discard[4096];
  while (::recv(fd, discard, sizeof discard, MSG_DONTWAIT) > 0) {
  }
}

bool BusConnection::ProcessOwn() {
  for (;;) {
    const int r = ProcessOnce();
    if (r < 0) return false;
    if (r == 0) return true;
  }
}

bool BusConnection::ProcessPending() {
  auto keep = shared_from_this();  // a handler run from here may drop the last owner
  // Inside one of its own handlers sd-bus cannot process this connection (a call from
  // there waiting for a companion's reply, say); the rest of the group it can.
  const bool open = sd_bus_get_current_message(bus_) != nullptr || ProcessOwn();
  ProcessCompanions();
  return open;
}

void BusConnection::ProcessCompanions(const std::function<bool()>& afterEach,
                                      const ProcessFilter& wanted) {
  if (companions_.empty()) return;
  bool stop = false;
  // A handler may add or drop companions meanwhile: work on the group as it is now.
  for (const std::shared_ptr<BusConnection>& held : Companions()) {
    if (stop) return;
    BusConnection& companion = *held;
    if (sd_bus_get_current_message(companion.bus_) != nullptr) continue;  // in its handler
    if (wanted && !wanted(companion)) continue;
    for (;;) {
      const int r = companion.ProcessOnce();
      stop = afterEach && afterEach();
      if (r == 0) break;
      // A handler's own failure comes back here too; only a closed connection is final.
      if (r < 0 && !companion.IsOpen()) break;
      // Messages sd-bus has read already make its time-out 0 and the rest wait in the
      // socket, so the owner's loop comes back for them.
      if (stop) break;
    }
    if (companion.IsOpen()) continue;
    const auto it = std::find_if(companions_.begin(), companions_.end(), [&](const Companion& x) {
      return x.connection.get() == &companion;
    });
    if (it == companions_.end()) continue;  // dropped by a handler meanwhile
    std::function<void()> closed = std::move(it->closed);
    companion.group_.reset();
    companions_.erase(it);
    if (closed) closed();
  }
}

std::vector<const BusConnection*> BusConnection::WaitGroup(uint64_t maxUsec) {
  std::vector<pollfd> fds;
  std::vector<const BusConnection*> polled;
  uint64_t deadline = maxUsec == UINT64_MAX ? UINT64_MAX : NowUsec() + maxUsec;
  auto add = [&](const BusConnection& c) {
    fds.push_back({c.Fd(), static_cast<short>(c.Events()), 0});
    polled.push_back(&c);
    deadline = std::min(deadline, c.TimeoutUsec());
  };
  // One inside its own handler cannot be processed now: waiting on it would only spin.
  if (sd_bus_get_current_message(bus_) == nullptr) add(*this);
  for (const Companion& c : companions_) {
    if (sd_bus_get_current_message(c.connection->bus_) == nullptr) add(*c.connection);
  }
  int timeout = -1;
  if (deadline != UINT64_MAX) {
    const uint64_t now = NowUsec();
    const uint64_t ms = deadline <= now ? 0 : (deadline - now + 999) / 1000;
    timeout = ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
  }
  ::poll(fds.data(), fds.size(), timeout);
  std::vector<const BusConnection*> ready;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents != 0 || polled[i]->Due()) ready.push_back(polled[i]);
  }
  return ready;
}

bool BusConnection::ProcessReady(const std::vector<const BusConnection*>& ready) {
  auto keep = shared_from_this();  // a handler run from here may drop the last owner
  const auto isReady = [&ready](const BusConnection& c) {
    return std::find(ready.begin(), ready.end(), &c) != ready.end();
  };
  // Only the ready ones: sd-bus asked for nothing reads the socket only to find it empty.
  const bool open = sd_bus_get_current_message(bus_) != nullptr || !isReady(*this) || ProcessOwn();
  ProcessCompanions(nullptr, isReady);
  return open;
}

bool BusConnection::Wait(uint64_t maxUsec) {
  if (companions_.empty()) {
    if (sd_bus_wait(bus_, maxUsec) < 0) return false;
    return ProcessPending();
  }
  return ProcessReady(WaitGroup(maxUsec));
}

bool BusConnection::RunUntil(const std::function<bool()>& done, uint64_t maxUsec) {
  if (auto group = group_.lock()) return group->RunUntil(done, maxUsec);
  auto keep = shared_from_this();  // a handler run from here may drop the last owner
  const uint64_t deadline = maxUsec == UINT64_MAX ? UINT64_MAX : NowUsec() + maxUsec;
  std::optional<std::vector<const BusConnection*>> ready;  // none yet: everything
  for (;;) {
    if (!(ready ? ProcessReady(*ready) : ProcessPending())) return done();
    if (done()) return true;
    const uint64_t now = NowUsec();
    if (now >= deadline) return false;
    const uint64_t left = deadline == UINT64_MAX ? UINT64_MAX : deadline - now;
    if (companions_.empty()) {
      ready.reset();
      if (sd_bus_wait(bus_, left) < 0) return done();
    } else {
      ready = WaitGroup(left);
    }
  }
}

void BusConnection::AddCompanion(const std::shared_ptr<BusConnection>& companion,
                                 std::function<void()> closed) {
  companion->group_ = weak_from_this();
  companions_.push_back({companion, std::move(closed)});
}

void BusConnection::RemoveCompanion(const BusConnection& companion) {
  std::erase_if(companions_, [&](const Companion& c) {
    if (c.connection.get() != &companion) return false;
    c.connection->group_.reset();
    return true;
  });
}

std::vector<std::shared_ptr<BusConnection>> BusConnection::Companions() const {
  std::vector<std::shared_ptr<BusConnection>> list;
  list.reserve(companions_.size());
  for (const Companion& c : companions_) list.push_back(c.connection);
  return list;
}

void BusConnection::Shutdown() {
  const int fd = sd_bus_get_fd(bus_);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

bool BusConnection::RequestName(const std::string& name) {
  const int r = sd_bus_request_name(bus_, name.c_str(), 0);
  return r >= 0 || r == -EALREADY;
}

bool BusConnection::ReleaseName(const std::string& name) {
  return sd_bus_release_name(bus_, name.c_str()) >= 0;
}

PeerWatch BusConnection::WatchPeer(const std::string& uniqueName, std::function<void()> gone) {
  PeerWatch watch;
  watch.state_.reset(new PeerWatch::State{uniqueName, std::move(gone)});
  const std::string rule =
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
      "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
      uniqueName + "'";
  if (sd_bus_add_match_async(bus_, &watch.state_->match, rule.c_str(), OnNameOwnerChanged,
                             OnMatchInstalled, watch.state_.get()) < 0) {
    watch.state_.reset();  // no bus daemon (a peer-to-peer connection) or a bad name
  }
  return watch;
}

sd_bus_message* BusConnection::NewCall(const BusTarget& target, std::string_view signature,
                                       const VariantList& args, int* error) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &m, OrNull(target.destination), target.path.c_str(),
                                         OrNull(target.interface), target.member.c_str());
  if (r >= 0) r = AppendBusValues(m, signature, args);
  if (r < 0) {
    sd_bus_message_unref(m);
    *error = r;
    return nullptr;
  }
  return m;
}

bool BusConnection::CallAsync(const BusTarget& target, std::string_view signature,
                              const VariantList& args, ReplyHandler done, uint64_t timeoutUsec) {
  return CallAsyncDetailed(
      target, signature, args,
      [done = std::move(done)](BusReply reply) {
        if (done) done(reply.ok, std::move(reply.values));
      },
      timeoutUsec);
}

bool BusConnection::CallAsyncDetailed(const BusTarget& target, std::string_view signature,
                                      const VariantList& args, DetailedReplyHandler done,
                                      uint64_t timeoutUsec) {
  int error = 0;
  sd_bus_message* m = NewCall(target, signature, args, &error);
  if (!m) return false;
  auto* pending = new PendingCall{std::move(done)};
  sd_bus_slot* slot = nullptr;
  const int r = sd_bus_call_async(bus_, &slot, m, OnCallReply, pending, timeoutUsec);
  sd_bus_message_unref(m);
  if (r < 0) {
    delete pending;
    return false;
  }
  // The bus owns the slot from here on; `pending` lives exactly as long as it.
  sd_bus_slot_set_destroy_callback(slot, DeletePendingCall);
  sd_bus_slot_set_floating(slot, 1);
  sd_bus_slot_unref(slot);
  return true;
}

BusReply BusConnection::Call(const BusTarget& target, std::string_view signature,
                             const VariantList& args, uint64_t timeoutUsec) {
  BusReply failed;
  failed.errorName = kInvalidArgs;
  failed.errorMessage = "The call could not be sent";

  if (sd_bus_get_current_message(bus_) != nullptr) {
    int error = 0;
    sd_bus_message* m = NewCall(target, signature, args, &error);
    if (!m) return failed;
    sd_bus_message* reply = nullptr;
    sd_bus_error e = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call(bus_, m, timeoutUsec, &e, &reply);
    sd_bus_message_unref(m);
    BusReply result;
    if (r < 0) {
      result.errorName = e.name ? e.name : kDisconnected;
      result.errorMessage = e.message ? e.message : "";
    } else {
      result = ReplyFromMessage(reply);
    }
    sd_bus_error_free(&e);
    sd_bus_message_unref(reply);
    return result;
  }

  // Shared with the reply handler, which may run after this returns if the connection
  // broke while waiting.
  auto result = std::make_shared<std::optional<BusReply>>();
  if (!CallAsyncDetailed(
          target, signature, args, [result](BusReply reply) { *result = std::move(reply); },
          timeoutUsec)) {
    return failed;
  }
  RunUntil([&result] { return result->has_value(); }, UINT64_MAX);
  if (!result->has_value()) {
    BusReply lost;
    lost.errorName = kDisconnected;
    lost.errorMessage = "The connection was closed before the reply arrived";
    return lost;
  }
  return std::move(**result);
}

}  // namespace netvane
