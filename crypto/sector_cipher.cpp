#include "crypto/sector_cipher.h"

#include <cstring>

namespace quor::crypto {
namespace {

SectorStatus checkTransfer(std::uint64_t diskOffset, const std::uint8_t* in, const std::uint8_t* out,
                           std::size_t length) {
  if (length % kSectorSize != 0) return SectorStatus::lengthNotWholeSectors;
  if (diskOffset % kSectorSize != 0) return SectorStatus::offsetNotAligned;
  if (length != 0 && (in == nullptr || out == nullptr)) return SectorStatus::nullBuffer;
  if (length != 0 && diskOffset + (length - kSectorSize) < diskOffset) {
    return SectorStatus::offsetOutOfRange;
  }
  return SectorStatus::ok;
}

}  // namespace

const char* describe(SectorStatus status) noexcept {
  switch (status) {
    case SectorStatus::ok:
      return "success";
    case SectorStatus::lengthNotWholeSectors:
      return "transfer length is not a whole number of 512-byte sectors";
    case SectorStatus::offsetNotAligned:
      return "transfer offset is not a multiple of 512 bytes";
    case SectorStatus::offsetOutOfRange:
      return "transfer runs past the largest disk offset";
    case SectorStatus::nullBuffer:
      return "transfer buffer is missing";
  }
  return "unknown sector cipher status";
}

void sectorIv(std::uint64_t diskOffset, std::uint8_t iv[kAesBlockSize]) noexcept {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::memset(iv, 0, kAesBlockSize);
  int digits = 1;
  while (digits < 16 && (diskOffset >> (4 * digits)) != 0) ++digits;
  for (int i = 0; i < digits; ++i) {
    iv[i] = static_cast<std::uint8_t>(kHex[(diskOffset >> (4 * (digits - 1 - i))) & 0xF]);
  }
}

SectorStatus encryptSectors(const AesKeySchedule& encSchedule, std::uint64_t diskOffset,
                            const std::uint8_t* in, std::uint8_t* out, std::size_t length) noexcept {
  SectorStatus status = checkTransfer(diskOffset, in, out, length);
  if (status != SectorStatus::ok) return status;
  std::uint8_t iv[kAesBlockSize];
  std::uint8_t nextIv[kAesBlockSize];
  std::size_t done = 0;
  for (; done + 2 * kSectorSize <= length; done += 2 * kSectorSize) {
    sectorIv(diskOffset + done, iv);
    sectorIv(diskOffset + done + kSectorSize, nextIv);
    cbcEncryptTwo(encSchedule, in + done, out + done, iv, in + done + kSectorSize,
                  out + done + kSectorSize, nextIv, kSectorSize);
  }
  if (done < length) {
    sectorIv(diskOffset + done, iv);
    cbcEncrypt(encSchedule, in + done, out + done, kSectorSize, iv);
  }
  return SectorStatus::ok;
}

SectorStatus decryptSectors(const AesKeySchedule& decSchedule, std::uint64_t diskOffset,
                            const std::uint8_t* in, std::uint8_t* out, std::size_t length) noexcept {
  SectorStatus status = checkTransfer(diskOffset, in, out, length);
  if (status != SectorStatus::ok) return status;
  std::uint8_t iv[kAesBlockSize];
  for (std::size_t done = 0; done < length; done += kSectorSize) {
    sectorIv(diskOffset + done, iv);
    cbcDecrypt(decSchedule, in + done, out + done, kSectorSize, iv);
  }
  return SectorStatus::ok;
}

}  // namespace quor::crypto
