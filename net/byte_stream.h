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
/// descriptor). A Send that would block is repeated with the same bytes at its start.
/// Owned by its socket.
class ByteStream {
 public:
  /// Where a handshake stands after one step.
  enum class Step {
    Done,       ///< the stream carries the peer's bytes
    WantRead,   ///< repeat once the descriptor is readable
    WantWrite,  ///< repeat once the descriptor is writable
    Failed,     ///< the peer is not the one wanted, or it speaks no such transport
  };

  virtual ~ByteStream() = default;
  virtual int Send(const char* data, int length, int flags) = 0;
  virtual int Receive(char* buffer, int length, int flags) = 0;
  /// One non-blocking step of the transport's handshake (CSelectSocket::RunHandshake
  /// waits between the steps). A stream without one is always Done.
  virtual Step Handshake() { return Step::Done; }
  /// Bytes the transport holds already decoded: the descriptor may not be readable, but a
  /// Receive returns them at once, so the readiness loop counts them as readable.
  virtual bool Buffered() { return false; }
  /// Right after a Receive that failed with EAGAIN: true when it took nothing from the
  /// descriptor because the transport must first send something of its own (an answer its
  /// peer asked for) and the socket takes nothing now. The peer's bytes still wait on the
  /// descriptor, so its readability means nothing until it is writable again.
  virtual bool ReceiveWaitsForRoom() { return false; }
  /// Before the sending side is shut: the transport's own goodbye to its peer, if it has
  /// one, sent without waiting.
  virtual void Goodbye() {}
  /// True when the stream hands the bytes to the descriptor as they are, so that the
  /// socket may send a file's bytes to it straight from the file.
  virtual bool AsTheyAre() const { return false; }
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
  bool AsTheyAre() const override { return true; }

 private:
  const SocketDescriptor& descriptor_;
};

}  // namespace netvane
