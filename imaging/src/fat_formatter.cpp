/*
 * Computes the layout of a FAT volume from its size and then writes it front to back through a
 * positioned writer. setup picks the cluster size, estimates cluster count and FAT size for FAT12,
 * then FAT16, then FAT32, and lets settleLayout correct the estimate against the real sector
 * layout. format seeks once and from then on relies on sequential writes, so each region's length
 * must match what the boot sector announces. The sector builders only read the fields that setup
 * left behind, so setup has to come first.
 */
#include "quor/imaging/fat_formatter.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "quor/client/quor_error.h"
#include "base/byte_order.h"

namespace quor::imaging {
namespace {

using Sector = std::array<std::uint8_t, 512>;

constexpr std::uint64_t kMiB = 1024ull * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;
// 512 root entries of 32 bytes each make 16384 bytes, or 32 sectors.
constexpr std::uint32_t kRootDirSectors16 = 32;

void putText(Sector& s, std::size_t at, const char* text, std::size_t size) { std::memcpy(s.data() + at, text, size); }

// Gives the row of the first limit above the size. The limits are exclusive: a volume of exactly
// 64 MiB misses the 64 MiB row and gets 4 sectors per cluster.
std::uint32_t sectorsPerClusterFor(std::uint64_t bytes) {
  struct Row {
    std::uint64_t below;
    std::uint32_t sectors;
  };
  static constexpr Row kTable[] = {
      {32 * kMiB, 1},  {64 * kMiB, 2},  {128 * kMiB, 4},  {8 * kGiB, 8},
      {16 * kGiB, 16}, {64 * kGiB, 32}, {256 * kGiB, 64},
  };
  for (const auto& row : kTable) {
    if (bytes < row.below) {
      return row.sectors;
    }
  }
  return 128;
}

// Packs the local time into 32 bits, so volumes made at different moments usually differ. For 5
// March 2024, 14:30:20, the high half is 14 * 256 + 124 + 30 = 0x0E9A and the low half (2 + 20) *
// 256 + 5 = 0x1605, which gives 0x0E9A1605.
std::uint32_t makeVolumeId() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  auto high = static_cast<std::uint16_t>(local.tm_hour * 256 + local.tm_year + local.tm_min);
  auto low = static_cast<std::uint16_t>((local.tm_mon + local.tm_sec) * 256 + local.tm_mday);
  return static_cast<std::uint32_t>(high) << 16 | low;
}

}  // namespace

