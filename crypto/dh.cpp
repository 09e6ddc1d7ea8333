#include "crypto/dh.h"

#include <cstring>

#include "crypto/wipe.h"

namespace quor::crypto {

int DhGroup::init() noexcept {
  int status = readHex(&prime_, kDhPrimeHex);
  if (status != kBigOk) return status;
  return setSmall(&generator_, kDhGenerator);
}

int dhPublicValue(const DhGroup& group, const BigInt* privateExponent,
                  std::uint8_t publicValue[kDhValueSize]) noexcept {
  if (privateExponent == nullptr || publicValue == nullptr) return kBigInvalidArgument;
  BigInt value;
  int status = expMod(&group.generator(), privateExponent, &group.prime(), &value);
  if (status != kBigOk) return status;
  return writeBytesBigEndianPadded(&value, publicValue, kDhValueSize);
}

int dhSharedSecret(const DhGroup& group, const BigInt* privateExponent, const std::uint8_t peerPublic[kDhValueSize],
                   std::uint8_t secret[kDhValueSize]) noexcept {
  if (privateExponent == nullptr || peerPublic == nullptr || secret == nullptr) {
    return kBigInvalidArgument;
  }
  BigInt peer;
  int status = readBytesBigEndian(&peer, peerPublic, kDhValueSize);
  if (status != kBigOk) return status;
  BigInt value;
  status = expMod(&peer, privateExponent, &group.prime(), &value);
  if (status != kBigOk) return status;
  return writeBytesBigEndianPadded(&value, secret, kDhValueSize);
}

int driverKeyPair(DriverRandom& random, const DhGroup& group, BigInt* privateExponent,
                  std::uint8_t publicValue[kDhValueSize]) noexcept {
  if (privateExponent == nullptr || publicValue == nullptr) return kBigInvalidArgument;
  std::uint8_t bytes[kDhValueSize];
  if (!random.fill(bytes, sizeof bytes)) return kBigInvalidArgument;
  int status = readBytesBigEndian(privateExponent, bytes, sizeof bytes);
  secureWipe(bytes, sizeof bytes);
  if (status != kBigOk) return status;
  return dhPublicValue(group, privateExponent, publicValue);
}

int clientPrivateExponent(const std::uint8_t randomBytes[kDhValueSize], BigInt* privateExponent) noexcept {
  if (randomBytes == nullptr || privateExponent == nullptr) return kBigInvalidArgument;
  return readBytesBigEndian(privateExponent, randomBytes, kDhValueSize);
}

void sessionKeyFromSecret(const std::uint8_t secret[kDhValueSize], std::uint8_t sessionKey[kSessionKeySize]) noexcept {
  std::memcpy(sessionKey, secret, kSessionKeySize);
}

}  // namespace quor::crypto
