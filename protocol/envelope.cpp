/*
 * Builds and opens the encrypted envelope in which a payload travels: a 16-byte header, the
 * payload, then padding to a whole AES block. Both directions encrypt or decrypt in place, and the
 * reader checks the decrypted length and magic before it hands over the payload.
 */
#include "protocol/envelope.h"

#include <algorithm>
#include <cstring>

#include "crypto/wipe.h"
#include "base/byte_order.h"

namespace quor::driver {

namespace {}  // namespace

std::vector<std::uint8_t> wrapEnvelope(const crypto::AesKeySchedule& encryptSchedule,
                                       std::span<const std::uint8_t> payload, std::span<const std::uint8_t> filler) {
  const std::size_t total = envelopeLength(payload.size());
  std::vector<std::uint8_t> out(total, 0);
  const std::size_t padding = total - kEnvelopeHeaderSize - payload.size();
  // A filler that is too short is ignored as a whole, leaving zeros. A 20-byte payload gives a
  // total of 48 and padding of 12, so 20 filler bytes are needed.
  if (filler.size() >= 8 + padding) {
    std::memcpy(&out[4], filler.data(), 4);
    std::memcpy(&out[12], filler.data() + 4, 4);
    std::memcpy(&out[kEnvelopeHeaderSize + payload.size()], filler.data() + 8, padding);
  }
  base::storeLe<std::uint32_t>(&out[0], static_cast<std::uint32_t>(payload.size()));
  base::storeLe<std::uint32_t>(&out[8], kEnvelopeMagic);
  std::copy(payload.begin(), payload.end(), out.begin() + kEnvelopeHeaderSize);
  // The envelope is a non-empty whole number of blocks, which CBC always takes.
  (void)crypto::cbcEncrypt(encryptSchedule, out.data(), out.data(), out.size(), nullptr);
  return out;
}

[[nodiscard]] kernel::NtStatus unwrapEnvelope(const crypto::AesKeySchedule& decryptSchedule,
                                              std::span<std::uint8_t> buffer, std::size_t* payloadLength) {
  const std::size_t length = buffer.size();
  // Decryption overwrites the buffer, so after a later refusal the caller no longer has the
  // original ciphertext.
  if (length < kEnvelopeHeaderSize ||
      !crypto::cbcDecrypt(decryptSchedule, buffer.data(), buffer.data(), length, nullptr)) {
    return kernel::STATUS_INVALID_PARAMETER;
  }
  // 64-bit arithmetic: a forged PayloadLength near 2^32 must not wrap around.
  const std::uint64_t declared = base::loadLe<std::uint32_t>(buffer.data());
  const std::uint32_t magic = base::loadLe<std::uint32_t>(buffer.data() + 8);
  // The first test must come first, as it keeps the subtraction in the second from wrapping. With
  // 48 bytes, a declared 20 leaves 12 and passes; 16 leaves 16 and is refused.
  if (declared + kEnvelopeHeaderSize > length || length - kEnvelopeHeaderSize - declared > 15 ||
      magic != kEnvelopeMagic) {
    return kernel::STATUS_INVALID_PARAMETER;
  }
  // Source and destination overlap once the payload exceeds 16 bytes, hence memmove.
  std::memmove(buffer.data(), buffer.data() + kEnvelopeHeaderSize, static_cast<std::size_t>(declared));
  // Clears the tail, where plaintext from before the move would otherwise remain.
  crypto::secureWipe(buffer.data() + declared, length - declared);
  *payloadLength = static_cast<std::size_t>(declared);
  return kernel::STATUS_SUCCESS;
}

}  // namespace quor::driver
