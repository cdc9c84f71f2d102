// CHttpResponseReader: the response side of one HTTP client connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "http/byte_queue.h"

namespace netvane {

/// Finds the end of a response head, reads Content-Length and Transfer-Encoding,
/// decodes chunked bodies and queues body bytes for the client. Owned by one
/// CHttpClientSocket: Feed and the parse state belong to its select thread; TakeBody,
/// the head and the sizes are read by the main thread (the receive and body queues
/// each have a lock of their own, taken receive before body).
class CHttpResponseReader {
 public:
  /// Receive buffer of one read, and the largest piece moved between queues.
  static constexpr int kSliceBytes = 8760;
  /// Longest chunk-size field, in hexadecimal digits.
  static constexpr int kMaxChunkSizeDigits = 8;
  /// Most bytes buffered without a line end while a chunk-size line is expected.
  static constexpr int kMaxChunkLineWait = 10;

  enum RespState : int { RespHeader = 1, RespBody = 2, RespComplete = 4 };
  enum ChunkState : int {
    ChunkSize = 0,
    ChunkSizeWait = 1,
    ChunkData = 2,
    ChunkDataWait = 3,
    ChunkDone = 5,
    ChunkError = 6,
  };

  /// What one Feed found.
  enum class Outcome {
    NoHead,    ///< the head's end has not arrived: nothing to report
    Data,      ///< body bytes may be waiting and the response is not complete
    Complete,  ///< the body is complete (response state RespComplete)
    Error,     ///< a malformed chunk line: the connection is to be closed
  };

  CHttpResponseReader() = default;
  CHttpResponseReader(const CHttpResponseReader&) = delete;
  CHttpResponseReader& operator=(const CHttpResponseReader&) = delete;

  /// Select thread: appends n received bytes and parses what is buffered.
  Outcome Feed(const char* data, int n);
  /// Select thread: ready for the next response on the same connection.
  void StartNextResponse();
  /// Main thread: empties the receive queue (the body queue stays as it is).
  void ClearReceived();

  /// Any thread: takes up to max decoded body bytes; the number taken.
  int TakeBody(char* buffer, int max);
  int BodyQueued() const;

  int ResponseState() const { return respState_.load(); }
  int ChunkStateValue() const { return chunkState_; }
  bool Chunked() const { return chunked_; }
  /// Content-Length, or the decoded size of a chunked body so far.
  int ContentLength() const;
  int64_t BytesReceived() const { return bytesReceived_; }
  std::string HeaderText() const;

  /// The chunk-size field: 1 to 8 hexadecimal digits. -1 for an empty or longer field
  /// or any other character, so that a malformed field never reads as a size.
  static int64_t ChunkSizeOf(const char* text, int length);

 private:
  Outcome Parse();
  void MoveBody();
  void MoveBytes(int64_t count);

  // Select thread only, except where noted.
  std::atomic<int> respState_{RespHeader};
  int chunkState_ = ChunkSize;
  int64_t chunkRemaining_ = 0;
  int64_t bytesReceived_ = 0;
  int64_t headerLength_ = 0;
  std::atomic<int64_t> contentLength_{0};  // read by the main thread for ClientResponse
  int headScanFrom_ = 0;                   // bytes already searched for the head's end
  bool chunked_ = false;

  mutable std::mutex headLock_;  // the main thread reads the head at any time
  std::string headerText_;

  mutable std::mutex receiveLock_;
  CByteQueue received_;
  mutable std::mutex bodyLock_;
  CByteQueue body_;
};

}  // namespace netvane
