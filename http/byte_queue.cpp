#include "http/byte_queue.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace netvane {

CByteQueue::~CByteQueue() = default;

CByteQueue::CByteQueue(CByteQueue&& other) noexcept
    : blocks_(std::move(other.blocks_)),
      spare_(std::move(other.spare_)),
      readPos_(std::exchange(other.readPos_, 0)),
      size_(std::exchange(other.size_, 0)) {
  other.blocks_.clear();
}

CByteQueue& CByteQueue::operator=(CByteQueue&& other) noexcept {
  if (this != &other) {
    blocks_ = std::move(other.blocks_);
    spare_ = std::move(other.spare_);
    readPos_ = std::exchange(other.readPos_, 0);
    size_ = std::exchange(other.size_, 0);
    other.blocks_.clear();
  }
  return *this;
}

CByteQueue::Block CByteQueue::NewBlock() {
  if (spare_) return std::move(spare_);
  // Zero-filled, because Find reads whole words that may reach past the stored bytes.
  return std::make_unique<uint8_t[]>(kBlockSize);
}

void CByteQueue::ReleaseFrontBlock() {
  if (!spare_) spare_ = std::move(blocks_.front());
  blocks_.pop_front();
}

int64_t CByteQueue::Append(const void* data, int itemSize, int64_t count) {
  if (data == nullptr || itemSize <= 0 || count <= 0) return 0;
  if (static_cast<uint64_t>(count) > SIZE_MAX / static_cast<size_t>(itemSize)) return 0;
  const auto* from = static_cast<const uint8_t*>(data);
  size_t remaining = static_cast<size_t>(itemSize) * static_cast<size_t>(count);
  size_t end = readPos_ + size_;
  while (remaining > 0) {
    const size_t index = end >> kBlockShift;
    if (index == blocks_.size()) blocks_.push_back(NewBlock());
    const size_t offset = end & kBlockMask;
    const size_t n = std::min(remaining, kBlockSize - offset);
    std::memcpy(blocks_[index].get() + offset, from, n);
    from += n;
    remaining -= n;
    end += n;
    size_ += n;
  }
  return count;
}

void CByteQueue::CopyOut(size_t from, uint8_t* destination, size_t count) const {
  while (count > 0) {
    const size_t offset = from & kBlockMask;
    const size_t n = std::min(count, kBlockSize - offset);
    std::memcpy(destination, blocks_[from >> kBlockShift].get() + offset, n);
    destination += n;
    from += n;
    count -= n;
  }
}

void CByteQueue::DropFront(size_t count) {
  size_ -= count;
  if (size_ == 0) {
    // Start the next append at the beginning of a block, keeping one for reuse.
    while (!blocks_.empty()) ReleaseFrontBlock();
    readPos_ = 0;
    return;
  }
  readPos_ += count;
  while (readPos_ >= kBlockSize) {
    ReleaseFrontBlock();
    readPos_ -= kBlockSize;
  }
}

int64_t CByteQueue::Take(void* destination, int itemSize, int64_t count) {
  if (destination == nullptr || itemSize <= 0 || count <= 0) return 0;
  const size_t items = std::min(static_cast<size_t>(count), size_ / static_cast<size_t>(itemSize));
  if (items == 0) return 0;
  const size_t bytes = items * static_cast<size_t>(itemSize);
  CopyOut(readPos_, static_cast<uint8_t*>(destination), bytes);
  DropFront(bytes);
  return static_cast<int64_t>(items);
}

int64_t CByteQueue::Peek(void* destination, int64_t count, int64_t offset) const {
  if (destination == nullptr || count <= 0 || offset < 0) return 0;
  const auto start = static_cast<size_t>(offset);
  if (start >= size_) return 0;
  const size_t n = std::min(static_cast<size_t>(count), size_ - start);
  CopyOut(readPos_ + start, static_cast<uint8_t*>(destination), n);
  return static_cast<int64_t>(n);
}

int64_t CByteQueue::Discard(int64_t count) {
  if (count <= 0) return 0;
  const size_t n = std::min(static_cast<size_t>(count), size_);
  if (n > 0) DropFront(n);
  return static_cast<int64_t>(n);
}

