// The sector cipher on AES-NI and VAES. Every function here carries its own target attribute, so
// the rest of the build stays baseline x86-64 and these run only after CPUID has said they may.
#include "crypto/aes_hw.h"

#if QUOR_AES_HARDWARE

#include <cpuid.h>
#include <immintrin.h>
#include <wmmintrin.h>

// GCC's AVX-512 intrinsics start from a vector initialised with itself (its "undefined" value),
// which its own uninitialised-use warnings then report inside every caller.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "crypto/sector_cipher.h"
#include "crypto/wipe.h"

#define QUOR_TARGET_AESNI __attribute__((target("aes,ssse3")))
#define QUOR_TARGET_VAES512 __attribute__((target("aes,ssse3,avx512f,avx512vl,vaes")))

namespace quor::crypto::hw {
namespace {

constexpr int kRoundKeys = kAesRounds + 1;
constexpr std::size_t kBlocksPerSector = kSectorSize / kAesBlockSize;

std::uint64_t readXcr0() {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (std::uint64_t{high} << 32) | low;
}

// Index table of the vector's left shift: loading 16 bytes at kShiftLeft + n gives a shuffle that
// moves byte n to byte 0 and fills the end with zeros.
alignas(64) constexpr std::uint8_t kShiftLeft[32] = {0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,
                                                     11,   12,   13,   14,   15,   0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                                     0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};

// The vector of the sector at diskOffset: its sixteen hex digits, most significant first, with the
// leading zero digits shifted out and zero bytes shifted in.
QUOR_TARGET_AESNI inline __m128i sectorIvVector(std::uint64_t diskOffset) {
  const int leadingZeroDigits = __builtin_clzll(diskOffset | 1) / 4;
  const __m128i bytes = _mm_cvtsi64_si128(static_cast<long long>(__builtin_bswap64(diskOffset)));
  const __m128i lowNibbles = _mm_set1_epi8(0x0F);
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), lowNibbles);
  const __m128i low = _mm_and_si128(bytes, lowNibbles);
  const __m128i digits = _mm_unpacklo_epi8(high, low);
  const __m128i letterGap = _mm_and_si128(_mm_cmpgt_epi8(digits, _mm_set1_epi8(9)), _mm_set1_epi8('A' - '0' - 10));
  const __m128i text = _mm_add_epi8(_mm_add_epi8(digits, _mm_set1_epi8('0')), letterGap);
  const __m128i shift = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kShiftLeft + leadingZeroDigits));
  return _mm_shuffle_epi8(text, shift);
}

