// The boot sector's geometry, validated against FAT's rules and the device's size.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quor::fat {

struct Geometry {
  int fatType = 0;  // 12, 16 or 32, from the cluster count
  std::uint32_t bytesPerSector = 0;
  std::uint32_t clusterBytes = 0;
  std::uint32_t clusterCount = 0;  // data clusters are numbered 2 .. clusterCount + 1
  std::uint32_t fatCount = 0;
  std::uint64_t fatOffset = 0;   // byte offsets from the start of the device
  std::uint64_t fatBytes = 0;    // one copy
  std::uint64_t rootOffset = 0;  // FAT12/16: the fixed root folder
  std::uint64_t rootBytes = 0;
  std::uint32_t rootCluster = 0;  // FAT32
  std::uint64_t dataOffset = 0;
  std::uint64_t volumeBytes = 0;
  std::uint64_t fsInfoOffset = 0;  // 0: none
  std::string bootLabel;           // the label in the boot sector, trailing spaces removed

  std::uint64_t clusterOffset(std::uint32_t cluster) const {
    return dataOffset + static_cast<std::uint64_t>(cluster - 2) * clusterBytes;
  }
  bool validCluster(std::uint32_t cluster) const { return cluster >= 2 && cluster - 2 < clusterCount; }
};

// 0 or -EINVAL. `deviceBytes` bounds every region the boot sector describes.
[[nodiscard]] int parseBootSector(std::span<const std::uint8_t> sector, std::uint64_t deviceBytes, Geometry& out);

}  // namespace quor::fat
