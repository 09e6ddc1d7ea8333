// The sector cipher on the processor's AES instructions (AES-NI, and VAES with 512-bit vectors),
// internal to quor_crypto: the sector cipher chooses between these and the table path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/aes.h"

// Only x86-64 has the instructions; every other build, and a build that forces the table path,
// compiles none of this.
#if (defined(__x86_64__) || defined(_M_X64)) && !defined(QUOR_AES_TABLE_ONLY)
#define QUOR_AES_HARDWARE 1
#else
#define QUOR_AES_HARDWARE 0
#endif

#if QUOR_AES_HARDWARE
namespace quor::crypto::hw {

// CPUID (and XGETBV for the operating system's support of the vector state).
bool cpuHasAesNi() noexcept;
// VAES with AVX-512F and AVX-512VL.
bool cpuHasVaes512() noexcept;

// `sectors` whole 512-byte sectors starting at disk byte offset diskOffset (checked by the
// caller), each AES-128-CBC with its offset vector; in == out is allowed. Encryption runs several
// sectors' chains at once (eight with AES-NI, sixteen with AVX-512's registers), decryption eight
// blocks (AES-NI) or a whole sector (VAES) at once. Encryption uses 128-bit rounds on both paths:
// gathering chains into the lanes of wide vectors and scattering them back cost what the wider
// rounds saved (measured with bench_crypto_sector).
void encryptSectorsAesNi(const AesKeySchedule& encSchedule, std::uint64_t diskOffset, const std::uint8_t* in,
                         std::uint8_t* out, std::size_t sectors) noexcept;
void decryptSectorsAesNi(const AesKeySchedule& decSchedule, std::uint64_t diskOffset, const std::uint8_t* in,
                         std::uint8_t* out, std::size_t sectors) noexcept;
void encryptSectorsVaes512(const AesKeySchedule& encSchedule, std::uint64_t diskOffset, const std::uint8_t* in,
                           std::uint8_t* out, std::size_t sectors) noexcept;
void decryptSectorsVaes512(const AesKeySchedule& decSchedule, std::uint64_t diskOffset, const std::uint8_t* in,
                           std::uint8_t* out, std::size_t sectors) noexcept;

}  // namespace quor::crypto::hw
#endif
