#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "driver/volume/status.h"
#include "driver/volume/volume_header.h"

namespace quor::crypto {
class DriverRandom;
}

// The key block wraps the 16-byte volume key under a password of letter-digit pairs; the PIN
// search turns a PIN typed on a keypad layout back into that password.
namespace quor::volume {

inline constexpr std::size_t kVolumeKeySize = 16;
inline constexpr std::size_t kMaxPasswordSize = 62;
inline constexpr std::size_t kMaxPinSize = 31;
inline constexpr std::size_t kLayoutSize = 20;
// Only this many leading password characters enter the verifier and the wrapping key, and only
// this many PIN positions are enumerated.
inline constexpr std::size_t kPasswordPrefix = 20;
inline constexpr std::size_t kSearchedPositions = 10;

using KeyBlockBytes = std::span<std::uint8_t, kKeyBlockSize>;
using ConstKeyBlockBytes = std::span<const std::uint8_t, kKeyBlockSize>;
using VolumeId = std::array<std::uint8_t, 16>;

// Byte offsets within the key block and within the plaintext of its wrapped area.
struct KeyBlock {
  static constexpr std::size_t kVerifierSaltOffset = 0;  // 8 bytes
  static constexpr std::size_t kWrapSaltOffset = 8;      // 8 bytes
  static constexpr std::size_t kVerifierOffset = 16;     // 16 bytes
  static constexpr std::size_t kWrappedAreaOffset = 32;  // 96 bytes
  static constexpr std::size_t kSaltSize = 8;
  static constexpr std::size_t kWrappedAreaSize = 96;
  static constexpr std::size_t kRandomDrawSize = 128;  // bytes 0..127 come from DriverRandom
  static constexpr std::size_t kWrappedPasswordSizeOffset = 0;
  static constexpr std::size_t kWrappedPasswordOffset = 1;
  static constexpr std::size_t kWrappedKeyOffset = 64;
};

// A volume key that overwrites itself with zeros when it goes out of scope.
class VolumeKey {
 public:
  VolumeKey() = default;
  explicit VolumeKey(std::span<const std::uint8_t, kVolumeKeySize> bytes) noexcept;
  VolumeKey(const VolumeKey& other) noexcept;
  VolumeKey& operator=(const VolumeKey& other) noexcept;
  ~VolumeKey();

  std::span<std::uint8_t, kVolumeKeySize> bytes() noexcept { return bytes_; }
  std::span<const std::uint8_t, kVolumeKeySize> bytes() const noexcept { return bytes_; }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }

 private:
  std::array<std::uint8_t, kVolumeKeySize> bytes_{};
};

// 2 to 62 characters, an even number, each pair a lower-case a, b or c followed by a digit.
bool isValidPassword(std::string_view password) noexcept;

// Writes a fresh key block for the password: bytes 0..127 are drawn from rng; the volume key is
// givenKey when present, else the 16 random bytes already in place. The key in use is stored in
// keyOut. A malformed password gives STATUS_INVALID_PARAMETER, an unseeded rng
// STATUS_DRIVER_INTERNAL_ERROR; keyBlock is then untouched.
[[nodiscard]] NtStatus wrapKeyBlock(KeyBlockBytes keyBlock, std::string_view password, const VolumeKey* givenKey,
                                    crypto::DriverRandom& rng, VolumeKey& keyOut);

// The PIN search: pin is 1..31 ASCII digits, layout the 20 ASCII digits shown while it was typed.
// STATUS_INVALID_PARAMETER for a malformed PIN or layout, STATUS_WRONG_PASSWORD for any PIN that
// does not open the key block, else the volume key in keyOut.
[[nodiscard]] NtStatus findPassword(ConstKeyBlockBytes keyBlock, std::string_view pin, std::string_view layout,
                                    VolumeKey& keyOut) noexcept;

}  // namespace quor::volume
