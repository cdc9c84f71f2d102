#include "http/http_response_reader.h"

#include <algorithm>
#include <climits>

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
  int64_t value = 0;
  for (int i = 0; i < length; ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

CHttpResponseReader::Outcome CHttpResponseReader::Feed(const char* data, int n) {
  std::lock_guard lock(receiveLock_);
  if (n > 0) received_.Append(data, 1, n);
  bytesReceived_ += std::max(n, 0);
  return Parse();
}

void CHttpResponseReader::StartNextResponse() {
  std::lock_guard lock(receiveLock_);
  headScanFrom_ = 0;
  respState_ = RespHeader;
  bytesReceived_ = 0;
}

void CHttpResponseReader::ClearReceived() {
  std::lock_guard lock(receiveLock_);
  headScanFrom_ = 0;
  received_.Clear();
}

int CHttpResponseReader::TakeBody(char* buffer, int max) {
  if (max <= 0) return 0;
  std::lock_guard lock(bodyLock_);
  return body_.Take(buffer, 1, max);
}

int CHttpResponseReader::BodyQueued() const {
  std::lock_guard lock(bodyLock_);
  return body_.Size();
}

std::string CHttpResponseReader::HeaderText() const {
  std::lock_guard lock(headLock_);
  return headerText_;
}

int CHttpResponseReader::ContentLength() const {
  return static_cast<int>(std::min<int64_t>(contentLength_.load(), INT_MAX));
}

// Receive lock held.
CHttpResponseReader::Outcome CHttpResponseReader::Parse() {
  if (respState_ == RespHeader) {
    headerLength_ = 0;
    int end = 0;
    // The blank line may straddle the previous read: look again from three bytes back.
    end = std::max(0, headScanFrom_ - 3);
    if (!received_.Find("\r\n\r\n", end)) {
      headScanFrom_ = received_.Size();
      std::lock_guard lock(headLock_);
      headerText_.clear();
      return Outcome::NoHead;
    }
    headScanFrom_ = 0;
    std::string head(static_cast<size_t>(end), '\0');
    received_.Peek(head.data(), end);
    headerLength_ = int64_t{end} + 4;
    int64_t length = 0;
    contentLength_ = ContentLengthOf(head, length) == BodyLength::Valid ? length : 0;
    std::string coding;
    chunked_ = TransferEncodingOf(head, coding) && IsChunkedLast(coding);
    chunkState_ = ChunkSize;
    chunkRemaining_ = 0;
    if (chunked_) contentLength_ = 0;
    // Chunked: the second CR LF stays and reads as the empty line before the first size.
    received_.Discard(end + (chunked_ ? 2 : 4));
    {
      std::lock_guard lock(headLock_);
      headerText_ = std::move(head);
    }
    respState_ = RespBody;
  }

  MoveBody();
  bool complete = false;
  if (chunked_) {
    if (chunkState_ == ChunkError) return Outcome::Error;
    complete = chunkState_ == ChunkDone;
  } else {
    const int64_t length = contentLength_.load();
    if (length <= 0) return Outcome::Data;  // ends only with the server's close
    complete = bytesReceived_ >= headerLength_ + length;
  }
  if (!complete) return Outcome::Data;
  respState_ = RespComplete;
  return Outcome::Complete;
}

// Receive lock held; takes the body lock for each piece.
void CHttpResponseReader::MoveBytes(int64_t count) {
  char piece[kSliceBytes];
  while (count > 0) {
    const int n = received_.Take(piece, 1, static_cast<int>(std::min<int64_t>(count, kSliceBytes)));
    if (n <= 0) break;
    {
      std::lock_guard lock(bodyLock_);
      body_.Append(piece, 1, n);
    }
    if (chunked_) contentLength_ += n;
    count -= n;
  }
}

// Receive lock held.
void CHttpResponseReader::MoveBody() {
  if (!chunked_) {
    MoveBytes(received_.Size());
    return;
  }
  for (;;) {
    if (chunkState_ == ChunkDone || chunkState_ == ChunkError) return;
    if (chunkState_ == ChunkSize || chunkState_ == ChunkSizeWait) {
      int end = 0;
      if (!received_.Find("\r\n", end)) {
        chunkState_ = received_.Size() < kMaxChunkLineWait ? ChunkSizeWait : ChunkError;
        return;
      }
      if (end > kMaxChunkSizeDigits) {
        chunkState_ = ChunkError;
        return;
      }
      char field[kMaxChunkSizeDigits];
      received_.Peek(field, end);
      received_.Discard(end + 2);
      if (end == 0) {  // the line end after a chunk's data, or after the head
        chunkState_ = ChunkSize;
        continue;
      }
      const int64_t size = ChunkSizeOf(field, end);
      if (size < 0) {
        chunkState_ = ChunkError;
        return;
      }
      if (size == 0) {
        received_.Discard(2);  // the line end of the last chunk; trailers stay unread
        chunkState_ = ChunkDone;
        return;
      }
      chunkRemaining_ = size;
      chunkState_ = ChunkData;
    }
    // A chunk is handed on only when it has arrived whole.
    if (received_.Size() < chunkRemaining_) {
      chunkState_ = ChunkDataWait;
      return;
    }
    MoveBytes(chunkRemaining_);
    chunkRemaining_ = 0;
    chunkState_ = ChunkSize;
  }
}

}  // namespace netvane
