#include "http/http_response_reader.h"

#include <algorithm>

#include "http/http_helpers.h"

namespace netvane {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int64_t CHttpResponseReader::ChunkSizeOf(const char* text, int length) {
  if (length < 1 || length > kMaxChunkSizeDigits) return -1;
  uint64_t value = 0;  // 16 digits at most: no overflow
  for (int i = 0; i < length; ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  return value > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(value);
}

int64_t CHttpResponseReader::ChunkSizeLineOf(std::string_view line) {
  size_t digits = 0;
  while (digits < line.size() && digits <= kMaxChunkSizeDigits && HexDigit(line[digits]) >= 0) {
    ++digits;
  }
  const int64_t size = ChunkSizeOf(line.data(), static_cast<int>(digits));
  if (size < 0) return -1;
  std::string_view rest = line.substr(digits);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  return rest.empty() || rest.front() == ';' ? size : -1;
}

void CHttpResponseReader::StartExchange(std::string_view method) {
  std::lock_guard lock(receiveLock_);
  headScanFrom_ = 0;
  lineScanFrom_ = 0;
  received_.Clear();
  // The method's name is case-sensitive: "head" is some other method, with a body.
  headRequest_ = method == "HEAD";
  connectRequest_ = method == "CONNECT";
  respState_ = RespHeader;
  bodyReceived_ = 0;
  contentLength_ = 0;
  fault_ = nullptr;
  {
    // The previous response's head is no part of this exchange, whatever becomes of it.
    std::lock_guard headLock(headLock_);
    headerText_.clear();
  }
  std::lock_guard bodyLock(bodyLock_);
  body_.Clear();
}

int64_t CHttpResponseReader::BodyReceived() const {
  return framing_.load() == Framing::Chunked ? contentLength_.load() : bodyReceived_.load();
}

bool CHttpResponseReader::BodyEndsWithClose() const {
  return respState_.load() == RespBody && framing_.load() == Framing::UntilClose;
}

std::string CHttpResponseReader::Progress() const {
  std::lock_guard lock(receiveLock_);
  const int64_t body = BodyReceived();
  if (respState_ == RespHeader) {
    return received_.IsEmpty() ? "before it answered" : "before the end of the response head";
  }
  if (respState_ == RespComplete) return "after the response";
  switch (framing_.load()) {
    case Framing::Length:
      return "after " + std::to_string(body) + " of " + std::to_string(contentLength_.load()) +
             " body bytes";
    case Framing::Chunked:
      return "before the last chunk, after " + std::to_string(body) + " body bytes";
    default:
      return "after " + std::to_string(body) + " body bytes";
  }
}

std::string CHttpResponseReader::FaultText() const {
  std::lock_guard lock(receiveLock_);
  std::string text = "the server sent ";
  text += fault_ != nullptr ? fault_ : "a response that cannot be read";
  if (respState_ == RespBody) text += ", after " + std::to_string(BodyReceived()) + " body bytes";
  return text;
}

void CHttpResponseReader::KeepPartialHead() {
  std::lock_guard lock(receiveLock_);
  if (respState_ != RespHeader) return;
  {
    std::lock_guard headLock(headLock_);
    if (!headerText_.empty()) return;  // the head was whole; what broke came after it
  }
  std::string partial(static_cast<size_t>(std::min<int64_t>(received_.Size(), kMaxHeadBytes)),
                      '\0');
  received_.Peek(partial.data(), static_cast<int64_t>(partial.size()));
  std::lock_guard headLock(headLock_);
  headerText_ = std::move(partial);
}

CHttpResponseReader::Outcome CHttpResponseReader::Feed(const char* data, int n) {
  std::lock_guard lock(receiveLock_);
  if (n > 0) received_.Append(data, 1, n);
  return Parse();
}

bool CHttpResponseReader::BodyPassesThrough() const {
  std::lock_guard lock(receiveLock_);
  if (respState_ != RespBody || (framing_ != Framing::Length && framing_ != Framing::UntilClose))
    return false;
  if (!received_.IsEmpty()) return false;
  std::lock_guard bodyLock(bodyLock_);
  return body_.IsEmpty();
}

int64_t CHttpResponseReader::BodyRoom() const {
  std::lock_guard lock(receiveLock_);
  if (framing_ != Framing::Length) return INT64_MAX;
  return std::max<int64_t>(contentLength_.load() - bodyReceived_.load(), 0);
}

void CHttpResponseReader::KeepExcess(const char* data, int n) {
  std::lock_guard lock(receiveLock_);
  if (n > 0) received_.Append(data, 1, n);
}

bool CHttpResponseReader::ExcessAfterBody() const {
  std::lock_guard lock(receiveLock_);
  return respState_ == RespComplete && !received_.IsEmpty();
}

CHttpResponseReader::Outcome CHttpResponseReader::PassedThrough(int n) {
  std::lock_guard lock(receiveLock_);
  // As MoveBytes counts them.
  bodyReceived_ += std::max(n, 0);
  return Parse();
}

void CHttpResponseReader::StartNextResponse() {
  std::lock_guard lock(receiveLock_);
  headScanFrom_ = 0;
  respState_ = RespHeader;
}

int CHttpResponseReader::TakeBody(char* buffer, int max) {
  if (max <= 0) return 0;
  std::lock_guard lock(bodyLock_);
  return static_cast<int>(body_.Take(buffer, 1, max));
}

int64_t CHttpResponseReader::BodyQueued() const {
  std::lock_guard lock(bodyLock_);
  return body_.Size();
}

std::string CHttpResponseReader::HeaderText() const {
  std::lock_guard lock(headLock_);
  return headerText_;
}

// Receive lock held.
bool CHttpResponseReader::TakeHead(std::string& head, Outcome& outcome) {
  for (;;) {
    headerLength_ = 0;
    // The blank line may straddle the previous read: look again from three bytes back.
    int64_t end = std::max<int64_t>(0, headScanFrom_ - 3);
    const bool found = received_.Find("\r\n\r\n", end);
    if (!found || end + 4 > kMaxHeadBytes) {
      {
        std::lock_guard lock(headLock_);
        headerText_.clear();
      }
      // A head still open after 64 KiB could only end beyond the bound.
      if (found || received_.Size() >= kMaxHeadBytes) {
        fault_ = "a response head over 64 KiB";
        outcome = Outcome::Error;
      } else {
        headScanFrom_ = received_.Size();
        outcome = Outcome::NoHead;
      }
      return false;
    }
    headScanFrom_ = 0;
    head.assign(static_cast<size_t>(end), '\0');
    received_.Peek(head.data(), end);
    received_.Discard(end + 4);
    const int status = StatusCodeOf(head);
    if (status < 100 || status > 199 || status == 101) {
      headerLength_ = end + 4;
      return true;
    }
    // An interim response (100 Continue, 103 Early Hints): the final one follows, and it
    // is the one the client hears of.
  }
}

// Receive lock held.
CHttpResponseReader::Outcome CHttpResponseReader::Parse() {
  if (respState_ == RespHeader) {
    std::string head;
    Outcome outcome = Outcome::NoHead;
    if (!TakeHead(head, outcome)) return outcome;
    const int status = StatusCodeOf(head);
    std::string coding;
    int64_t length = 0;
    const BodyLength declared = ContentLengthOf(head, length);
    chunkState_ = ChunkSize;
    chunkRemaining_ = 0;
    trailerBytes_ = 0;
    lineScanFrom_ = 0;
    bodyReceived_ = 0;
    // In the order a recipient must apply them: a response that cannot have a body
    // ends at its head whatever it declares; chunked as the final coding overrides
    // Content-Length; an invalid length leaves no way to find the body's end.
    if (headRequest_ || status == 101 || status == 204 || status == 304 ||
        (connectRequest_ && status >= 200 && status <= 299)) {
      framing_ = Framing::None;
    } else if (TransferEncodingOf(head, coding) && IsChunkedLast(coding)) {
      framing_ = Framing::Chunked;
    } else if (declared == BodyLength::Valid) {
      framing_ = Framing::Length;
    } else {
      framing_ = Framing::UntilClose;
    }
    contentLength_ = framing_ == Framing::Length ? length : 0;
    {
      std::lock_guard lock(headLock_);
      headerText_ = std::move(head);
    }
    if (framing_ == Framing::UntilClose && declared == BodyLength::Invalid) {
      fault_ = "an invalid Content-Length";
      return Outcome::Error;
    }
    respState_ = RespBody;
  }

  if (framing_ != Framing::None) MoveBody();
  bool complete = false;
  switch (framing_) {
    case Framing::None:
      complete = true;
      break;
    case Framing::Length:
      complete = bodyReceived_ >= contentLength_.load();
      break;
    case Framing::Chunked:
      if (chunkState_ == ChunkError) return Outcome::Error;
      complete = chunkState_ == ChunkDone;
      break;
    case Framing::UntilClose:
      return Outcome::Data;
  }
  if (!complete) return Outcome::Data;
  respState_ = RespComplete;
  return Outcome::Complete;
}

// Receive lock held; takes the body lock for each piece.
void CHttpResponseReader::MoveBytes(int64_t count) {
  char piece[kSliceBytes];
  while (count > 0) {
    const int64_t n = received_.Take(piece, 1, std::min<int64_t>(count, kSliceBytes));
    if (n <= 0) break;
    {
      std::lock_guard lock(bodyLock_);
      body_.Append(piece, 1, n);
    }
    if (framing_ == Framing::Chunked) {
      contentLength_ += n;
    } else {
      bodyReceived_ += n;
    }
    count -= n;
  }
}

// Receive lock held.
void CHttpResponseReader::MoveBody() {
  // A Content-Length body is exactly its length: bytes after it are no part of it
  // (ExcessAfterBody), and a body that ends with the close takes every byte.
  if (framing_ == Framing::Chunked) {
    MoveChunks();
  } else if (framing_ == Framing::Length) {
    MoveBytes(
        std::min(received_.Size(), std::max<int64_t>(contentLength_.load() - bodyReceived_, 0)));
  } else {
    MoveBytes(received_.Size());
  }
}

// Receive lock held.
bool CHttpResponseReader::FindLineEnd(int64_t& end) {
  // The CR may have ended the previous search: look again from one byte back.
  end = std::max<int64_t>(0, lineScanFrom_ - 1);
  if (received_.Find("\r\n", end)) {
    lineScanFrom_ = 0;  // the line is consumed next; the following one starts afresh
    return true;
  }
  lineScanFrom_ = received_.Size();
  return false;
}

// Receive lock held. Goes on while a step completes; stops where bytes are missing.
void CHttpResponseReader::MoveChunks() {
  for (;;) {
    switch (chunkState_) {
      case ChunkDone:
      case ChunkError:
        return;

      case ChunkSize:
      case ChunkSizeWait: {
        int64_t end = 0;
        if (!FindLineEnd(end)) {
          // The line end could still come, unless the line is already too long for it.
          chunkState_ = received_.Size() <= kMaxChunkLineBytes + 1 ? ChunkSizeWait : ChunkError;
          if (chunkState_ == ChunkError) fault_ = "a chunk-size line over 4 KiB";
          return;
        }
        if (end > kMaxChunkLineBytes) {
          fault_ = "a chunk-size line over 4 KiB";
          chunkState_ = ChunkError;
          return;
        }
        std::string line(static_cast<size_t>(end), '\0');
        received_.Peek(line.data(), end);
        received_.Discard(end + 2);
        if (end == 0) {  // the line end after a chunk's data
          chunkState_ = ChunkSize;
          continue;
        }
        const int64_t size = ChunkSizeLineOf(line);
        if (size < 0) {
          fault_ = "a malformed chunk-size line";
          chunkState_ = ChunkError;
          return;
        }
        chunkRemaining_ = size;
        chunkState_ = size == 0 ? ChunkTrailer : ChunkData;
        continue;
      }

      case ChunkData:
      case ChunkDataWait: {
        // Handed on as it arrives: a chunk as large as its size field allows costs no
        // more memory than the client lets queue.
        const int64_t n = std::min(chunkRemaining_, received_.Size());
        MoveBytes(n);
        chunkRemaining_ -= n;
        if (chunkRemaining_ > 0) {
          chunkState_ = ChunkDataWait;
          return;
        }
        chunkState_ = ChunkSize;
        continue;
      }

      case ChunkTrailer: {
        // Trailer fields are read and dropped, however many there are, up to the empty
        // line: the next response on the connection starts after it.
        int64_t end = 0;
        if (!FindLineEnd(end)) {
          if (trailerBytes_ + received_.Size() + 1 > kMaxHeadBytes) {
            fault_ = "a trailer section over 64 KiB";
            chunkState_ = ChunkError;
          }
          return;
        }
        trailerBytes_ += end + 2;
        if (trailerBytes_ > kMaxHeadBytes) {
          fault_ = "a trailer section over 64 KiB";
          chunkState_ = ChunkError;
          return;
        }
        received_.Discard(end + 2);
        if (end == 0) {
          chunkState_ = ChunkDone;
          return;
        }
        continue;
      }

      default:
        fault_ = "a malformed chunked body";
        chunkState_ = ChunkError;
        return;
    }
  }
}

}  // namespace netvane
