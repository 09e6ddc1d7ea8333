// Tagged pool: every block is zero-filled and counted under its four-character tag, so that tests
// can prove there are no leaks and that blocks which held key material were wiped before free.
#pragma once

#include <cstddef>
#include <cstdint>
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

class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Blocks still allocated at destruction are released (and stay counted as leaks until then).
  ~Pool();

  // A zero-filled block, or nullptr when memory runs out (or a failure was injected). A size of 0
  // gives a valid, distinct block. `secret` marks a block that will hold key material: it must
  // be all zeros when freed, else the free is counted in `unwipedSecretFrees`.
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
  };
  mutable std::mutex mutex_;
  std::unordered_map<void*, Block> blocks_;
  std::map<PoolTag, PoolTagStats> stats_;
  std::map<PoolTag, std::uint32_t> injected_;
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
