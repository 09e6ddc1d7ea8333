#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/aes.h"

namespace quor::crypto {

inline constexpr std::size_t kSectorSize = 512;

// Every value except ok means the transfer was refused and no output byte was written; the
// driver answers all of them with STATUS_INVALID_PARAMETER.
enum class SectorStatus {
  ok,
  lengthNotWholeSectors,  // length is not a multiple of 512
  offsetNotAligned,       // the starting disk offset is not a multiple of 512
  offsetOutOfRange,       // the transfer would run past the largest 64-bit disk offset
  nullBuffer,
};

const char* describe(SectorStatus status) noexcept;

// The initialisation vector of the sector at disk byte offset diskOffset: the offset as
// upper-case hexadecimal ASCII without leading zeros, followed by zero bytes up to 16.
void sectorIv(std::uint64_t diskOffset, std::uint8_t iv[kAesBlockSize]) noexcept;

// Encrypts or decrypts length bytes (whole sectors) of a transfer that starts at disk byte
// offset diskOffset, each sector with AES-128-CBC under its own vector; in == out is allowed.
SectorStatus encryptSectors(const AesKeySchedule& encSchedule, std::uint64_t diskOffset,
                            const std::uint8_t* in, std::uint8_t* out, std::size_t length) noexcept;
SectorStatus decryptSectors(const AesKeySchedule& decSchedule, std::uint64_t diskOffset,
                            const std::uint8_t* in, std::uint8_t* out, std::size_t length) noexcept;

}  // namespace quor::crypto
