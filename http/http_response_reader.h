// CHttpResponseReader: the response side of one HTTP client connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "http/byte_queue.h"

namespace netvane {

/// Finds the end of a response head, frames the body (Content-Length, chunked, none, or
/// until the server closes), decodes chunked bodies and queues body bytes for the client.
/// Owned by one CHttpClientSocket: Feed and the parse state belong to its select thread;
/// StartExchange, TakeBody, the head and the sizes are used by the main thread (the
/// receive and body queues each have a lock of their own, taken receive before body).
///
/// Every size is 64-bit, and the reader's memory is bounded whatever the server sends: a
/// head or a trailer section of at most 64 KiB, a chunk-size line of at most 4 KiB, and
/// body bytes handed to the body queue as they arrive (the connection stops reading while
/// the client has not taken enough of them).
class CHttpResponseReader {
 public:
  /// Receive buffer of one read, and the largest piece moved between queues.
  static constexpr int kSliceBytes = 8760;
  /// Longest chunk-size field, in hexadecimal digits: a chunk size is 64-bit.
  static constexpr int kMaxChunkSizeDigits = 16;
  /// Longest chunk-size line without its line end, chunk extensions included.
  static constexpr int kMaxChunkLineBytes = 4096;
  /// Longest response head, blank line included; the trailer section after the last
  /// chunk has the same bound.
  static constexpr int kMaxHeadBytes = 64 << 10;

  enum RespState : int { RespHeader = 1, RespBody = 2, RespComplete = 4 };
  enum ChunkState : int {
    ChunkSize = 0,
    ChunkSizeWait = 1,
    ChunkData = 2,
    ChunkDataWait = 3,
    ChunkTrailer = 4,  ///< after the last chunk: trailer lines are read and dropped
    ChunkDone = 5,
    ChunkError = 6,
  };

  /// What one Feed found.
  enum class Outcome {
    NoHead,    ///< the head's end has not arrived: nothing to report
    Data,      ///< body bytes may be waiting and the response is not complete
    Complete,  ///< the body is complete (response state RespComplete)
    /// The server broke the framing: a malformed or overlong chunk-size line, a trailer
    /// section over 64 KiB, an invalid Content-Length, or a head not ended within 64 KiB.
    /// The connection is to be closed; nothing more of this response is read.
    Error,
  };

  CHttpResponseReader() = default;
  CHttpResponseReader(const CHttpResponseReader&) = delete;
  CHttpResponseReader& operator=(const CHttpResponseReader&) = delete;

  /// Main thread, before a request goes out: drops what the previous exchange left
  /// (received bytes, body bytes the client did not take) and notes the request's
  /// method, which decides whether its response can carry a body (HEAD, CONNECT).
  void StartExchange(std::string_view method);
  /// Select thread: appends n received bytes and parses what is buffered.
  Outcome Feed(const char* data, int n);
  /// Select thread: ready for the next response on the same connection.
  void StartNextResponse();

  /// Select thread: true while the body is framed by its length or by the close and
  /// nothing of the response waits in either queue, so that received bytes are body
  /// bytes as they stand and may go straight to a descriptor instead of through Feed.
  bool BodyPassesThrough() const;
  /// Select thread: how many more bytes the body takes (its length less what arrived);
  /// INT64_MAX for a body that ends with the close. Bytes past it are no body bytes.
  int64_t BodyRoom() const;
  /// Select thread: n received bytes went straight to the descriptor while
  /// BodyPassesThrough held (at most BodyRoom); counts them as Feed would have and
  /// reports the outcome.
  Outcome PassedThrough(int n);
  /// Select thread: keeps n received bytes that came after the body (see
  /// ExcessAfterBody) without reading them as anything.
  void KeepExcess(const char* data, int n);
  /// True when bytes arrived after a complete response's body: the server sent more than
  /// it framed, so the connection must not carry another request.
  bool ExcessAfterBody() const;

  /// Any thread: takes up to max decoded body bytes; the number taken.
  int TakeBody(char* buffer, int max);
  int64_t BodyQueued() const;

  int ResponseState() const { return respState_.load(); }
  bool Chunked() const { return framing_.load() == Framing::Chunked; }
  /// Any thread: body bytes of the current response received so far (decoded, for a
  /// chunked body): the size a failed response reports.
  int64_t BodyReceived() const;
  /// Select thread: the head has arrived and the body ends only with the server's close,
  /// which is then the body's orderly end.
  bool BodyEndsWithClose() const;
  /// Any thread: how far the current response got, as the end of a sentence about its
  /// failure ("after 30000 of 100000 body bytes", "before the end of the response head").
  std::string Progress() const;
  /// Any thread, after Feed gave Error: what the server broke, as a sentence.
  std::string FaultText() const;
  /// Any thread: a response that fails before its head has ended keeps what arrived of the
  /// head (at most 64 KiB) as its head, for ReadHeader and ClientResponse.
  void KeepPartialHead();
  /// Content-Length, or the decoded size of a chunked body so far; 0 for a response
  /// that has no body (or whose body ends with the close).
  int64_t ContentLength() const { return contentLength_.load(); }
  std::string HeaderText() const;

  /// The chunk-size field: 1 to 16 hexadecimal digits, at most 2^63 - 1. -1 for an empty
  /// or longer field, a larger value or any other character, so that a malformed field
  /// never reads as a size.
  static int64_t ChunkSizeOf(const char* text, int length);
  /// A chunk-size line without its line end: the size field, then optionally spaces or
  /// tabs and chunk extensions from a ";" on (read past, not interpreted). -1 when
  /// malformed.
  static int64_t ChunkSizeLineOf(std::string_view line);

 private:
  /// How the body of the current response ends.
  enum class Framing {
    None,        ///< at the head: HEAD, 101, 204, 304, a 2xx to CONNECT
    Length,      ///< after Content-Length bytes
    Chunked,     ///< after the last chunk and the trailer section
    UntilClose,  ///< when the server closes the connection
  };

  Outcome Parse();
  // Reads a complete head; false (with outcome set) when the response cannot go on.
  bool TakeHead(std::string& head, Outcome& outcome);
  void MoveBody();
  void MoveChunks();
  // Finds the CR LF that ends the line at the front of the receive queue, searching only
  // bytes not searched before, so that a line fed a byte at a time costs linear time.
  bool FindLineEnd(int64_t& end);
  void MoveBytes(int64_t count);

  // Select thread only, except where noted.
  std::atomic<int> respState_{RespHeader};
  std::atomic<Framing> framing_{Framing::UntilClose};  // read by Progress on any thread
  int chunkState_ = ChunkSize;
  int64_t chunkRemaining_ = 0;
  int64_t trailerBytes_ = 0;
  // Moved to the body queue (or passed through) for a body that is not chunked; read by
  // the main thread for a failed response's size.
  std::atomic<int64_t> bodyReceived_{0};
  const char* fault_ = nullptr;  // what broke the framing, for FaultText
  int64_t headerLength_ = 0;
  std::atomic<int64_t> contentLength_{0};  // read by the main thread for ClientResponse
  int64_t headScanFrom_ = 0;               // bytes already searched for the head's end
  int64_t lineScanFrom_ = 0;               // bytes already searched for a line's end
  // Written by the main thread before the request goes out; guarded by receiveLock_.
  bool headRequest_ = false;
  bool connectRequest_ = false;

  mutable std::mutex headLock_;  // the main thread reads the head at any time
  std::string headerText_;

  mutable std::mutex receiveLock_;
  CByteQueue received_;
  mutable std::mutex bodyLock_;
  CByteQueue body_;
};

}  // namespace netvane
