// FAT12/16/32 formatter for new volumes.
//
// The geometry follows a fixed size table so that every volume of a given size gets the same
// layout; structure sectors are written one at a time and the rest in zero runs of at most 1023
// sectors, so a volume on an encrypted disk costs few requests and progress can be shown.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "quor/imaging/file_writer.h"
#include "base/sector.h"

namespace quor::imaging {

class FormatProgress {
 public:
  virtual ~FormatProgress() = default;
  // Called after every write with the bytes written (or counted) so far; false asks to stop the
  // zero run under way.
  virtual bool onProgress(std::uint64_t bytesWritten) = 0;
};

class FatFormatter {
 public:
  static constexpr std::uint32_t kSectorSize = base::kSectorSize;
  static constexpr std::uint32_t kMaxZeroRun = 1023;

  // Computes the geometry of a volume of the given size in bytes. Throws QuorError when no FAT
  // file system fits that size.
  void setup(std::uint64_t volumeSize, const std::u16string& label);
  void setProgress(FormatProgress* progress) noexcept { progress_ = progress; }
  // Writes the file system from startSector on; quick leaves the data area as it is.
  void format(SeekableWriter& handle, std::uint64_t startSector, bool quick);

  // The sectors as format writes them.
  std::array<std::uint8_t, 512> bootSector() const;
  std::array<std::uint8_t, 512> infoSector() const;
  std::array<std::uint8_t, 512> firstFatSector() const;
  std::array<std::uint8_t, 512> firstRootSector() const;

  const std::array<char, 11>& label() const noexcept { return label_; }
  std::uint32_t totalSectors() const noexcept { return totalSectors_; }
  std::uint32_t clusterCount() const noexcept { return clusterCount_; }
  std::uint32_t sectorsPerCluster() const noexcept { return sectorsPerCluster_; }
  std::uint32_t rootDirBytes() const noexcept { return rootDirBytes_; }
  std::uint32_t fatType() const noexcept { return fatType_; }
  std::uint32_t fatCount() const noexcept { return fatCount_; }
  std::uint32_t fatSectors() const noexcept { return fatSectors_; }
  std::uint16_t reservedSectors() const noexcept { return reservedSectors_; }
  std::uint16_t totalSectors16() const noexcept { return totalSectors16_; }
  std::uint32_t totalSectors32() const noexcept { return totalSectors32_; }
  std::uint32_t volumeId() const noexcept { return volumeId_; }
  std::uint32_t dataSectors() const noexcept;
  std::uint64_t bytesWritten() const noexcept { return bytesWritten_; }

 private:
  void writeSector(SeekableWriter& handle, const std::array<std::uint8_t, 512>& sector);
  void writeZeros(SeekableWriter& handle, std::uint64_t sectors);
  void settleLayout();

  std::array<char, 11> label_{};
  std::uint32_t totalSectors_ = 0;
  std::uint32_t clusterCount_ = 0;
  std::uint32_t sectorsPerCluster_ = 0;
  std::uint32_t rootDirBytes_ = 0;
  std::uint32_t fatType_ = 0;
  std::uint32_t fatCount_ = 2;
  std::uint8_t media_ = 0xF8;
  std::uint32_t fatSectors_ = 0;
  std::uint16_t rootEntries_ = 512;
  std::uint16_t bytesPerSector_ = 512;
  std::uint32_t hiddenSectors_ = 0;
  std::uint16_t reservedSectors_ = 0;
  std::uint16_t totalSectors16_ = 0;
  std::uint32_t totalSectors32_ = 0;
  std::uint16_t heads_ = 1;
  std::uint16_t sectorsPerTrack_ = 1;
  std::uint32_t volumeId_ = 0;
  FormatProgress* progress_ = nullptr;
  std::uint64_t bytesWritten_ = 0;
};

}  // namespace quor::imaging
