#include "multicast/multicast_socket.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>

#include "component/notify_codes.h"

namespace netvane {
namespace {

bool IsWouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

// The channels whose sender threads are still sending after their engine let them go.
// Leaked on purpose: a sender thread may still end after static destruction began.
struct FinishingChannels {
  std::mutex lock;
  std::condition_variable ended;
  int count = 0;
};

FinishingChannels& Finishing() {
  static auto* channels = new FinishingChannels;
  return *channels;
}

}  // namespace

CMultiCastSocket::CMultiCastSocket(EngineLink link) : link_(std::move(link)) {}

CMultiCastSocket::~CMultiCastSocket() {
  StopSender();
}

bool CMultiCastSocket::Open(const std::string& group, int port) {
  if (port < 1 || port > 65535 || !Reset()) return false;
  // The channel keeps the system clock: it has no idle time to measure, and a channel
  // that finishes its sends after its engine has gone must not reach the engine's clock.
  // Resolved once: every datagram goes to the address the group named at the start.
  const uint32_t address = Resolve(group.c_str());
  char dotted[INET_ADDRSTRLEN] = {};
  if (address == INADDR_NONE || ::inet_ntop(AF_INET, &address, dotted, sizeof dotted) == nullptr)
    return false;
  if (!OpenMulticastSender(dotted, port) || !JoinMulticastGroup(dotted, port)) {
    Close();
    return false;
  }
  joined_ = true;
  receiving_.store(true);
  stopSending_.store(false);
  sender_ = std::thread(&CMultiCastSocket::SendLoop, this);
  return true;
}

void CMultiCastSocket::SendMessage(const Variant& data) {
  if (!data.IsByteArray() || !joined_) return;
  const Bytes& bytes = data.AsBytes();
  if (bytes.empty()) return;
  {
    std::lock_guard lock(sendLock_);
    messages_.push_back(bytes);
  }
  sendWake_.notify_one();
}

void CMultiCastSocket::SendLoop() {
  bool disposeHere = false;
  for (;;) {
    Bytes datagram;
    {
      std::unique_lock lock(sendLock_);
      datagram = NextDatagram(lock);
      if (datagram.empty()) {
        disposeHere = disposeWhenSent_;
        break;
      }
    }
    // A send that would block waits for room; any other failure drops this datagram
    // (the rest of the message goes out after it, as the next datagrams).
    const int size = static_cast<int>(datagram.size());
    while (Send(reinterpret_cast<const char*>(datagram.data()), size) < 0 && IsWouldBlock(errno) &&
           !stopSending_.load()) {
      WaitWritable(static_cast<int>(kPause.count()));
    }
    std::lock_guard lock(sendLock_);
    nextSend_ = std::chrono::steady_clock::now() + kPause;
  }
  if (!disposeHere) return;
  // The engine let the channel go while it was still sending: this thread owns it now.
  sender_.detach();
  CSelectSocket::Dispose();  // deletes this object
  FinishingChannels& finishing = Finishing();
  {
    std::lock_guard lock(finishing.lock);
    --finishing.count;
  }
  finishing.ended.notify_all();
}

Bytes CMultiCastSocket::NextDatagram(std::unique_lock<std::mutex>& lock) {
  // Each datagram is followed by the pause, so the group sees at most one datagram per
  // 200 ms whatever the messages' sizes; a left channel stops at its finishing time.
  for (;;) {
    if (stopSending_.load()) return {};
    const auto now = std::chrono::steady_clock::now();
    if (messages_.empty()) {
      if (finishing_) return {};
      sendWake_.wait(lock);
      continue;
    }
    if (finishing_ && now >= finishBy_) return {};
    if (now < nextSend_) {
      sendWake_.wait_until(lock, finishing_ ? std::min(nextSend_, finishBy_) : nextSend_);
      continue;
    }
    const Bytes& front = messages_.front();
    const size_t size = std::min(front.size() - frontSent_, static_cast<size_t>(kDatagramBytes));
    const auto from = front.begin() + static_cast<std::ptrdiff_t>(frontSent_);
    Bytes datagram(from, from + static_cast<std::ptrdiff_t>(size));
    frontSent_ += size;
    if (frontSent_ == front.size()) {
      messages_.pop_front();
      frontSent_ = 0;
    }
    return datagram;
  }
}

void CMultiCastSocket::FinishSending() {
  {
    std::lock_guard lock(sendLock_);
    if (finishing_) return;
    finishing_ = true;
    finishBy_ = std::chrono::steady_clock::now() + kFinishLimit;
  }
  sendWake_.notify_all();
}

void CMultiCastSocket::StopSender() {
  {
    std::lock_guard lock(sendLock_);
    stopSending_.store(true);
    messages_.clear();
    frontSent_ = 0;
  }
  sendWake_.notify_all();
  if (sender_.joinable()) sender_.join();
}

void CMultiCastSocket::FinishLeftChannels() {
  FinishingChannels& finishing = Finishing();
  std::unique_lock lock(finishing.lock);
  finishing.ended.wait(lock, [&] { return finishing.count == 0; });
}

Bytes CMultiCastSocket::TakeReceived(int max) {
  std::lock_guard lock(receiveLock_);
  const int count = static_cast<int>(std::min<int64_t>(std::max(max, 0), receiveQueue_.Size()));
  Bytes bytes(static_cast<size_t>(count));
  if (count > 0) receiveQueue_.Take(bytes.data(), 1, count);
  return bytes;
}

int CMultiCastSocket::ReceivedCount() {
  std::lock_guard lock(receiveLock_);
  return static_cast<int>(std::min<int64_t>(receiveQueue_.Size(), INT32_MAX));
}

std::string CMultiCastSocket::SenderHeader() {
  std::lock_guard lock(receiveLock_);
  return "FromURL: " + SenderAddress() + "\r\nFromPORT: " + std::to_string(SenderPort());
}

void CMultiCastSocket::Leave() {
  // Nothing more is received or taken for sending; what was queued still goes out.
  receiving_.store(false);
  joined_ = false;
  FinishSending();
}

void CMultiCastSocket::Dispose() {
  Leave();
  {
    std::lock_guard lock(sendLock_);
    if (!messages_.empty() && sender_.joinable() && !stopSending_.load()) {
      // The sender thread ends the object once the queue is out (or its time is up).
      disposeWhenSent_ = true;
      std::lock_guard count(Finishing().lock);
      ++Finishing().count;
      return;
    }
  }
  StopSender();
  CSelectSocket::Dispose();
}

void CMultiCastSocket::OnReceive(int error) {
  // A datagram longer than the buffer is read truncated (the kernel drops the rest of
  // it): the channel keeps its first kReceiveBufferBytes and goes on.
  char buffer[kReceiveBufferBytes];
  int received = 0;
  int receiveError = 0;
  {
    std::lock_guard lock(receiveLock_);
    received = Receive(buffer, sizeof buffer);
    receiveError = errno;
    // A left channel still reads what arrives, so that the socket does not stay
    // readable, and drops it.
    if (received > 0 && !receiving_.load()) received = 0;
    if (received > 0) receiveQueue_.Append(buffer, 1, received);
  }
  if (received > 0) {
    PostNotify(link_.notify, NotifyClientResponse, -1);
  } else if (received < 0 && !IsWouldBlock(receiveError)) {
    Close();
    return;
  }
  CSelectSocket::OnReceive(error);
}

}  // namespace netvane
