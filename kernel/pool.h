// Tagged pool: every block is zero-filled and counted under its four-character tag, so that tests
// can prove there are no leaks and that blocks which held key material were wiped before free;
// blocks for key material get pages of their own that stay out of swap and core dumps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quor::kernel {

// A pool tag as the four characters read in memory order: poolTag("QvrP").
using PoolTag = std::uint32_t;
constexpr PoolTag poolTag(const char (&text)[5]) {
  return static_cast<PoolTag>(static_cast<unsigned char>(text[0])) |
         static_cast<PoolTag>(static_cast<unsigned char>(text[1])) << 8 |
         static_cast<PoolTag>(static_cast<unsigned char>(text[2])) << 16 |
         static_cast<PoolTag>(static_cast<unsigned char>(text[3])) << 24;
}
std::string poolTagText(PoolTag tag);

enum class PoolType { Paged, NonPaged };

struct PoolTagStats {
  std::uint64_t allocations = 0;
  std::uint64_t frees = 0;
  std::uint64_t blocksInUse = 0;
  std::uint64_t bytesInUse = 0;
  // Frees of blocks allocated as secret whose contents were not all zero.
  std::uint64_t unwipedSecretFrees = 0;
  // Allocations refused (injected failures).
  std::uint64_t failures = 0;
};

// How the pool's secret blocks are kept from swap (mlock) and core dumps (MADV_DONTDUMP). Each
// count is of secret allocations where that protection was refused; the text is the first
// refusal's reason, empty while there was none.
struct SecretMemoryReport {
  std::uint64_t secretAllocations = 0;
  std::uint64_t notLocked = 0;
  std::uint64_t dumpable = 0;
  std::string firstRefusal;
};

class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Blocks still allocated at destruction are released (and stay counted as leaks until then).
  ~Pool();

  // A zero-filled block, or nullptr when memory runs out (or a failure was injected). A size of 0
  // gives a valid, distinct block. `secret` marks a block that will hold key material: it must
  // be all zeros when freed, else the free is counted in `unwipedSecretFrees`. A secret block has
  // whole pages of its own, locked in memory and left out of core dumps where the system allows
  // (secretMemory() tells where it did not).
  void* allocate(PoolType type, std::size_t size, PoolTag tag, bool secret = false);
  // nullptr is ignored. Freeing a pointer the pool does not own is a driver bug and terminates.
  void free(void* block);
  // Overwrites the block with zeros and frees it.
  void wipeAndFree(void* block);

  std::size_t sizeOf(const void* block) const;

  PoolTagStats stats(PoolTag tag) const;
  std::map<PoolTag, PoolTagStats> allStats() const;
  std::uint64_t blocksInUse() const;
  std::uint64_t unwipedSecretFrees() const;
  SecretMemoryReport secretMemory() const;
  // Called once, with the reason, at the first secret block that could not be locked or kept out
  // of core dumps (at once when one was refused already); outside the pool's lock, on the
  // allocating thread. An empty function removes the observer.
  void setSecretRefusalObserver(std::function<void(const std::string&)> observer);
  // A readable list of blocks still in use per tag, for failure messages; empty when none.
  std::string leakReport() const;

  // Makes the next `count` allocations with this tag fail (tag 0: with any tag), so that tests
  // can drive the out-of-memory paths.
  void injectFailures(PoolTag tag, std::uint32_t count);

 private:
  struct Block {
    std::size_t size;
    PoolTag tag;
    bool secret;
    // The length of the page mapping of a secret block; 0 for a block from the heap.
    std::size_t mapped = 0;
  };
  void* mapSecret(std::size_t size, std::size_t* mapped);
  static void release(void* ptr, const Block& block);
  mutable std::mutex mutex_;
  std::unordered_map<void*, Block> blocks_;
  std::map<PoolTag, PoolTagStats> stats_;
  std::map<PoolTag, std::uint32_t> injected_;
  SecretMemoryReport secretMemory_;
  std::function<void(const std::string&)> refusalObserver_;
  bool refusalReported_ = false;
};

// Owns one pool block; frees it (wiping first when it was allocated as secret) on destruction.
class PoolBuffer {
 public:
  PoolBuffer() = default;
  PoolBuffer(Pool& pool, PoolType type, std::size_t size, PoolTag tag, bool secret = false);
  PoolBuffer(const PoolBuffer&) = delete;
  PoolBuffer& operator=(const PoolBuffer&) = delete;
  PoolBuffer(PoolBuffer&& other) noexcept;
  PoolBuffer& operator=(PoolBuffer&& other) noexcept;
  ~PoolBuffer() { reset(); }

  explicit operator bool() const { return data_ != nullptr; }
  std::uint8_t* data() const { return static_cast<std::uint8_t*>(data_); }
  std::size_t size() const { return size_; }
  void reset();

 private:
  Pool* pool_ = nullptr;
  void* data_ = nullptr;
  std::size_t size_ = 0;
  bool secret_ = false;
};

}  // namespace quor::kernel
