#include "kernel/pool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace quor::kernel {

std::string poolTagText(PoolTag tag) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) text[i] = static_cast<char>((tag >> (8 * i)) & 0xFF);
  return text;
}

Pool::~Pool() {
  for (auto& [ptr, block] : blocks_) std::free(ptr);
}

void* Pool::allocate(PoolType, std::size_t size, PoolTag tag, bool secret) {
  std::lock_guard lock(mutex_);
  for (PoolTag key : {tag, PoolTag{0}}) {
    auto it = injected_.find(key);
    if (it != injected_.end() && it->second > 0) {
      if (--it->second == 0) injected_.erase(it);
      ++stats_[tag].failures;
      return nullptr;
    }
  }
  void* ptr = std::calloc(1, std::max<std::size_t>(size, 1));
  if (ptr == nullptr) {
    ++stats_[tag].failures;
    return nullptr;
  }
  try {
    blocks_.emplace(ptr, Block{size, tag, secret});
  } catch (const std::bad_alloc&) {
    std::free(ptr);
    ++stats_[tag].failures;
    return nullptr;
  }
  auto& s = stats_[tag];
  ++s.allocations;
  ++s.blocksInUse;
  s.bytesInUse += size;
  return ptr;
}

void Pool::free(void* ptr) {
  if (ptr == nullptr) return;
  std::lock_guard lock(mutex_);
  auto it = blocks_.find(ptr);
  if (it == blocks_.end()) {
    std::fprintf(stderr, "kernel pool: free of a block the pool does not own (%p)\n", ptr);
    std::abort();
  }
  const Block& block = it->second;
  auto& s = stats_[block.tag];
  if (block.secret) {
    auto* bytes = static_cast<const std::uint8_t*>(ptr);
    if (!std::all_of(bytes, bytes + block.size, [](std::uint8_t b) { return b == 0; })) {
      ++s.unwipedSecretFrees;
    }
  }
  ++s.frees;
  --s.blocksInUse;
  s.bytesInUse -= block.size;
  blocks_.erase(it);
  std::free(ptr);
}

void Pool::wipeAndFree(void* ptr) {
  if (ptr == nullptr) return;
  std::size_t size = sizeOf(ptr);
  volatile std::uint8_t* bytes = static_cast<volatile std::uint8_t*>(ptr);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
  free(ptr);
}

std::size_t Pool::sizeOf(const void* ptr) const {
  std::lock_guard lock(mutex_);
  auto it = blocks_.find(const_cast<void*>(ptr));
  return it == blocks_.end() ? 0 : it->second.size;
}

PoolTagStats Pool::stats(PoolTag tag) const {
  std::lock_guard lock(mutex_);
  auto it = stats_.find(tag);
  return it == stats_.end() ? PoolTagStats{} : it->second;
}

std::map<PoolTag, PoolTagStats> Pool::allStats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

std::uint64_t Pool::blocksInUse() const {
  std::lock_guard lock(mutex_);
  return blocks_.size();
}

std::uint64_t Pool::unwipedSecretFrees() const {
  std::lock_guard lock(mutex_);
  std::uint64_t total = 0;
  for (const auto& [tag, s] : stats_) total += s.unwipedSecretFrees;
  return total;
}

std::string Pool::leakReport() const {
  std::lock_guard lock(mutex_);
  std::string report;
  for (const auto& [tag, s] : stats_) {
    if (s.blocksInUse == 0) continue;
    report += "'" + poolTagText(tag) + "': " + std::to_string(s.blocksInUse) + " blocks, " +
              std::to_string(s.bytesInUse) + " bytes\n";
  }
  return report;
}

void Pool::injectFailures(PoolTag tag, std::uint32_t count) {
  std::lock_guard lock(mutex_);
  if (count == 0) {
    injected_.erase(tag);
  } else {
    injected_[tag] = count;
  }
}

PoolBuffer::PoolBuffer(Pool& pool, PoolType type, std::size_t size, PoolTag tag, bool secret)
    : pool_(&pool), data_(pool.allocate(type, size, tag, secret)), size_(data_ ? size : 0), secret_(secret) {}

PoolBuffer::PoolBuffer(PoolBuffer&& other) noexcept
    : pool_(other.pool_), data_(other.data_), size_(other.size_), secret_(other.secret_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

PoolBuffer& PoolBuffer::operator=(PoolBuffer&& other) noexcept {
  if (this != &other) {
    reset();
    pool_ = other.pool_;
    data_ = other.data_;
    size_ = other.size_;
    secret_ = other.secret_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

void PoolBuffer::reset() {
  if (data_ == nullptr) return;
  if (secret_) {
    pool_->wipeAndFree(data_);
  } else {
    pool_->free(data_);
  }
  data_ = nullptr;
  size_ = 0;
}

}  // namespace quor::kernel
