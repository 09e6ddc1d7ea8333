// The secure envelope: how a request that carries a PIN, a password or a key travels from a
// program to the driver, AES-128-CBC encrypted under the session key the process agreed with the
// driver. Pure functions over buffers, shared by the driver and the programs' channel client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/aes.h"
#include "protocol/ntstatus.h"

namespace quor::driver {

// Written at envelope offset 8, little-endian; a buffer that does not decrypt to it was made
// under another key (or none) and is refused.
inline constexpr std::uint32_t kEnvelopeMagic = 0x4551565A;
inline constexpr std::size_t kEnvelopeHeaderSize = 16;

// PayloadLength + 16 rounded up to a multiple of 16.
constexpr std::size_t envelopeLength(std::size_t payloadLength) {
  return (payloadLength + kEnvelopeHeaderSize + 15) / 16 * 16;
}

// Builds the encrypted envelope around payload. `filler` supplies the 8 filler bytes and the
// padding (any bytes; they are ignored by the reader) and must hold
// 8 + envelopeLength(payload) - 16 - payload.size() bytes; empty means zeros.
std::vector<std::uint8_t> wrapEnvelope(const crypto::AesKeySchedule& encryptSchedule,
                                       std::span<const std::uint8_t> payload,
                                       std::span<const std::uint8_t> filler = {});

// Decrypts the whole buffer in place and, when it is a well-formed envelope, moves the payload to
// its start and returns STATUS_SUCCESS with *payloadLength set. STATUS_INVALID_PARAMETER for a
// length that is not a positive multiple of 16, a payload length that does not fit the buffer
// or leaves more than 15 bytes of padding, or a wrong magic.
[[nodiscard]] kernel::NtStatus unwrapEnvelope(const crypto::AesKeySchedule& decryptSchedule,
                                              std::span<std::uint8_t> buffer, std::size_t* payloadLength);

}  // namespace quor::driver