QUOR_TARGET_AESNI inline __m128i load(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

QUOR_TARGET_AESNI inline void store(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

QUOR_TARGET_AESNI inline __m128i roundKey(const AesKeySchedule& schedule, int round) {
  return load(schedule.roundKeyBytes + kAesBlockSize * static_cast<std::size_t>(round));
}

// N sectors side by side, each its own CBC chain: the chains do not depend on each other, so N
// rounds are in flight while one waits for the previous round's result.
template <int N>
QUOR_TARGET_AESNI inline void encryptChains(const AesKeySchedule& schedule, std::uint64_t diskOffset,
                                            const std::uint8_t* in, std::uint8_t* out) {
  __m128i chain[N];
  for (int k = 0; k < N; ++k) chain[k] = sectorIvVector(diskOffset + k * kSectorSize);
  for (std::size_t at = 0; at < kSectorSize; at += kAesBlockSize) {
    const __m128i first = roundKey(schedule, 0);
    for (int k = 0; k < N; ++k) {
      chain[k] = _mm_xor_si128(chain[k], _mm_xor_si128(load(in + k * kSectorSize + at), first));
    }
    for (int r = 1; r < kAesRounds; ++r) {
      const __m128i key = roundKey(schedule, r);
      for (int k = 0; k < N; ++k) chain[k] = _mm_aesenc_si128(chain[k], key);
    }
    const __m128i last = roundKey(schedule, kAesRounds);
    for (int k = 0; k < N; ++k) {
      chain[k] = _mm_aesenclast_si128(chain[k], last);
      store(out + k * kSectorSize + at, chain[k]);
    }
  }
}

// N chains starting `done` sectors into the run; returns the sectors done after them.
template <int N>
QUOR_TARGET_AESNI inline std::size_t encryptChainsAt(const AesKeySchedule& schedule, std::uint64_t diskOffset,
                                                     const std::uint8_t* in, std::uint8_t* out, std::size_t done) {
  encryptChains<N>(schedule, diskOffset + done * kSectorSize, in + done * kSectorSize, out + done * kSectorSize);
  return done + N;
}

// A run of sectors, kWidest chains at a time while that many are left, then eight, four, two, one.
// Inlined into each caller, so it takes the caller's instruction set.
template <int kWidest>
QUOR_TARGET_AESNI inline void encryptRun(const AesKeySchedule& schedule, std::uint64_t diskOffset,
                                         const std::uint8_t* in, std::uint8_t* out, std::size_t sectors) {
  std::size_t done = 0;
  while (sectors - done >= kWidest) done = encryptChainsAt<kWidest>(schedule, diskOffset, in, out, done);
  if constexpr (kWidest > 8) {
    if (sectors - done >= 8) done = encryptChainsAt<8>(schedule, diskOffset, in, out, done);
  }
  if (sectors - done >= 4) done = encryptChainsAt<4>(schedule, diskOffset, in, out, done);
  if (sectors - done >= 2) done = encryptChainsAt<2>(schedule, diskOffset, in, out, done);
  if (sectors - done == 1) encryptChainsAt<1>(schedule, diskOffset, in, out, done);
}

// One sector, eight blocks at a time: CBC decryption of a block needs only ciphertext. A group's
// blocks are all loaded before any is stored, and the chain carries the group's last ciphertext
// block, so in == out works.
QUOR_TARGET_AESNI inline void decryptSector(const AesKeySchedule& schedule, std::uint64_t diskOffset,
                                            const std::uint8_t* in, std::uint8_t* out) {
  constexpr int kGroup = 8;
  __m128i chain = sectorIvVector(diskOffset);
  for (std::size_t at = 0; at < kSectorSize; at += kGroup * kAesBlockSize) {
    __m128i cipher[kGroup];
    __m128i state[kGroup];
    const __m128i first = roundKey(schedule, 0);
    for (int b = 0; b < kGroup; ++b) {
      cipher[b] = load(in + at + b * kAesBlockSize);
      state[b] = _mm_xor_si128(cipher[b], first);
    }
    for (int r = 1; r < kAesRounds; ++r) {
      const __m128i key = roundKey(schedule, r);
      for (int b = 0; b < kGroup; ++b) state[b] = _mm_aesdec_si128(state[b], key);
    }
    const __m128i last = roundKey(schedule, kAesRounds);
    for (int b = 0; b < kGroup; ++b) {
      const __m128i previous = b == 0 ? chain : cipher[b - 1];
      store(out + at + b * kAesBlockSize, _mm_xor_si128(_mm_aesdeclast_si128(state[b], last), previous));
    }
    chain = cipher[kGroup - 1];
  }
}

QUOR_TARGET_VAES512 inline __m512i broadcastRoundKey(const AesKeySchedule& schedule, int round) {
  return _mm512_broadcast_i32x4(roundKey(schedule, round));
}

// A whole sector (32 blocks) in eight vectors. The vector of blocks 4v-1 to 4v+2, which the
// decrypted blocks 4v to 4v+3 are XORed with, is put together from the registers, not reloaded,
// so in == out works.
QUOR_TARGET_VAES512 inline void decryptSectorVaes512(const __m512i (&keys)[kRoundKeys], std::uint64_t diskOffset,
                                                     const std::uint8_t* in, std::uint8_t* out) {
  constexpr int kVectors = kBlocksPerSector / 4;
  __m512i cipher[kVectors];
  __m512i state[kVectors];
  for (int v = 0; v < kVectors; ++v) {
    cipher[v] = _mm512_loadu_si512(in + 64 * v);
    state[v] = _mm512_xor_si512(cipher[v], keys[0]);
  }
  for (int r = 1; r < kAesRounds; ++r) {
    for (int v = 0; v < kVectors; ++v) state[v] = _mm512_aesdec_epi128(state[v], keys[r]);
  }
  // The vector goes in the top lane so that the shift below brings it to lane 0.
  const __m512i ivInTopLane = _mm512_inserti32x4(_mm512_setzero_si512(), sectorIvVector(diskOffset), 3);
  for (int v = 0; v < kVectors; ++v) {
    const __m512i previous = _mm512_alignr_epi64(cipher[v], v == 0 ? ivInTopLane : cipher[v - 1], 6);
    state[v] = _mm512_aesdeclast_epi128(state[v], keys[kAesRounds]);
    _mm512_storeu_si512(out + 64 * v, _mm512_xor_si512(state[v], previous));
  }
}

}  // namespace

bool cpuHasAesNi() noexcept {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ecx & bit_AES) != 0 && (ecx & bit_SSSE3) != 0;
}

