#pragma once

#include <cstddef>
#include <cstdint>

namespace quor::crypto {

inline constexpr std::size_t kAesBlockSize = 16;
inline constexpr std::size_t kAesKeySize = 16;
inline constexpr int kAesRounds = 10;

// One direction of an expanded AES-128 key: 11 round keys of four big-endian words.
struct AesKeySchedule {
  std::uint32_t roundKeys[4 * (kAesRounds + 1)] = {};
  // The same round keys as bytes in FIPS-197 order, the form the processor's AES instructions
  // take; kept beside the words so a sector transfer loads them without converting.
  std::uint8_t roundKeyBytes[kAesBlockSize * (kAesRounds + 1)] = {};
  int rounds = 0;

  AesKeySchedule() = default;
  AesKeySchedule(const AesKeySchedule&) = default;
  AesKeySchedule& operator=(const AesKeySchedule&) = default;
  ~AesKeySchedule();
  // Overwrites both forms of the round keys with zeros (the schedule then encrypts under no key
  // at all).
  void wipe() noexcept;
};

// Encryption schedule followed by the decryption schedule of the same key.
struct AesKeyPair {
  AesKeySchedule encrypt;
  AesKeySchedule decrypt;
  void wipe() noexcept {
    encrypt.wipe();
    decrypt.wipe();
  }
};

// Uses the first min(keyLength, 16) bytes of key; a shorter key is padded with zero bytes.
void setKey(AesKeyPair& pair, const std::uint8_t* key, std::size_t keyLength) noexcept;

// FIPS-197 key expansion; returns the number of rounds (10).
int expandEncryptKey(AesKeySchedule& schedule, const std::uint8_t key[kAesKeySize]) noexcept;
// Schedule of the equivalent inverse cipher (FIPS-197 5.3.5); returns 10.
int expandDecryptKey(AesKeySchedule& schedule, const std::uint8_t key[kAesKeySize]) noexcept;

// in and out may be the same buffer.
void encryptBlock(const AesKeySchedule& encSchedule, const std::uint8_t in[kAesBlockSize],
                  std::uint8_t out[kAesBlockSize]) noexcept;
void decryptBlock(const AesKeySchedule& decSchedule, const std::uint8_t in[kAesBlockSize],
                  std::uint8_t out[kAesBlockSize]) noexcept;

// CBC over length bytes; iv may be null (16 zero bytes); in == out is allowed. Returns false and
// touches nothing when length is zero or not a multiple of 16.
[[nodiscard]] bool cbcEncrypt(const AesKeySchedule& encSchedule, const std::uint8_t* in, std::uint8_t* out,
                              std::size_t length, const std::uint8_t* iv) noexcept;
// Two CBC encryptions of the same length under one schedule, computed together: the chains do not
// depend on each other, so their rounds interleave (the sector cipher encrypts sectors in pairs).
[[nodiscard]] bool cbcEncryptTwo(const AesKeySchedule& encSchedule, const std::uint8_t* in0, std::uint8_t* out0,
                                 const std::uint8_t* iv0, const std::uint8_t* in1, std::uint8_t* out1,
                                 const std::uint8_t* iv1, std::size_t length) noexcept;
[[nodiscard]] bool cbcDecrypt(const AesKeySchedule& decSchedule, const std::uint8_t* in, std::uint8_t* out,
                              std::size_t length, const std::uint8_t* iv) noexcept;

}  // namespace quor::crypto
