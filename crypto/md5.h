#pragma once

#include <cstddef>
#include <cstdint>

namespace quor::crypto {

inline constexpr std::size_t kMd5DigestSize = 16;

// RFC 1321 MD5. The destructor wipes the state and the buffered input, since the PIN search and
// the key wrap hash passwords.
class Md5 {
 public:
  Md5() noexcept { reset(); }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  ~Md5();

  void reset() noexcept;
  void update(const void* data, std::size_t length) noexcept;
  // Writes the digest and wipes the context; reset() before hashing again.
  void final(std::uint8_t digest[kMd5DigestSize]) noexcept;

 private:
  std::uint32_t state_[4];
  std::uint64_t length_;
  std::uint8_t buffer_[64];
};

void md5(const void* data, std::size_t length, std::uint8_t digest[kMd5DigestSize]) noexcept;

// Digest of a followed by b without copying them together (the password prefix and a salt).
void md5(const void* a, std::size_t aLength, const void* b, std::size_t bLength,
         std::uint8_t digest[kMd5DigestSize]) noexcept;

}  // namespace quor::crypto
