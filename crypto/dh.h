#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/bigint.h"
#include "crypto/mt19937.h"

namespace quor::crypto {

// The 1024-bit safe prime of the key agreement, shared by the driver and the programs: the MODP
// group of RFC 2409 (Oakley group 2), in which 2 generates the subgroup of prime order (p-1)/2.
inline constexpr char kDhPrimeHex[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E34"
    "04DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6"
    "F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";
inline constexpr std::uint32_t kDhGenerator = 2;
// Public values, private exponents and shared secrets travel as 128-byte big-endian numbers.
inline constexpr std::size_t kDhValueSize = 128;
inline constexpr std::size_t kSessionKeySize = 16;

// The group: prime p (parsed from kDhPrimeHex) and generator 2.
class DhGroup {
 public:
  DhGroup() = default;
  DhGroup(const DhGroup&) = delete;
  DhGroup& operator=(const DhGroup&) = delete;

  // Parses the prime; a big-integer result code.
  int init() noexcept;
  const BigInt& prime() const noexcept { return prime_; }
  const BigInt& generator() const noexcept { return generator_; }

 private:
  BigInt prime_;
  BigInt generator_;
};

// g^x mod p as 128 big-endian bytes, left-padded: the public value of either side.
int dhPublicValue(const DhGroup& group, const BigInt* privateExponent, std::uint8_t publicValue[kDhValueSize]) noexcept;
// peer^x mod p as 128 big-endian bytes, left-padded. The peer's value is not range-checked.
int dhSharedSecret(const DhGroup& group, const BigInt* privateExponent, const std::uint8_t peerPublic[kDhValueSize],
                   std::uint8_t secret[kDhValueSize]) noexcept;

// The driver's half: x is read big-endian from 128 bytes of the driver's generator, used as it is.
// kBigInvalidArgument when the generator cannot give bytes (never seeded).
int driverKeyPair(DriverRandom& random, const DhGroup& group, BigInt* privateExponent,
                  std::uint8_t publicValue[kDhValueSize]) noexcept;
inline int sharedSecret(const DhGroup& group, const BigInt* privateExponent,
                        const std::uint8_t clientPublic[kDhValueSize], std::uint8_t secret[kDhValueSize]) noexcept {
  return dhSharedSecret(group, privateExponent, clientPublic, secret);
}

// The client's half: x is read big-endian from 128 bytes of the operating system's generator.
int clientPrivateExponent(const std::uint8_t randomBytes[kDhValueSize], BigInt* privateExponent) noexcept;
inline int clientPublicValue(const DhGroup& group, const BigInt* privateExponent,
                             std::uint8_t publicValue[kDhValueSize]) noexcept {
  return dhPublicValue(group, privateExponent, publicValue);
}
inline int clientSharedSecret(const DhGroup& group, const BigInt* privateExponent,
                              const std::uint8_t driverPublic[kDhValueSize],
                              std::uint8_t secret[kDhValueSize]) noexcept {
  return dhSharedSecret(group, privateExponent, driverPublic, secret);
}

// The session key: the first (most significant) 16 bytes of the 128-byte secret, leading zero
// bytes included.
void sessionKeyFromSecret(const std::uint8_t secret[kDhValueSize], std::uint8_t sessionKey[kSessionKeySize]) noexcept;

}  // namespace quor::crypto
