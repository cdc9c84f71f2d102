// ByteStream: the seam a connection's bytes pass through.
#pragma once

#include <sys/socket.h>

#include "net/socket_descriptor.h"

namespace netvane {

/// How a stream socket's bytes reach its peer: CSelectSocket's Send and Receive in stream
/// mode go through one ByteStream and nothing else, so a transport that changes the bytes
/// on their way (encryption) stands behind the same two calls. Called on whichever thread
/// calls the socket's Send or Receive; returns bytes moved, or -1 with errno (EAGAIN:
/// would block, repeat once the socket is ready; the socket's readiness loop watches the
/// descriptor). Owned by its socket.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual int Send(const char* data, int length, int flags) = 0;
  virtual int Receive(char* buffer, int length, int flags) = 0;
};

/// Plain TCP: the bytes as they are, straight to and from the descriptor.
class PlainByteStream final : public ByteStream {
 public:
  explicit PlainByteStream(const SocketDescriptor& descriptor) : descriptor_(descriptor) {}
  int Send(const char* data, int length, int flags) override {
    return static_cast<int>(descriptor_.Send(data, static_cast<size_t>(length), flags));
  }
  int Receive(char* buffer, int length, int flags) override {
    return static_cast<int>(descriptor_.Receive(buffer, static_cast<size_t>(length), flags));
  }

 private:
  const SocketDescriptor& descriptor_;
};

}  // namespace netvane