void FatFormatter::setup(std::uint64_t volumeSize, const std::u16string& label) {
  bytesWritten_ = 0;
  // A progress receiver does not outlast a new setup, so setProgress has to be called between
  // setup and format.
  progress_ = nullptr;

  // A partial sector at the end is left out. The count must fit the 32-bit total in the boot
  // sector.
  const std::uint64_t sectors = volumeSize / kSectorSize;
  if (sectors > 0xFFFFFFFFull) {
    throw client::QuorError(u"The volume is too large for a FAT file system");
  }
  totalSectors_ = static_cast<std::uint32_t>(sectors);
  volumeId_ = makeVolumeId();
  sectorsPerCluster_ = sectorsPerClusterFor(std::uint64_t{totalSectors_} * kSectorSize);

  // The label field has a fixed width of 11: a shorter label is padded with spaces, a longer one
  // is cut.
  label_.fill(' ');
  const std::string narrow = client::toNarrow(label);
  std::memcpy(label_.data(), narrow.data(), std::min<std::size_t>(narrow.size(), label_.size()));

  sectorsPerTrack_ = heads_ = 1;
  fatCount_ = 2;
  reservedSectors_ = 2;
  bytesPerSector_ = rootEntries_ = 512;
  media_ = 0xF8;
  hiddenSectors_ = 0;
  rootDirBytes_ = 16384;
  fatType_ = 12;

  // The smallest volume that leaves room for the reserved sectors, the root directory, two FATs
  // and at least one cluster; below it the sizes below would wrap around.
  if (totalSectors_ < 2 + kRootDirSectors16 + 2 + sectorsPerCluster_) {
    throw client::QuorError(u"The volume is too small for a FAT file system");
  }

  // c is the size of a cluster and d the space left after 2 reserved and 32 root directory
  // sectors. Each cluster also costs an entry in both FATs: 2 * 1.5 = 3 bytes for FAT12, 4 for
  // FAT16 and 8 for FAT32, hence the divisors. For 10 MiB (20480 sectors, 1 per cluster) the FAT12
  // try gives 20326 clusters, too many, and the FAT16 try 20287 with 80 sectors per FAT.
  const std::uint64_t c = std::uint64_t{sectorsPerCluster_} * kSectorSize;
  const std::uint64_t d = (std::uint64_t{totalSectors_} - 34) * kSectorSize;
  std::uint64_t clusters = d / (c + 3);
  std::uint64_t fat = (((clusters * 3 + 1) / 2) + 511) / 512;
  if (clusters >= 4085) {
    fatType_ = 16;
    clusters = d / (c + 4);
    fat = (clusters * 2 + 511) / 512;
  }
  // The FAT32 root directory is an ordinary cluster of the data area, so only the 32 reserved
  // sectors come off before dividing. A 1 GiB volume gets 261629 clusters and 2044 sectors per
  // FAT.
  if (clusters >= 65525) {
    fatType_ = 32;
    reservedSectors_ = 32;
    rootDirBytes_ = static_cast<std::uint32_t>(c);
    clusters = ((std::uint64_t{totalSectors_} - 32) * kSectorSize) / (c + 8);
    fat = (clusters * 4 + 511) / 512;
  }
  clusterCount_ = static_cast<std::uint32_t>(clusters);
  fatSectors_ = static_cast<std::uint32_t>(fat);
  settleLayout();

  // Exactly one of the two totals is nonzero, which tells readers which field to use. FAT32 keeps
  // its total in the 32-bit field whatever the size.
  if (totalSectors_ < 65536 && fatType_ != 32) {
    totalSectors16_ = static_cast<std::uint16_t>(totalSectors_);
    totalSectors32_ = 0;
  } else {
    totalSectors16_ = 0;
    totalSectors32_ = totalSectors_;
  }
}

// The size rules above count clusters before the FATs are rounded up to whole sectors, so near
// some sizes the data area holds a cluster more or less than counted, a FAT has no entry for its
// last cluster, or a FAT12/FAT16 area holds a cluster count of the other type. Readers decide by
// the layout, so the layout is made to agree: a too small FAT grows, the FAT12/FAT16 type follows
// the clusters that the data area holds, and clusterCount becomes that number.
void FatFormatter::settleLayout() {
  // Just above the FAT16 limit the rules give FAT32 an area of fewer than 65525 clusters, which
  // readers that go by the cluster count take for FAT16. Such a volume stays FAT16, with a FAT
  // grown until the area holds fewer clusters than that limit.
  if (fatType_ == 32 &&
      (totalSectors_ - std::uint64_t{reservedSectors_} - 2ull * fatSectors_) / sectorsPerCluster_ < 65525) {
    fatType_ = 16;
    reservedSectors_ = 2;
    rootDirBytes_ = 16384;
    const std::uint64_t d = (std::uint64_t{totalSectors_} - 34) * kSectorSize;
    fatSectors_ =
        static_cast<std::uint32_t>((d / (std::uint64_t{sectorsPerCluster_} * kSectorSize + 4) * 2 + 511) / 512);
    // With 524746 sectors and 8 per cluster the first guess is 256 sectors per FAT, which leaves
    // room for 65525 clusters, one too many for FAT16. One more sector per FAT brings the number
    // down to 65524.
    while ((totalSectors_ - 34 - 2ull * fatSectors_) / sectorsPerCluster_ >= 65525) {
      ++fatSectors_;
    }
  }
  // A change of type or FAT size moves the start of the data area or the number of entries, so
  // each change starts the calculation again. The 10 MiB volume passes at once: 20480 - 194
  // sectors hold 20286 clusters, one fewer than estimated.
  for (;;) {
    const std::uint64_t beforeData =
        std::uint64_t{reservedSectors_} + 2ull * fatSectors_ + (fatType_ == 32 ? 0 : rootDirBytes_ / kSectorSize);
    if (beforeData + sectorsPerCluster_ > totalSectors_) {
      throw client::QuorError(u"The volume is too small for a FAT file system");
    }
    const std::uint64_t clusters = (totalSectors_ - beforeData) / sectorsPerCluster_;
    if (fatType_ != 32) {
      const std::uint32_t byLayout = clusters < 4085 ? 12 : 16;
      if (clusters < 65525 && byLayout != fatType_) {
        fatType_ = byLayout;
        continue;
      }
    }
    // Entries 0 and 1 stand for no cluster, so a FAT needs two more entries than there are
    // clusters. Six FAT12 sectors hold 6 * 4096 / 12 = 2048 entries, enough for 2046 clusters.
    const std::uint64_t entries = std::uint64_t{fatSectors_} * kSectorSize * 8 / fatType_;
    if (clusters + 2 > entries) {
      ++fatSectors_;
      continue;
    }
    clusterCount_ = static_cast<std::uint32_t>(clusters);
    return;
  }
}