bool cpuHasVaes512() noexcept {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  if ((ecx & bit_AES) == 0 || (ecx & bit_SSSE3) == 0 || (ecx & bit_OSXSAVE) == 0) return false;
  // The operating system must save the SSE, AVX and all three AVX-512 register states.
  constexpr std::uint64_t kVectorStates = 0x02 | 0x04 | 0x20 | 0x40 | 0x80;
  if ((readXcr0() & kVectorStates) != kVectorStates) return false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ebx & bit_AVX512F) != 0 && (ebx & bit_AVX512VL) != 0 && (ecx & bit_VAES) != 0;
}

QUOR_TARGET_AESNI void encryptSectorsAesNi(const AesKeySchedule& encSchedule, std::uint64_t diskOffset,
                                           const std::uint8_t* in, std::uint8_t* out, std::size_t sectors) noexcept {
  encryptRun<8>(encSchedule, diskOffset, in, out, sectors);
}

// The same code compiled for AVX-512: the AES instructions in their three-operand encoding and 32
// vector registers, enough for sixteen chains and the round keys.
QUOR_TARGET_VAES512 void encryptSectorsVaes512(const AesKeySchedule& encSchedule, std::uint64_t diskOffset,
                                               const std::uint8_t* in, std::uint8_t* out,
                                               std::size_t sectors) noexcept {
  encryptRun<16>(encSchedule, diskOffset, in, out, sectors);
}

QUOR_TARGET_AESNI void decryptSectorsAesNi(const AesKeySchedule& decSchedule, std::uint64_t diskOffset,
                                           const std::uint8_t* in, std::uint8_t* out, std::size_t sectors) noexcept {
  for (std::size_t s = 0; s < sectors; ++s) {
    decryptSector(decSchedule, diskOffset + s * kSectorSize, in + s * kSectorSize, out + s * kSectorSize);
  }
}

QUOR_TARGET_VAES512 void decryptSectorsVaes512(const AesKeySchedule& decSchedule, std::uint64_t diskOffset,
                                               const std::uint8_t* in, std::uint8_t* out,
                                               std::size_t sectors) noexcept {
  // The broadcast round keys are key material like the schedule they come from.
  __m512i keys[kRoundKeys];
  for (int r = 0; r < kRoundKeys; ++r) keys[r] = broadcastRoundKey(decSchedule, r);
  for (std::size_t s = 0; s < sectors; ++s) {
    decryptSectorVaes512(keys, diskOffset + s * kSectorSize, in + s * kSectorSize, out + s * kSectorSize);
  }
  secureWipe(keys, sizeof keys);
}

}  // namespace quor::crypto::hw

#endif
