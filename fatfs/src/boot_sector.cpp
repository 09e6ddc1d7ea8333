// Boot sector parsing: every field checked before the volume is trusted.
#include "boot_sector.h"

#include <cerrno>

#include "base/byte_order.h"

namespace quor::fat {

int parseBootSector(std::span<const std::uint8_t> s, std::uint64_t deviceBytes, Geometry& g) {
  if (s.size() < 512) return -EINVAL;
  const std::uint8_t* b = s.data();
  if (b[0] != 0xEB && b[0] != 0xE9) return -EINVAL;
  const std::uint32_t bps = base::loadLe<std::uint16_t>(b + 11);
  const std::uint32_t spc = b[13];
  const std::uint32_t reserved = base::loadLe<std::uint16_t>(b + 14);
  const std::uint32_t fats = b[16];
  const std::uint32_t rootEntries = base::loadLe<std::uint16_t>(b + 17);
  const std::uint32_t total16 = base::loadLe<std::uint16_t>(b + 19);
  const std::uint32_t fat16 = base::loadLe<std::uint16_t>(b + 22);
  const std::uint32_t total32 = base::loadLe<std::uint32_t>(b + 32);
  const std::uint32_t fat32 = base::loadLe<std::uint32_t>(b + 36);
  if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) return -EINVAL;
  if (spc == 0 || (spc & (spc - 1)) != 0 || bps * spc > 256 * 1024) return -EINVAL;
  if (reserved == 0 || fats == 0 || fats > 4) return -EINVAL;
  const std::uint64_t total = total16 ? total16 : total32;
  const std::uint64_t fatSectors = fat16 ? fat16 : fat32;
  if (fatSectors == 0 || total == 0) return -EINVAL;
  const std::uint64_t rootSectors = (static_cast<std::uint64_t>(rootEntries) * 32 + bps - 1) / bps;
  const std::uint64_t dataStart = reserved + fats * fatSectors + rootSectors;
  if (dataStart >= total || total * bps > deviceBytes) return -EINVAL;
  const std::uint64_t clusters = (total - dataStart) / spc;
  if (clusters == 0 || clusters > 0x0FFFFFF5) return -EINVAL;

  g.fatType = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
  g.bytesPerSector = bps;
  g.clusterBytes = bps * spc;
  g.clusterCount = static_cast<std::uint32_t>(clusters);
  g.fatCount = fats;
  g.fatOffset = static_cast<std::uint64_t>(reserved) * bps;
  g.fatBytes = fatSectors * bps;
  g.rootOffset = g.fatOffset + fats * g.fatBytes;
  g.rootBytes = static_cast<std::uint64_t>(rootEntries) * 32;
  g.dataOffset = dataStart * bps;
  g.volumeBytes = total * bps;
  const std::uint64_t entriesNeeded = clusters + 2;
  const std::uint64_t fatBits = g.fatType == 12 ? 12 : g.fatType == 16 ? 16 : 32;
  if (g.fatBytes * 8 < entriesNeeded * fatBits) return -EINVAL;

  const std::uint8_t* labelField;
  std::uint8_t extendedSignature;
  if (g.fatType == 32) {
    if (fat16 != 0 || rootEntries != 0) return -EINVAL;
    g.rootCluster = base::loadLe<std::uint32_t>(b + 44);
    if (!g.validCluster(g.rootCluster)) return -EINVAL;
    const std::uint32_t infoSector = base::loadLe<std::uint16_t>(b + 48);
    if (infoSector >= 1 && infoSector < reserved) g.fsInfoOffset = std::uint64_t{infoSector} * bps;
    extendedSignature = b[66];
    labelField = b + 71;
  } else {
    if (rootEntries == 0) return -EINVAL;
    extendedSignature = b[38];
    labelField = b + 43;
  }
  g.bootLabel.clear();
  if (extendedSignature == 0x29) {
    g.bootLabel.assign(reinterpret_cast<const char*>(labelField), 11);
    while (!g.bootLabel.empty() && g.bootLabel.back() == ' ') g.bootLabel.pop_back();
    if (g.bootLabel == "NO NAME") g.bootLabel.clear();
  }
  return 0;
}

}  // namespace quor::fat
