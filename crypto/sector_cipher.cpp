/*
 * Encrypts and decrypts transfers of whole sectors, each sector being a CBC chain of its own whose
 * vector is derived from its disk offset, so sectors do not depend on each other. The entry points
 * without a path argument read the process-wide path and call the overloads that take one. Those
 * check the transfer first and then pass it to a hardware routine or to the table loops. The path
 * lives in a single atomic, picked at first use from the environment and the processor and
 * replaceable through selectAesPath.
 */
#include "crypto/sector_cipher.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "crypto/aes_hw.h"

namespace quor::crypto {
namespace {

// Runs before any output is written. An empty transfer may have null buffers, but its offset must
// still be aligned.
SectorStatus checkTransfer(std::uint64_t diskOffset, const std::uint8_t* in, const std::uint8_t* out,
                           std::size_t length) {
  if (length % kSectorSize != 0) return SectorStatus::lengthNotWholeSectors;
  if (diskOffset % kSectorSize != 0) return SectorStatus::offsetNotAligned;
  if (length != 0 && (in == nullptr || out == nullptr)) return SectorStatus::nullBuffer;
  // Tests the start of the last sector, not the end of the transfer, so the topmost sector stays
  // usable: at offset 2^64 - 512 a length of 512 passes, while 1024 wraps to 0 and is refused.
  if (length != 0 && diskOffset + (length - kSectorSize) < diskOffset) {
    return SectorStatus::offsetOutOfRange;
  }
  return SectorStatus::ok;
}

AesPath choosePath() noexcept {
  const char* forced = std::getenv("QUOR_AES");
  if (forced != nullptr && std::strcmp(forced, "table") == 0) return AesPath::table;
  // When the processor lacks AES-NI this request is dropped and the automatic choice below
  // applies, as it does for an unknown value.
  if (forced != nullptr && std::strcmp(forced, "aesni") == 0 && aesPathAvailable(AesPath::aesNi)) {
    return AesPath::aesNi;
  }
  if (aesPathAvailable(AesPath::vaes512)) return AesPath::vaes512;
  if (aesPathAvailable(AesPath::aesNi)) return AesPath::aesNi;
  return AesPath::table;
}

std::atomic<AesPath>& pathInUse() noexcept {
  // A function-local static is initialised once even when threads race for it, so the environment
  // is read a single time and later changes to it have no effect.
  static std::atomic<AesPath> path{choosePath()};
  return path;
}

void encryptTable(const AesKeySchedule& encSchedule, std::uint64_t diskOffset, const std::uint8_t* in,
                  std::uint8_t* out, std::size_t length) noexcept {
  std::uint8_t iv[kAesBlockSize];
  std::uint8_t nextIv[kAesBlockSize];
  std::size_t done = 0;
  // Takes sectors in pairs as long as two remain. For 1536 bytes the loop runs once and leaves
  // done at 1024, and the branch below handles the last sector alone.
  for (; done + 2 * kSectorSize <= length; done += 2 * kSectorSize) {
    sectorIv(diskOffset + done, iv);
    sectorIv(diskOffset + done + kSectorSize, nextIv);
    // Whole sectors of checked buffers: CBC cannot refuse them, here and below.
    (void)cbcEncryptTwo(encSchedule, in + done, out + done, iv, in + done + kSectorSize, out + done + kSectorSize,
                        nextIv, kSectorSize);
  }
  if (done < length) {
    sectorIv(diskOffset + done, iv);
    (void)cbcEncrypt(encSchedule, in + done, out + done, kSectorSize, iv);
  }
}

void decryptTable(const AesKeySchedule& decSchedule, std::uint64_t diskOffset, const std::uint8_t* in,
                  std::uint8_t* out, std::size_t length) noexcept {
  std::uint8_t iv[kAesBlockSize];
  for (std::size_t done = 0; done < length; done += kSectorSize) {
    // Each sector starts from a fresh vector made from its own offset, so nothing carries over
    // from the sector before.
    sectorIv(diskOffset + done, iv);
    (void)cbcDecrypt(decSchedule, in + done, out + done, kSectorSize, iv);
  }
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

const char* describe(AesPath path) noexcept {
  switch (path) {
    case AesPath::table:
      return "table-driven AES";
    case AesPath::aesNi:
      return "AES-NI";
    case AesPath::vaes512:
      return "AVX-512 with VAES";
  }
  return "unknown AES path";
}

bool aesPathAvailable(AesPath path) noexcept {
  switch (path) {
    case AesPath::table:
      return true;
#if QUOR_AES_HARDWARE
    case AesPath::aesNi: {
      // The processor is asked once and the answer kept, since this check runs again for each
      // transfer on a hardware path.
      static const bool present = hw::cpuHasAesNi();
      return present;
    }
    case AesPath::vaes512: {
      static const bool present = hw::cpuHasVaes512();
      return present;
    }
#else
    case AesPath::aesNi:
    case AesPath::vaes512:
      return false;
#endif
  }
  return false;
}

// Relaxed order is enough: the value stands alone and no other data is published through it.
AesPath activeAesPath() noexcept { return pathInUse().load(std::memory_order_relaxed); }

bool selectAesPath(AesPath path) noexcept {
  // A refused path leaves the current one in use.
  if (!aesPathAvailable(path)) return false;
  pathInUse().store(path, std::memory_order_relaxed);
  return true;
}

void sectorIv(std::uint64_t diskOffset, std::uint8_t iv[kAesBlockSize]) noexcept {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::memset(iv, 0, kAesBlockSize);
  // Starting at one digit makes offset 0 come out as "0" rather than empty. The bound of 16 keeps
  // the shift at 60 or less, as shifting a 64-bit value by 64 is undefined.
  int digits = 1;
  while (digits < 16 && (diskOffset >> (4 * digits)) != 0) ++digits;
  for (int i = 0; i < digits; ++i) {
    // Takes the highest digit first: offset 6656 is 0x1A00, so the vector holds "1A00" followed by
    // twelve zero bytes.
    iv[i] = static_cast<std::uint8_t>(kHex[(diskOffset >> (4 * (digits - 1 - i))) & 0xF]);
  }
}

SectorStatus encryptSectors(const AesKeySchedule& encSchedule, std::uint64_t diskOffset, const std::uint8_t* in,
                            std::uint8_t* out, std::size_t length) noexcept {
  // The path is loaded once per call, so a selectAesPath made meanwhile does not split a transfer
  // between two paths.
  return encryptSectors(activeAesPath(), encSchedule, diskOffset, in, out, length);
}

SectorStatus decryptSectors(const AesKeySchedule& decSchedule, std::uint64_t diskOffset, const std::uint8_t* in,
                            std::uint8_t* out, std::size_t length) noexcept {
  return decryptSectors(activeAesPath(), decSchedule, diskOffset, in, out, length);
}

SectorStatus encryptSectors(AesPath path, const AesKeySchedule& encSchedule, std::uint64_t diskOffset,
                            const std::uint8_t* in, std::uint8_t* out, std::size_t length) noexcept {
  SectorStatus status = checkTransfer(diskOffset, in, out, length);
  if (status != SectorStatus::ok || length == 0) return status;
#if QUOR_AES_HARDWARE
  // Checked again because a caller may name any path, and running instructions the processor lacks
  // would fault. The hardware routines take a count of sectors, not bytes: 4096 bytes become 8.
  if (path == AesPath::vaes512 && aesPathAvailable(path)) {
    hw::encryptSectorsVaes512(encSchedule, diskOffset, in, out, length / kSectorSize);
    return SectorStatus::ok;
  }
  if (path == AesPath::aesNi && aesPathAvailable(path)) {
    hw::encryptSectorsAesNi(encSchedule, diskOffset, in, out, length / kSectorSize);
    return SectorStatus::ok;
  }
#else
  (void)path;
#endif
  encryptTable(encSchedule, diskOffset, in, out, length);
  return SectorStatus::ok;
}

SectorStatus decryptSectors(AesPath path, const AesKeySchedule& decSchedule, std::uint64_t diskOffset,
                            const std::uint8_t* in, std::uint8_t* out, std::size_t length) noexcept {
  SectorStatus status = checkTransfer(diskOffset, in, out, length);
  if (status != SectorStatus::ok || length == 0) return status;
#if QUOR_AES_HARDWARE
  if (path == AesPath::vaes512 && aesPathAvailable(path)) {
    hw::decryptSectorsVaes512(decSchedule, diskOffset, in, out, length / kSectorSize);
    return SectorStatus::ok;
  }
  if (path == AesPath::aesNi && aesPathAvailable(path)) {
    hw::decryptSectorsAesNi(decSchedule, diskOffset, in, out, length / kSectorSize);
    return SectorStatus::ok;
  }
#else
  (void)path;
#endif
  // Reached for the table path itself and for a requested path that this build or processor cannot
  // run.
  decryptTable(decSchedule, diskOffset, in, out, length);
  return SectorStatus::ok;
}

}  // namespace quor::crypto
