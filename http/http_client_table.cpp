#include "http/http_client_table.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "component/notify_codes.h"
#include "component/start_in_turn.h"
#include "http/body_descriptor.h"
#include "http/byte_array_value.h"
#include "http/http_client_socket.h"
#include "http/http_helpers.h"

namespace netvane {
namespace {

constexpr char kBlankLine[] = "\r\n\r\n";

}  // namespace

CHttpClientTable::CHttpClientTable(EngineLink link) : link_(std::move(link)) {
  for (int i = 0; i < kSlots; ++i) slots_[i].index = i;
}

CHttpClientTable::~CHttpClientTable() = default;

void CHttpClientTable::SetNotifyHandle(NotifyHandle handle) {
  link_.notify = handle;
}

bool CHttpClientTable::Submit(const std::string& host, int port, const Variant& header,
                              const Variant& body, int reserved, int keepAlive) {
  if (link_.acceptingWork && !link_.acceptingWork()) {
    PostNotify(link_.notify, NotifyConnRejected, -1);
    return false;
  }
  int index = 0;
  const bool tls = (reserved & 1) != 0 || port == 443;
  bool reuse = FindIdle(host, port, index, tls);
  if (!reuse && !FindFree(index)) {
    PostNotify(link_.notify, NotifyConnRejected, -1);
    return false;
  }
  // The request bytes are checked before anything is queued: a refusal leaves a new
  // slot free and a kept-alive connection as it was.
  Bytes head;
  Bytes content;
  if (!FromByteArrayValue(header, head) || !FromByteArrayValue(body, content)) return false;
  if (reuse && !slots_[index].connection->OpenExchange()) {
    // The server closed it a moment ago (MarkClosed is on its way): a new connection.
    reuse = false;
    if (!FindFree(index)) {
      PostNotify(link_.notify, NotifyConnRejected, -1);
      return false;
    }
  }
  Slot& slot = slots_[index];
  CHttpClientSocket* connection = reuse ? slot.connection : new CHttpClientSocket();
  if (!reuse) {
    connection->SetClock(ClockOf(link_));  // before its select thread starts
    if (tls) connection->UseTls(ClientTls(), host);
    connection->OpenExchange();
    slot.lastError.clear();
  }
  // The request line is the client's own; its method tells whether the response has a body.
  // Its Content-Length tells how much a descriptor handed over for the body gives.
  const std::string_view headText(reinterpret_cast<const char*>(head.data()), head.size());
  int64_t bodyLength = -1;
  if (ContentLengthOf(headText, bodyLength) != BodyLength::Valid) bodyLength = -1;
  connection->ResetBuffers(RequestMethodOf(headText), bodyLength);
  connection->WriteUpload(reinterpret_cast<const char*>(head.data()), static_cast<int>(head.size()),
                          false);
  connection->WriteUpload(kBlankLine, 4, false);
  connection->WriteUpload(reinterpret_cast<const char*>(content.data()),
                          static_cast<int>(content.size()));
  connection->Setup(link_.notify, index, this, keepAlive, host, port);
  connection->SetLimits(slot.limits.connectMs, slot.limits.idleMs, slot.limits.totalMs);
  {
    std::lock_guard lock(lock_);
    slot.connection = connection;
    slot.host = host;
    slot.port = port;
    slot.tls = tls;
    // A reused connection that closed meanwhile has had its keep-alive cleared: it stays so.
    slot.keepAlive = keepAlive > 0 && (!reuse || slot.keepAlive);
    slot.index = index;
    slot.state = reuse ? SlotActive : SlotQueued;
    if (!reuse) ++instancesInUse_;
  }
  if (reuse) {
    connection->SendQueuedRequest();
  } else {
    Pump();
  }
  return true;
}

bool CHttpClientTable::FindIdle(const std::string& host, int port, int& index, bool tls) {
  std::lock_guard lock(lock_);
  for (const Slot& slot : slots_) {
    if (slot.state == SlotIdle && slot.keepAlive && slot.connection != nullptr &&
        slot.host == host && slot.port == port && slot.tls == tls) {
      index = slot.index;
      return true;
    }
  }
  return false;
}

bool CHttpClientTable::FindFree(int& index) {
  std::lock_guard lock(lock_);
  for (const Slot& slot : slots_) {
    if (slot.state == SlotFree && slot.connection == nullptr) {
      index = slot.index;
      return true;
    }
  }
  return false;
}

void CHttpClientTable::Pump() {
  std::vector<CHttpClientSocket*> reaped;
  {
    std::lock_guard lock(lock_);
    // An idle kept-alive connection holds one of the start places until it is reaped: a
    // request waiting for a place while idle ones hold them would wait for their keep-alive
    // to run out, with nothing in progress. As many idle ones as requests wait for a place
    // give theirs up (they close and are reaped below).
    int waiting = 0;
    for (const Slot& slot : slots_) waiting += slot.state == SlotQueued ? 1 : 0;
    for (int over = activeConnections_ + waiting - kMaxActive, i = 0; over > 0 && i < kSlots; ++i) {
      Slot& slot = slots_[i];
      if (slot.state != SlotIdle || !slot.keepAlive || !slot.started) continue;
      slot.keepAlive = false;
      --over;
    }
    for (Slot& slot : slots_) {
      if (slot.state != SlotIdle || slot.keepAlive) continue;
      if (slot.connection != nullptr) {
        // From here on the connection no longer speaks for this slot.
        slot.lastError = slot.connection->LastError();
        slot.connection->Detach();
        reaped.push_back(slot.connection);
        slot.connection = nullptr;
        --instancesInUse_;
      }
      if (slot.started) --activeConnections_;
      slot.started = false;
      slot.state = SlotFree;
      slot.limits = Limits{};
    }
    // A request whose whole deadline passed while it waited for its start ends now.
    for (Slot& slot : slots_) {
      if (slot.state != SlotQueued || slot.connection == nullptr) continue;
      const std::string due = slot.connection->TotalDeadlinePassed();
      if (!due.empty() && slot.connection->FailStart(due)) EndWithoutStart(slot);
    }
    StartInTurn(
        kSlots, kMaxActive, activeConnections_, scanStart_,
        [this](int i) { return slots_[i].state == SlotQueued; },
        [this](int i) { return StartConnection(i); });
  }
  // Outside the lock: a closing connection's thread may be waiting for it in MarkClosed.
  for (CHttpClientSocket* connection : reaped) connection->Dispose();
}

// Table lock held.
void CHttpClientTable::EndWithoutStart(Slot& slot) {
  // Its final event has been posted: the slot waits for it (MarkIdle), then is reaped.
  slot.state = SlotActive;
  slot.keepAlive = false;
}

// Table lock held (from Pump).
bool CHttpClientTable::StartConnection(int index) {
  Slot& slot = slots_[index];
  CHttpClientSocket* connection = slot.connection;
  if (connection == nullptr) return false;
  connection->NoteStart();
  if (!connection->Create(0, kSockStream, SockEventAll)) {
    connection->FailStart(std::string("no socket could be made: ") + std::strerror(errno));
    EndWithoutStart(slot);
    return false;
  }
  slot.started = true;
  slot.state = SlotActive;
  if (!connection->ConnectAsync(slot.host.c_str(), slot.port)) {
    connection->FailStart("no thread could be started to connect to " + slot.host);
    slot.keepAlive = false;
  }
  return true;
}

void CHttpClientTable::MarkClosed(int index, const CHttpClientSocket* connection) {
  if (index < 0 || index >= kSlots) return;
  std::lock_guard lock(lock_);
  Slot& slot = slots_[index];
  if (slot.connection != connection) return;
  slot.keepAlive = false;
  // A request in progress is reported first (a final event always comes for it); an
  // idle kept-alive connection is reaped as it is.
  if (slot.state != SlotActive && slot.state != SlotQueued) slot.state = SlotIdle;
}

void CHttpClientTable::MarkIdle(int index) {
  if (index < 0 || index >= kSlots) return;
  std::lock_guard lock(lock_);
  Slot& slot = slots_[index];
  if (slot.state == SlotActive || slot.state == SlotQueued) slot.state = SlotIdle;
}

int CHttpClientTable::InUseCount() {
  std::lock_guard lock(lock_);
  return instancesInUse_;
}

int CHttpClientTable::ActiveCount() {
  std::lock_guard lock(lock_);
  return activeConnections_;
}

int CHttpClientTable::SlotStateOf(int index) {
  if (index < 0 || index >= kSlots) return SlotFree;
  std::lock_guard lock(lock_);
  return slots_[index].state;
}

CHttpClientSocket* CHttpClientTable::ConnectionAt(int index) {
  if (index < 0 || index >= kSlots) return nullptr;
  return slots_[index].connection;  // changed only on this (the main) thread
}

int CHttpClientTable::ReadBody(int index, char* buffer, int max) {
  CHttpClientSocket* connection = ConnectionAt(index);
  return connection != nullptr && max > 0 ? connection->ReadBody(buffer, max) : 0;
}

int CHttpClientTable::WriteUpload(int index, const char* bytes, int length) {
  CHttpClientSocket* connection = ConnectionAt(index);
  return connection != nullptr ? connection->WriteUpload(bytes, length) : 0;
}

std::string CHttpClientTable::HeaderText(int index) {
  CHttpClientSocket* connection = ConnectionAt(index);
  return connection != nullptr ? connection->HeaderText() : std::string();
}

Variant CHttpClientTable::HeaderBytes(int index) {
  CHttpClientSocket* connection = ConnectionAt(index);
  return connection != nullptr ? connection->HeaderBytes() : Variant(Bytes{});
}

int CHttpClientTable::BodySize(int index) {
  CHttpClientSocket* connection = ConnectionAt(index);
  // ClientResponse carries the size as a 32-bit integer: a body of 2 GiB or more reports
  // the largest one rather than a wrapped, negative size.
  return connection != nullptr
             ? static_cast<int>(std::min<int64_t>(connection->BodySize(), INT32_MAX))
             : 0;
}

int CHttpClientTable::ResponseStatus(int index) {
  CHttpClientSocket* connection = ConnectionAt(index);
  return connection != nullptr ? connection->ResponseStatus() : 0;
}

void CHttpClientTable::ReleaseUploadWait(int index) {
  if (CHttpClientSocket* connection = ConnectionAt(index)) connection->ReleaseUploadWait();
}

std::string CHttpClientTable::AttachBody(int index, int fd, bool sink) {
  const int state = SlotStateOf(index);
  CHttpClientSocket* connection = ConnectionAt(index);
  if (connection == nullptr || (state != SlotActive && state != SlotQueued))
    return "The instance has no request";
  BodyDescriptor mine;
  std::string refused = OpenBodyDescriptor(fd, sink, mine);
  if (!refused.empty()) return refused;
  const CHttpClientSocket::Attach outcome =
      sink ? connection->AttachBodySink(mine.fd, mine.socket)
           : connection->AttachBodySource(mine.fd, mine.socket);
  if (outcome == CHttpClientSocket::Attach::Done) return {};
  ::close(mine.fd);
  if (outcome == CHttpClientSocket::Attach::Taken)
    return sink ? "The response body goes to a descriptor already"
                : "The request body comes from a descriptor already";
  return sink ? "The response has ended" : "The request has been sent";
}

std::string CHttpClientTable::Cancel(int index) {
  const int state = SlotStateOf(index);
  CHttpClientSocket* connection = ConnectionAt(index);
  if (connection == nullptr || state == SlotFree) return "The instance has no request";
  // Not under the table lock: the connection's close tells the table (MarkClosed).
  if (!connection->Cancel()) return "The instance's request has ended";
  std::lock_guard lock(lock_);
  Slot& slot = slots_[index];
  slot.keepAlive = false;
  if (slot.state == SlotQueued) EndWithoutStart(slot);  // never to be started
  return {};
}

std::string CHttpClientTable::SetLimits(int index, int connectMs, int idleMs, int totalMs) {
  if (index < 0 || index >= kSlots) return "No such instance";
  if (connectMs < 0 || idleMs < 0 || totalMs < 0) return "A limit cannot be negative";
  Slot& slot = slots_[index];
  slot.limits = Limits{connectMs, idleMs, totalMs};
  // The request in progress goes by them too.
  if (CHttpClientSocket* connection = ConnectionAt(index))
    connection->SetLimits(connectMs, idleMs, totalMs);
  return {};
}

std::shared_ptr<const TlsClientContext> CHttpClientTable::ClientTls() {
  if (tls_ == nullptr) {
    std::string error;
    tls_ = TlsClientContext::Make(trustFiles_, error);  // null: the handshake says why
  }
  return tls_;
}

std::string CHttpClientTable::SetTrust(const std::string& caFile) {
  std::vector<std::string> files = trustFiles_;
  files.push_back(caFile);
  std::string error;
  std::shared_ptr<const TlsClientContext> context = TlsClientContext::Make(files, error);
  if (context == nullptr) return error;
  // Connections made from here on verify with the new context; those running keep theirs.
  trustFiles_ = std::move(files);
  tls_ = std::move(context);
  return {};
}

std::string CHttpClientTable::LastError(int index) {
  if (index < 0 || index >= kSlots) return {};
  CHttpClientSocket* connection = ConnectionAt(index);
  return connection != nullptr ? connection->LastError() : slots_[index].lastError;
}

bool CHttpClientTable::HasBodySink(int index) {
  CHttpClientSocket* connection = ConnectionAt(index);
  return connection != nullptr && connection->HasBodySink();
}

bool CHttpClientTable::HasBodySource(int index) {
  CHttpClientSocket* connection = ConnectionAt(index);
  return connection != nullptr && connection->HasBodySource();
}

void CHttpClientTable::ReleaseCompleteWait(int index) {
  if (CHttpClientSocket* connection = ConnectionAt(index)) connection->ReleaseCompleteWait();
}

void CHttpClientTable::Dispose() {
  std::vector<CHttpClientSocket*> connections;
  {
    std::lock_guard lock(lock_);
    for (Slot& slot : slots_) {
      if (slot.connection == nullptr) continue;
      slot.connection->Detach();
      connections.push_back(slot.connection);
      slot.connection = nullptr;
      slot.state = SlotFree;
    }
    instancesInUse_ = 0;
    activeConnections_ = 0;
  }
  // All asked to stop first, so that their threads end together; then each is joined
  // and freed. Only then does the table go, which the threads may still have been using.
  for (CHttpClientSocket* connection : connections) connection->Close();
  for (CHttpClientSocket* connection : connections) connection->Dispose();
  delete this;
}

}  // namespace netvane
