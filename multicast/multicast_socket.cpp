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

}  // namespace

CMultiCastSocket::CMultiCastSocket(EngineLink link) : link_(std::move(link)) {}

CMultiCastSocket::~CMultiCastSocket() {
  StopSender();
}

bool CMultiCastSocket::Open(const std::string& group, int port) {
  if (port < 1 || port > 65535 || !Reset()) return false;
  SetClock(ClockOf(link_));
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
    sendQueue_.Append(bytes.data(), 1, static_cast<int>(bytes.size()));
  }
  sendWake_.notify_one();
}

void CMultiCastSocket::SendLoop() {
  char window[kDatagramBytes];
  // The earliest time of the next datagram: each one is followed by the pause, so the
  // group sees at most one datagram per 200 ms whatever the messages' sizes.
  auto next = std::chrono::steady_clock::now();
  std::unique_lock lock(sendLock_);
  for (;;) {
    sendWake_.wait(lock, [&] { return stopSending_.load() || !sendQueue_.IsEmpty(); });
    if (sendWake_.wait_until(lock, next, [&] { return stopSending_.load(); })) return;
    const int size = sendQueue_.Take(window, 1, kDatagramBytes);
    lock.unlock();
    // A send that would block waits for room; any other failure drops this datagram
    // (the bytes still queued go out after it, as the next datagrams).
    while (Send(window, size) < 0 && IsWouldBlock(errno) && !stopSending_.load()) {
      WaitWritable(static_cast<int>(kPause.count()));
    }
    next = std::chrono::steady_clock::now() + kPause;
    lock.lock();
  }
}

void CMultiCastSocket::StopSender() {
  {
    std::lock_guard lock(sendLock_);
    stopSending_.store(true);
    sendQueue_.Clear();
  }
  sendWake_.notify_all();
  if (sender_.joinable()) sender_.join();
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
  StopSender();
  if (joined_) Close();
  joined_ = false;
}

void CMultiCastSocket::Dispose() {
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
