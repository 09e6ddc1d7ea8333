#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "driver/volume/key_block.h"
#include "driver/volume/status.h"
#include "driver/volume/volume_header.h"

// The header operations behind the disk's open, create and user-data requests and the control
// device's probe requests. Each takes the 4096 bytes as they lie on disk (scrambled) and, when it
// writes, leaves in `stored` exactly what must be written back. Reading and writing the
// container is the caller's job.
namespace quor::volume {

// Fills a buffer with non-secret filler bytes (the header's unused areas).
using FillRandom = std::function<void(std::span<std::uint8_t>)>;

// A new header protected by password: random filler, VolumeId, FormatVersion 3, ProtectionKind 1,
// no user data, a key block with a fresh volume key from rng; sealed and scrambled into stored.
// The key is returned in keyOut. A malformed password gives STATUS_INVALID_PARAMETER and leaves
// stored untouched.
[[nodiscard]] NtStatus createHeaderWithPassword(HeaderBytes stored, std::string_view password, const VolumeId& volumeId,
                                                const FillRandom& fill, crypto::DriverRandom& rng, VolumeKey& keyOut);

// As createHeaderWithPassword, but the key block wraps the given key, so data written under that
// key stays readable under the new password.
[[nodiscard]] NtStatus createHeaderWithKey(HeaderBytes stored, std::string_view password, const VolumeId& volumeId,
                                           const VolumeKey& key, const FillRandom& fill, crypto::DriverRandom& rng);

// Unscrambles and validates (STATUS_INVALID_PARAMETER), checks the protection kind
// (STATUS_NOT_SUPPORTED), then searches the password the PIN stands for.
[[nodiscard]] NtStatus openWithPin(ConstHeaderBytes stored, std::string_view pin, std::string_view layout,
                                   VolumeKey& keyOut, VolumeId& volumeIdOut) noexcept;

// The same checks without a PIN; the caller's key is used as it is, since nothing in the header
// can confirm it.
[[nodiscard]] NtStatus openWithKey(ConstHeaderBytes stored, VolumeId& volumeIdOut) noexcept;

// Replaces the user data (0..3072 bytes) and reseals. STATUS_INVALID_PARAMETER for an invalid
// header or too much data; stored is then unchanged.
[[nodiscard]] NtStatus setUserData(HeaderBytes stored, std::span<const std::uint8_t> data) noexcept;

// Copies UserDataLength bytes into out (which must hold 3072) and sets length.
// STATUS_INVALID_PARAMETER for an invalid header.
[[nodiscard]] NtStatus getUserData(ConstHeaderBytes stored, std::span<std::uint8_t, kMaxUserData> out,
                                   std::size_t& length) noexcept;

// The control device's view of a header it read from a path.
bool probeVolume(ConstHeaderBytes stored) noexcept;
// As getUserData, but an invalid header gives STATUS_UNSUCCESSFUL.
[[nodiscard]] NtStatus readUserData(ConstHeaderBytes stored, std::span<std::uint8_t, kMaxUserData> out,
                                    std::size_t& length) noexcept;
// STATUS_UNSUCCESSFUL for an invalid header.
[[nodiscard]] NtStatus readVolumeId(ConstHeaderBytes stored, VolumeId& volumeIdOut) noexcept;

// The VerifierSalt and the Verifier of a header's key block, back to back: the part of a header
// that answers to the password, so a copy that changes it no longer opens with the PIN. False for
// an invalid header.
using KeyBlockVerifier = std::array<std::uint8_t, 24>;
bool readKeyBlockVerifier(ConstHeaderBytes stored, KeyBlockVerifier& out) noexcept;

// The delay rule that slows PIN guessing. Call next() at the start of every open attempt and sleep
// the milliseconds it returns (0: no wait). The value doubles up to 131072; the driver keeps one
// per container and starts it afresh only after a right PIN.
class OpenDelay {
 public:
  static constexpr std::uint32_t kInitial = 1;
  static constexpr std::uint32_t kCap = 131072;
  static constexpr std::uint32_t kNoWaitUpTo = 8;

  std::uint32_t next() noexcept {
    if (value_ < kCap) value_ *= 2;
    return value_ > kNoWaitUpTo ? value_ : 0;
  }
  std::uint32_t value() const noexcept { return value_; }

 private:
  std::uint32_t value_ = kInitial;
};

}  // namespace quor::volume
