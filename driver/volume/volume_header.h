#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/driver_requests.h"

// The 4096-byte volume header: its field layout, the keyless scrambler that hides it on disk and
// the MD5 digest that seals it. All functions work on byte buffers and touch nothing else.
namespace quor::volume {

inline constexpr std::size_t kHeaderSize = 4096;
inline constexpr std::size_t kKeyBlockSize = 256;
inline constexpr std::size_t kMaxUserData = driver::kMaxUserData;
inline constexpr std::uint32_t kFormatVersion = 3;
inline constexpr std::uint32_t kProtectionPassword = 1;

using HeaderBytes = std::span<std::uint8_t, kHeaderSize>;
using ConstHeaderBytes = std::span<const std::uint8_t, kHeaderSize>;

// Byte offsets of the header fields; integers are little-endian.
struct VolumeHeader {
  static constexpr std::size_t kFormatVersionOffset = 0;     // u32
  static constexpr std::size_t kProtectionKindOffset = 4;    // u32
  static constexpr std::size_t kReservedOffset = 8;          // u32
  static constexpr std::size_t kDigestOffset = 16;           // 16 bytes
  static constexpr std::size_t kVolumeIdOffset = 32;         // 16 bytes
  static constexpr std::size_t kKeyBlockOffset = 48;         // 256 bytes
  static constexpr std::size_t kUserDataLengthOffset = 304;  // u16
  static constexpr std::size_t kUserDataOffset = 306;        // 3072 bytes
  static constexpr std::size_t kDigestSize = 16;
  static constexpr std::size_t kVolumeIdSize = 16;
};

// The scrambler's fixed constants, part of the on-disk format. Odd multipliers whose sum (0x65)
// and addend were picked so that even a block of all zeros or all 0xFF bytes comes out changed in
// both halves.
inline constexpr std::uint8_t kScrambleM1 = 0x3B;
inline constexpr std::uint8_t kScrambleM2 = 0xA7;
inline constexpr std::uint8_t kScrambleM3 = 0x83;
inline constexpr std::uint8_t kScrambleC = 0x4B;

// Its own inverse: the same call hides a header before it is written and reveals it after it is
// read.
void scrambleHeader(HeaderBytes block) noexcept;

// Stores MD5 of the 4096 bytes (computed with the Digest field zeroed) in the Digest field.
void sealHeader(HeaderBytes header) noexcept;

// True when FormatVersion is 3, UserDataLength at most 3072 and the Digest matches.
bool validateHeader(ConstHeaderBytes header) noexcept;

// A header-sized buffer that overwrites itself with zeros when it goes out of scope, for
// every transient copy of a header.
class HeaderBuffer {
 public:
  HeaderBuffer() = default;
  explicit HeaderBuffer(ConstHeaderBytes from) noexcept;
  HeaderBuffer(const HeaderBuffer&) = delete;
  HeaderBuffer& operator=(const HeaderBuffer&) = delete;
  ~HeaderBuffer();

  HeaderBytes bytes() noexcept { return HeaderBytes(data_); }
  ConstHeaderBytes bytes() const noexcept { return ConstHeaderBytes(data_); }
  std::uint8_t* data() noexcept { return data_.data(); }
  const std::uint8_t* data() const noexcept { return data_.data(); }

 private:
  std::array<std::uint8_t, kHeaderSize> data_{};
};

}  // namespace quor::volume