void CByteQueue::Clear() {
  if (size_ > 0) DropFront(size_);
}

bool CByteQueue::MatchesAt(size_t physical, std::string_view pattern) const {
  size_t offset = physical & kBlockMask;
  if (offset + pattern.size() <= kBlockSize) {
    return std::memcmp(blocks_[physical >> kBlockShift].get() + offset, pattern.data(),
                       pattern.size()) == 0;
  }
  // The candidate runs over a block boundary: compare block run by block run.
  size_t index = physical >> kBlockShift;
  while (!pattern.empty()) {
    const size_t n = std::min(pattern.size(), kBlockSize - offset);
    if (std::memcmp(blocks_[index].get() + offset, pattern.data(), n) != 0) return false;
    pattern.remove_prefix(n);
    ++index;
    offset = 0;
  }
  return true;
}

namespace {

// A pattern of up to 8 bytes (head and chunk-size ends are 4 and 2) is compared as one
// masked 8-byte word, as long as the 8 bytes lie in the block.
struct ShortPattern {
  uint64_t word = 0;
  uint64_t mask = 0;

  explicit ShortPattern(std::string_view pattern) {
    uint8_t ones[8] = {};
    std::memset(ones, 0xFF, pattern.size());
    std::memcpy(&word, pattern.data(), pattern.size());
    std::memcpy(&mask, ones, sizeof mask);
  }
  bool MatchesAt(const uint8_t* bytes) const {
    uint64_t got;
    std::memcpy(&got, bytes, sizeof got);
    return ((got ^ word) & mask) == 0;
  }
};

}  // namespace

bool CByteQueue::Find(std::string_view pattern, int64_t& position) const {
  const size_t m = pattern.size();
  if (m == 0) return false;
  const size_t start = position > 0 ? static_cast<size_t>(position) : 0;
  if (start > size_ || m > size_ - start) return false;

  // One pass, block by block: memchr finds each occurrence of the pattern's first byte,
  // and only those candidates are compared in full.
  const auto first = static_cast<unsigned char>(pattern.front());
  const bool isShort = m <= 8;
  const ShortPattern shortPattern(pattern.substr(0, isShort ? m : 0));
  const size_t last = readPos_ + size_ - m;  // last candidate (physical), inclusive
  size_t p = readPos_ + start;
  while (p <= last) {
    const size_t index = p >> kBlockShift;
    const size_t blockStart = index << kBlockShift;
    const uint8_t* block = blocks_[index].get();
    const size_t runEnd = std::min(kBlockSize, last + 1 - blockStart);
    // Candidates below inBlockEnd lie wholly in this block; the rest straddle its end.
    const size_t inBlockEnd = m <= kBlockSize ? std::min(runEnd, kBlockSize - m + 1) : 0;
    // Candidates below wordEnd can be compared as a word.
    const size_t wordEnd = isShort ? std::min(inBlockEnd, kBlockSize - 7) : 0;
    size_t offset = p - blockStart;
    // The hot path of a head search: short pattern, candidate well inside the block.
    for (const uint8_t *at = block + offset, *end = block + wordEnd; at < end; ++at) {
      at = static_cast<const uint8_t*>(std::memchr(at, first, static_cast<size_t>(end - at)));
      if (at == nullptr) break;
      if (shortPattern.MatchesAt(at)) {
        position = static_cast<int64_t>(blockStart + static_cast<size_t>(at - block) - readPos_);
        return true;
      }
    }
    offset = std::max(offset, wordEnd);
    while (offset < runEnd) {
      const void* hit = std::memchr(block + offset, first, runEnd - offset);
      if (hit == nullptr) break;
      offset = static_cast<size_t>(static_cast<const uint8_t*>(hit) - block);
      const bool match = offset < inBlockEnd ? std::memcmp(block + offset, pattern.data(), m) == 0
                                             : MatchesAt(blockStart + offset, pattern);
      if (match) {
        position = static_cast<int64_t>(blockStart + offset - readPos_);
        return true;
      }
      ++offset;
    }
    p = blockStart + runEnd;
  }
  return false;
}

}  // namespace netvane