std::uint32_t FatFormatter::dataSectors() const noexcept {
  // On FAT32 this leaves out the root directory's cluster as well, because format writes that
  // cluster on its own before the data.
  return totalSectors_ - 2 * fatSectors_ - rootDirBytes_ / kSectorSize - reservedSectors_;
}

Sector FatFormatter::bootSector() const {
  Sector s{};
  s[0] = 0xEB;
  s[1] = 0x3C;
  s[2] = 0x90;
  putText(s, 3, "MSWIN4.1", 8);
  base::storeLe<std::uint16_t>(s.data() + 11, bytesPerSector_);
  s[13] = static_cast<std::uint8_t>(sectorsPerCluster_);
  base::storeLe<std::uint16_t>(s.data() + 14, reservedSectors_);
  s[16] = static_cast<std::uint8_t>(fatCount_);
  base::storeLe<std::uint16_t>(s.data() + 17, fatType_ == 32 ? 0 : rootEntries_);
  base::storeLe<std::uint16_t>(s.data() + 19, totalSectors16_);
  s[21] = media_;
  // Zero here and in the root entry count above marks FAT32, whose FAT size stands in the 32-bit
  // field at 36.
  base::storeLe<std::uint16_t>(s.data() + 22, fatType_ == 32 ? 0 : static_cast<std::uint16_t>(fatSectors_));
  base::storeLe<std::uint16_t>(s.data() + 24, sectorsPerTrack_);
  base::storeLe<std::uint16_t>(s.data() + 26, heads_);
  base::storeLe<std::uint32_t>(s.data() + 28, hiddenSectors_);
  base::storeLe<std::uint32_t>(s.data() + 32, totalSectors32_);
  // The closing fields have the same order in each type and only start later on FAT32, behind its
  // extra fields, so they are written relative to e.
  std::size_t e = 36;
  if (fatType_ == 32) {
    base::storeLe<std::uint32_t>(s.data() + 36, fatSectors_);
    base::storeLe<std::uint16_t>(s.data() + 40, 0);
    base::storeLe<std::uint16_t>(s.data() + 42, 0);
    // The root directory starts at cluster 2, the info sector is sector 1 and the backup boot
    // sector is sector 6. format writes the reserved area in that order, so the two must change
    // together.
    base::storeLe<std::uint32_t>(s.data() + 44, 2);
    base::storeLe<std::uint16_t>(s.data() + 48, 1);
    base::storeLe<std::uint16_t>(s.data() + 50, 6);
    e = 64;
  }
  s[e] = 0;
  s[e + 1] = 0;
  s[e + 2] = 0x29;
  base::storeLe<std::uint32_t>(s.data() + e + 3, volumeId_);
  putText(s, e + 7, label_.data(), label_.size());
  const char* type = fatType_ == 12 ? "FAT12   " : fatType_ == 16 ? "FAT16   " : "FAT32   ";
  putText(s, e + 18, type, 8);
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

Sector FatFormatter::infoSector() const {
  Sector s{};
  putText(s, 0, "RRaA", 4);
  putText(s, 484, "rrAa", 4);
  // The root directory already occupies one cluster; the others are free.
  base::storeLe<std::uint32_t>(s.data() + 488, clusterCount_ - 1);
  base::storeLe<std::uint32_t>(s.data() + 492, 0xFFFFFFFF);
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

Sector FatFormatter::firstFatSector() const {
  Sector s{};
  static constexpr std::uint8_t kFat12[] = {0xF8, 0xFF, 0xFF, 0x00};
  static constexpr std::uint8_t kFat16[] = {0xF8, 0xFF, 0xFF, 0xFF};
  static constexpr std::uint8_t kFat32[] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
  if (fatType_ == 12) {
    std::memcpy(s.data(), kFat12, sizeof kFat12);
  } else if (fatType_ == 16) {
    std::memcpy(s.data(), kFat16, sizeof kFat16);
  } else {
    // The FAT32 root directory is cluster 2, so its entry has to be marked as in use from the
    // start.
    std::memcpy(s.data(), kFat32, sizeof kFat32);
  }
  return s;
}

Sector FatFormatter::firstRootSector() const {
  Sector s{};
  putText(s, 0, label_.data(), label_.size());
  s[11] = 0x08;
  return s;
}

void FatFormatter::writeSector(SeekableWriter& handle, const Sector& sector) {
  handle.write(sector.data(), sector.size());
  bytesWritten_ += sector.size();
  if (progress_) {
    // The answer is ignored here: a stop request takes effect only inside a zero run.
    progress_->onProgress(bytesWritten_);
  }
}

void FatFormatter::writeZeros(SeekableWriter& handle, std::uint64_t sectors) {
  // One shared buffer of the largest run serves every call. 2000 sectors, for example, go out as
  // runs of 1023 and 977.
  static const std::vector<std::uint8_t> zeros(std::size_t{kMaxZeroRun} * kSectorSize, 0);
  while (sectors > 0) {
    const std::uint64_t run = std::min<std::uint64_t>(sectors, kMaxZeroRun);
    const std::size_t bytes = static_cast<std::size_t>(run) * kSectorSize;
    handle.write(zeros.data(), bytes);
    sectors -= run;
    bytesWritten_ += bytes;
    if (progress_ && !progress_->onProgress(bytesWritten_)) {
      return;
    }
  }
}

void FatFormatter::format(SeekableWriter& handle, std::uint64_t startSector, bool quick) {
  if (totalSectors_ == 0) {
    throw client::QuorError(u"FatFormatter::setup() should be called before format");
  }
  bytesWritten_ = 0;
  const std::uint64_t startOffset = startSector * kSectorSize;
  if (handle.seek(startOffset) != startOffset) {
    throw client::QuorError(u"newOffset.QuadPart != startOffset.QuadPart");
  }

  const Sector boot = bootSector();
  writeSector(handle, boot);
  // Counts the reserved sectors already written, so that the zero run below fills exactly the
  // rest: 1 sector on FAT12 and FAT16, 32 - 8 = 24 on FAT32.
  std::uint32_t written = 1;
  if (fatType_ == 32) {
    const Sector info = infoSector();
    Sector signature{};
    signature[510] = 0x55;
    signature[511] = 0xAA;
    writeSector(handle, info);
    for (written = 2; written < 6; ++written) {
      writeSector(handle, signature);
    }
    writeSector(handle, boot);
    writeSector(handle, info);
    written = 8;
  }
  writeZeros(handle, reservedSectors_ - written);

  const Sector fat = firstFatSector();
  for (std::uint32_t i = 0; i < fatCount_; ++i) {
    writeSector(handle, fat);
    writeZeros(handle, fatSectors_ - 1);
  }

  // On FAT32 this is the first data cluster. rootDirBytes_ equals one cluster there, so with one
  // sector per cluster the zero run after it is empty.
  writeSector(handle, firstRootSector());
  writeZeros(handle, rootDirBytes_ / kSectorSize - 1);

  const std::uint64_t data = dataSectors();
  if (quick) {
    // The skipped data area counts as written, so that progress reaches the same total as a full
    // format.
    bytesWritten_ += data * kSectorSize;
    if (progress_) {
      progress_->onProgress(bytesWritten_);
    }
  } else {
    writeZeros(handle, data);
  }
}

}  // namespace quor::imaging
