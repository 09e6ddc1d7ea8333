#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/aes.h"
#include "base/sector.h"

namespace quor::crypto {

using base::kSectorSize;

// Every value except ok means the transfer was refused and no output byte was written; the
// driver answers all of them with STATUS_INVALID_PARAMETER.
enum class [[nodiscard]] SectorStatus{
    ok,
    lengthNotWholeSectors,  // length is not a multiple of 512
    offsetNotAligned,       // the starting disk offset is not a multiple of 512
    offsetOutOfRange,       // the transfer would run past the largest 64-bit disk offset
    nullBuffer,
};

const char* describe(SectorStatus status) noexcept;

// The implementations of the sector cipher; all give the same bytes. The table path is the
// reference and runs everywhere; the others need the processor's AES instructions.
enum class AesPath {
  table,    // table-driven AES, one or two sectors at a time
  aesNi,    // AES-NI: eight sectors' chains at once, eight blocks of a sector at once to decrypt
  vaes512,  // AVX-512: sixteen chains at once, VAES decrypting a whole sector at once
};

const char* describe(AesPath path) noexcept;
// Whether this build and this processor can run the path (the table path always).
bool aesPathAvailable(AesPath path) noexcept;
// The path encryptSectors and decryptSectors use. Chosen at first use: the table path when the
// build forces it (QUOR_AES_TABLE_ONLY) or the environment says QUOR_AES=table, AES-NI alone for
// QUOR_AES=aesni, else the widest path the processor has.
AesPath activeAesPath() noexcept;
// Makes path the one in use for the whole process, if available (for tests and benchmarks).
[[nodiscard]] bool selectAesPath(AesPath path) noexcept;

// The initialisation vector of the sector at disk byte offset diskOffset: the offset as
// upper-case hexadecimal ASCII without leading zeros, followed by zero bytes up to 16.
void sectorIv(std::uint64_t diskOffset, std::uint8_t iv[kAesBlockSize]) noexcept;

// Encrypts or decrypts length bytes (whole sectors) of a transfer that starts at disk byte
// offset diskOffset, each sector with AES-128-CBC under its own vector; in == out is allowed.
// Callers hand over the whole transfer: the faster paths work on many sectors at once.
SectorStatus encryptSectors(const AesKeySchedule& encSchedule, std::uint64_t diskOffset, const std::uint8_t* in,
                            std::uint8_t* out, std::size_t length) noexcept;
SectorStatus decryptSectors(const AesKeySchedule& decSchedule, std::uint64_t diskOffset, const std::uint8_t* in,
                            std::uint8_t* out, std::size_t length) noexcept;
// The same on a given path; a path that is not available falls back to the table path.
SectorStatus encryptSectors(AesPath path, const AesKeySchedule& encSchedule, std::uint64_t diskOffset,
                            const std::uint8_t* in, std::uint8_t* out, std::size_t length) noexcept;
SectorStatus decryptSectors(AesPath path, const AesKeySchedule& decSchedule, std::uint64_t diskOffset,
                            const std::uint8_t* in, std::uint8_t* out, std::size_t length) noexcept;

}  // namespace quor::crypto
