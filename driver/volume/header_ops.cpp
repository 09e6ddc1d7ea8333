/*
 * Builds, checks and edits volume headers purely in memory. A header is sealed first and scrambled
 * last, so reading goes the other way: copy the stored bytes, unscramble the copy, validate it,
 * and only then use its fields. scrambleHeader() is its own inverse and serves both directions.
 * Functions that write work on the copy too and overwrite `stored` in their last step, so a
 * failure leaves it as it was. The password and key work is left to wrapKeyBlock() and
 * findPassword().
 */
#include "driver/volume/header_ops.h"
#include "base/byte_order.h"

#include <algorithm>
#include <cstring>

namespace quor::volume {

namespace {

// A view into the header, not a copy: what wrapKeyBlock() writes through it lands in the header
// itself.
KeyBlockBytes keyBlockOf(HeaderBytes header) noexcept {
  return header.subspan<VolumeHeader::kKeyBlockOffset, kKeyBlockSize>();
}

// Shared by both create functions. A null givenKey keeps the volume key that wrapKeyBlock() draws
// from rng; otherwise the given key is wrapped. Either way keyOut receives the key in use.
[[nodiscard]] NtStatus buildHeader(HeaderBytes stored, std::string_view password, const VolumeId& volumeId,
                                   const VolumeKey* givenKey, const FillRandom& fill, crypto::DriverRandom& rng,
                                   VolumeKey& keyOut) {
  if (!isValidPassword(password)) return STATUS_INVALID_PARAMETER;
  HeaderBuffer header;
  // The filler covers the whole header, so it must come before the fields, which are then written
  // over it.
  fill(header.bytes());
  std::uint8_t* h = header.data();
  base::storeLe<std::uint32_t>(h + VolumeHeader::kFormatVersionOffset, kFormatVersion);
  base::storeLe<std::uint32_t>(h + VolumeHeader::kProtectionKindOffset, kProtectionPassword);
  base::storeLe<std::uint32_t>(h + VolumeHeader::kReservedOffset, 0);
  std::memcpy(h + VolumeHeader::kVolumeIdOffset, volumeId.data(), volumeId.size());
  base::storeLe<std::uint16_t>(h + VolumeHeader::kUserDataLengthOffset, 0);
  const NtStatus status = wrapKeyBlock(keyBlockOf(header.bytes()), password, givenKey, rng, keyOut);
  if (status != STATUS_SUCCESS) return status;
  // The seal must come after the last field and the key block, and before scrambling, because
  // validateHeader() sees the unscrambled bytes.
  sealHeader(header.bytes());
  scrambleHeader(header.bytes());
  std::memcpy(stored.data(), header.data(), kHeaderSize);
  return STATUS_SUCCESS;
}

void copyVolumeId(ConstHeaderBytes header, VolumeId& out) noexcept {
  std::memcpy(out.data(), header.data() + VolumeHeader::kVolumeIdOffset, out.size());
}

// The checks every open makes on an unscrambled header.
[[nodiscard]] NtStatus openChecks(const HeaderBuffer& header) noexcept {
  // Validation comes first: the protection kind of an invalid header means nothing, so such a
  // header gives STATUS_INVALID_PARAMETER whatever kind it names.
  if (!validateHeader(header.bytes())) return STATUS_INVALID_PARAMETER;
  if (base::loadLe<std::uint32_t>(header.data() + VolumeHeader::kProtectionKindOffset) != kProtectionPassword)
    return STATUS_NOT_SUPPORTED;
  return STATUS_SUCCESS;
}

// The one body behind getUserData() and readUserData(), which differ just in the status for an
// invalid header. In that case neither out nor length is written.
[[nodiscard]] NtStatus copyUserData(ConstHeaderBytes stored, std::span<std::uint8_t, kMaxUserData> out,
                                    std::size_t& length, NtStatus whenInvalid) noexcept {
  HeaderBuffer header(stored);
  scrambleHeader(header.bytes());
  if (!validateHeader(header.bytes())) return whenInvalid;
  length = base::loadLe<std::uint16_t>(header.data() + VolumeHeader::kUserDataLengthOffset);
  std::memcpy(out.data(), header.data() + VolumeHeader::kUserDataOffset, length);
  return STATUS_SUCCESS;
}

}  // namespace

[[nodiscard]] NtStatus createHeaderWithPassword(HeaderBytes stored, std::string_view password, const VolumeId& volumeId,
                                                const FillRandom& fill, crypto::DriverRandom& rng, VolumeKey& keyOut) {
  return buildHeader(stored, password, volumeId, nullptr, fill, rng, keyOut);
}

[[nodiscard]] NtStatus createHeaderWithKey(HeaderBytes stored, std::string_view password, const VolumeId& volumeId,
                                           const VolumeKey& key, const FillRandom& fill, crypto::DriverRandom& rng) {
  // buildHeader() must return the key somewhere; the caller already has it, so this copy is
  // dropped, and its destructor wipes it.
  VolumeKey used;
  return buildHeader(stored, password, volumeId, &key, fill, rng, used);
}

[[nodiscard]] NtStatus openWithPin(ConstHeaderBytes stored, std::string_view pin, std::string_view layout,
                                   VolumeKey& keyOut, VolumeId& volumeIdOut) noexcept {
  HeaderBuffer header(stored);
  scrambleHeader(header.bytes());
  NtStatus status = openChecks(header);
  if (status != STATUS_SUCCESS) return status;
  // findPassword() writes keyOut only when it succeeds, and the volume id is copied after it, so a
  // wrong PIN leaves both outputs untouched.
  status = findPassword(keyBlockOf(header.bytes()), pin, layout, keyOut);
  if (status != STATUS_SUCCESS) return status;
  copyVolumeId(header.bytes(), volumeIdOut);
  return STATUS_SUCCESS;
}

[[nodiscard]] NtStatus openWithKey(ConstHeaderBytes stored, VolumeId& volumeIdOut) noexcept {
  HeaderBuffer header(stored);
  scrambleHeader(header.bytes());
  const NtStatus status = openChecks(header);
  if (status != STATUS_SUCCESS) return status;
  copyVolumeId(header.bytes(), volumeIdOut);
  return STATUS_SUCCESS;
}

[[nodiscard]] NtStatus setUserData(HeaderBytes stored, std::span<const std::uint8_t> data) noexcept {
  if (data.size() > kMaxUserData) return STATUS_INVALID_PARAMETER;
  HeaderBuffer header(stored);
  scrambleHeader(header.bytes());
  // An invalid header must be refused here, since sealing it again below would make it look valid.
  if (!validateHeader(header.bytes())) return STATUS_INVALID_PARAMETER;
  std::uint8_t* h = header.data();
  base::storeLe<std::uint16_t>(h + VolumeHeader::kUserDataLengthOffset, static_cast<std::uint16_t>(data.size()));
  // An empty span may have a null data(), which memcpy must not be given even for zero bytes. The
  // stored length of 0 is then what clears the user data.
  if (!data.empty()) std::memcpy(h + VolumeHeader::kUserDataOffset, data.data(), data.size());
  sealHeader(header.bytes());
  scrambleHeader(header.bytes());
  std::memcpy(stored.data(), h, kHeaderSize);
  return STATUS_SUCCESS;
}

[[nodiscard]] NtStatus getUserData(ConstHeaderBytes stored, std::span<std::uint8_t, kMaxUserData> out,
                                   std::size_t& length) noexcept {
  return copyUserData(stored, out, length, STATUS_INVALID_PARAMETER);
}

bool probeVolume(ConstHeaderBytes stored) noexcept {
  HeaderBuffer header(stored);
  scrambleHeader(header.bytes());
  return validateHeader(header.bytes());
}

[[nodiscard]] NtStatus readUserData(ConstHeaderBytes stored, std::span<std::uint8_t, kMaxUserData> out,
                                    std::size_t& length) noexcept {
  return copyUserData(stored, out, length, STATUS_UNSUCCESSFUL);
}

[[nodiscard]] NtStatus readVolumeId(ConstHeaderBytes stored, VolumeId& volumeIdOut) noexcept {
  HeaderBuffer header(stored);
  scrambleHeader(header.bytes());
  if (!validateHeader(header.bytes())) return STATUS_UNSUCCESSFUL;
  copyVolumeId(header.bytes(), volumeIdOut);
  return STATUS_SUCCESS;
}

bool readKeyBlockVerifier(ConstHeaderBytes stored, KeyBlockVerifier& out) noexcept {
  HeaderBuffer header(stored);
  scrambleHeader(header.bytes());
  if (!validateHeader(header.bytes())) return false;
  const KeyBlockBytes keyBlock = keyBlockOf(header.bytes());
  // Bytes 0 to 7 are the salt and 8 to 23 the verifier, filling the 24-byte array exactly.
  // OpenDelayKey compares these bytes, so copies of one header share one delay.
  std::memcpy(out.data(), keyBlock.data() + KeyBlock::kVerifierSaltOffset, 8);
  std::memcpy(out.data() + 8, keyBlock.data() + KeyBlock::kVerifierOffset, 16);
  return true;
}

}  // namespace quor::volume
