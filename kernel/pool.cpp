/*
 * Hands out zero-filled blocks from two sources: calloc for ordinary ones, private page mappings
 * for secret ones. The table of live blocks, not the caller, supplies the size, tag and kind when
 * a block is freed, so a block has to enter it before it is handed out. One non-recursive mutex
 * guards the table, the per-tag counters, the injected failures and the refusal report; the
 * refusal observer is called after that mutex is dropped. PoolBuffer ties a block to a scope and
 * chooses between wiping and plain freeing.
 */
#include "kernel/pool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

namespace quor::kernel {

std::string poolTagText(PoolTag tag) {
  std::string text(4, ' ');
  // The lowest byte comes first, the inverse of poolTag(): 0x64636261 gives "abcd".
  for (int i = 0; i < 4; ++i) text[i] = static_cast<char>((tag >> (8 * i)) & 0xFF);
  return text;
}

Pool::~Pool() {
  // Takes no lock, so no other thread may still be using the pool. A PoolBuffer holds a plain
  // pointer to its pool and must have let go of its block by now.
  for (auto& [ptr, block] : blocks_) release(ptr, block);
}

// Called with the mutex held. A block that cannot be locked or kept out of dumps is still handed
// out (the driver must run where mlock is limited), and the refusal is counted for the log.
void* Pool::mapSecret(std::size_t size, std::size_t* mapped) {
  // Rounds up to whole pages: with 4096-byte pages, 5000 becomes (5000 + 4095) / 4096 = 2 pages,
  // 8192 bytes. Size 0 counts as 1, because mmap rejects an empty length.
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  *mapped = (std::max<std::size_t>(size, 1) + page - 1) / page * page;
  void* ptr = mmap(nullptr, *mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (ptr == MAP_FAILED) return nullptr;
  ++secretMemory_.secretAllocations;
  auto refused = [this](const char* call) {
    // Only the first reason is kept; later refusals just raise the counters.
    if (secretMemory_.firstRefusal.empty()) {
      secretMemory_.firstRefusal = std::string(call) + ": " + std::strerror(errno);
    }
  };
  if (madvise(ptr, *mapped, MADV_DONTDUMP) != 0) {
    ++secretMemory_.dumpable;
    refused("madvise(MADV_DONTDUMP)");
  }
  if (mlock(ptr, *mapped) != 0) {
    ++secretMemory_.notLocked;
    refused("mlock");
  }
  return ptr;
}

// The mapped length tells the two sources apart, and munmap needs that length rather than the
// requested size.
void Pool::release(void* ptr, const Block& block) {
  if (block.mapped == 0) {
    std::free(ptr);
    return;
  }
  munlock(ptr, block.mapped);
  munmap(ptr, block.mapped);
}

void* Pool::allocate(PoolType, std::size_t size, PoolTag tag, bool secret) {
  std::unique_lock lock(mutex_);
  // The tag's own counter is used up before the one for any tag. The failure is charged to the tag
  // asked for in both cases.
  for (PoolTag key : {tag, PoolTag{0}}) {
    auto it = injected_.find(key);
    if (it != injected_.end() && it->second > 0) {
      if (--it->second == 0) injected_.erase(it);
      ++stats_[tag].failures;
      return nullptr;
    }
  }
  std::size_t mapped = 0;
  // At least one byte is requested, since calloc(0) may return nullptr and would look like
  // exhausted memory.
  void* ptr = secret ? mapSecret(size, &mapped) : std::calloc(1, std::max<std::size_t>(size, 1));
  if (ptr == nullptr) {
    ++stats_[tag].failures;
    return nullptr;
  }
  try {
    blocks_.emplace(ptr, Block{size, tag, secret, mapped});
  } catch (const std::bad_alloc&) {
    // Without a table entry free() would abort on this block, so it goes straight back.
    release(ptr, Block{size, tag, secret, mapped});
    ++stats_[tag].failures;
    return nullptr;
  }
  auto& s = stats_[tag];
  ++s.allocations;
  ++s.blocksInUse;
  s.bytesInUse += size;
  if (secret && !refusalReported_ && refusalObserver_ && !secretMemory_.firstRefusal.empty()) {
    // Set before unlocking, so that a second thread cannot report too. The observer and the reason
    // are copied because both may only be read under the lock.
    refusalReported_ = true;
    auto observer = refusalObserver_;
    const std::string reason = secretMemory_.firstRefusal;
    lock.unlock();
    observer(reason);
  }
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
    // Checks the requested bytes only, not the rest of the last page.
    if (!std::all_of(bytes, bytes + block.size, [](std::uint8_t b) { return b == 0; })) {
      ++s.unwipedSecretFrees;
    }
  }
  ++s.frees;
  --s.blocksInUse;
  s.bytesInUse -= block.size;
  // The reference points into the table and dies with the erase, so release() gets a copy.
  const Block released = block;
  blocks_.erase(it);
  release(ptr, released);
}

void Pool::wipeAndFree(void* ptr) {
  if (ptr == nullptr) return;
  std::size_t size = sizeOf(ptr);
  // Volatile keeps the compiler from dropping writes to memory that is about to be freed. For a
  // pointer the pool does not know, the size is 0, nothing is written and free() aborts.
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

void Pool::setSecretRefusalObserver(std::function<void(const std::string&)> observer) {
  std::unique_lock lock(mutex_);
  refusalObserver_ = std::move(observer);
  // A refusal that came before any observer was set is delivered now. Once one has been reported,
  // a new observer hears nothing.
  if (!refusalObserver_ || refusalReported_ || secretMemory_.firstRefusal.empty()) return;
  refusalReported_ = true;
  auto call = refusalObserver_;
  const std::string reason = secretMemory_.firstRefusal;
  lock.unlock();
  call(reason);
}

SecretMemoryReport Pool::secretMemory() const {
  std::lock_guard lock(mutex_);
  return secretMemory_;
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
    // Replaces the remaining count instead of adding to it: 3 followed by 2 leaves 2.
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
    // The old block must go back to its own pool before pool_ is overwritten.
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
  // Makes repeated calls harmless and covers a default-constructed buffer, whose pool_ is null.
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
