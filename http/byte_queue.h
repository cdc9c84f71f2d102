// CByteQueue: the byte FIFO every Netvane connection buffers its traffic in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>

namespace netvane {

/// Unbounded first-in first-out byte buffer with pattern search; owned by value by a
/// connection object and used from whichever thread holds that owner's lock (the queue
/// itself takes no lock).
///
/// Sizes, counts and positions are 64-bit: a body passing through a queue may exceed
/// 2 GiB, and no count of it may wrap.
///
/// Bytes live in fixed-size blocks: appending never moves stored bytes, taking frees
/// whole blocks from the front, and one emptied block is kept as a spare so that a
/// steady stream through the queue does not allocate.
class CByteQueue {
 public:
  CByteQueue() = default;
  virtual ~CByteQueue();

  CByteQueue(const CByteQueue&) = delete;
  CByteQueue& operator=(const CByteQueue&) = delete;
  CByteQueue(CByteQueue&& other) noexcept;
  CByteQueue& operator=(CByteQueue&& other) noexcept;

  /// Appends itemSize * count bytes from data; returns count (0 when nothing is appended).
  int64_t Append(const void* data, int itemSize, int64_t count);

  /// Moves whole items of itemSize bytes from the front into destination, at most count
  /// of them; returns the number of items taken.
  int64_t Take(void* destination, int itemSize, int64_t count);

  /// Copies up to count bytes starting offset bytes from the front, leaving the queue as
  /// it is; returns the number of bytes copied.
  int64_t Peek(void* destination, int64_t count, int64_t offset = 0) const;

  /// Drops up to count bytes from the front; returns the number dropped.
  int64_t Discard(int64_t count);

  /// Number of queued bytes.
  int64_t Size() const { return static_cast<int64_t>(size_); }
  bool IsEmpty() const { return size_ == 0; }
  void Clear();

  /// Looks for pattern at or after index position (counted from the front). On a match
  /// sets position to the match's index and returns true; otherwise false and position
  /// is left alone. An empty pattern never matches.
  bool Find(std::string_view pattern, int64_t& position) const;

 private:
  static constexpr size_t kBlockShift = 14;
  static constexpr size_t kBlockSize = size_t{1} << kBlockShift;  // 16 KiB
  static constexpr size_t kBlockMask = kBlockSize - 1;

  using Block = std::unique_ptr<uint8_t[]>;

  Block NewBlock();
  void ReleaseFrontBlock();
  // Copies count bytes starting at physical index from (readPos_ + logical index).
  void CopyOut(size_t from, uint8_t* destination, size_t count) const;
  void DropFront(size_t count);
  bool MatchesAt(size_t physical, std::string_view pattern) const;

  // Physical index p (readPos_ + logical index) lives in blocks_[p >> kBlockShift] at
  // offset p & kBlockMask, since every block but the last is full.
  std::deque<Block> blocks_;
  Block spare_;
  size_t readPos_ = 0;  // offset of the first byte in blocks_.front()
  size_t size_ = 0;
};

}  // namespace netvane
