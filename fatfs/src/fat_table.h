// The file allocation table, held in memory and written back in the order crash safety needs.
#pragma once

#include <cstdint>
#include <set>
#include <unordered_set>
#include <vector>

#include "boot_sector.h"
#include "device_io.h"

namespace quor::fat {

// Changes collect in memory. Freed clusters are "deferred": they read as free but are neither
// reused nor written as free until the directory entries that let go of them are on the device,
// so a crash never leaves an old entry pointing at clusters another file took over.
class FatTable {
 public:
  // Reads the first copy whole and counts the free clusters.
  [[nodiscard]] int load(DeviceIo& io, const Geometry& geometry);

  std::uint32_t get(std::uint32_t cluster) const;
  void set(std::uint32_t cluster, std::uint32_t value);
  bool isEnd(std::uint32_t value) const { return value >= endMin_; }
  std::uint32_t endMark() const { return endMin_ | 7; }
  std::uint32_t freeCount() const { return freeCount_; }

  // The cluster chain from `first`; -EIO for a loop, a free or bad link, or a number out of range.
  [[nodiscard]] int chain(std::uint32_t first, std::vector<std::uint32_t>& out) const;
  // Picks `count` free clusters, continuing right after `after` when it is a cluster (so a file
  // grows in one run), else from the next-free hint. -ENOSPC, or -EAGAIN when only deferred
  // clusters would make up the difference (write the metadata back, then ask again).
  [[nodiscard]] int allocate(std::uint32_t count, std::uint32_t after, std::vector<std::uint32_t>& out);
  void release(std::uint32_t cluster);
  // The cluster that follows `last` on the device, if it was freed since the last write-back
  // (0 otherwise). A chain cut and grown again takes it back, so the chain on the device stays
  // a prefix of the new one and no link on the device has to be replaced before the entry is.
  std::uint32_t freedSuccessor(std::uint32_t last) const;
  void reclaim(std::uint32_t cluster) { deferred_.erase(cluster); }
  bool hasDeferredFrees() const { return !deferred_.empty(); }

  // What must precede the directory entries, to every FAT copy: first the entries of newly
  // allocated clusters, then the ends of chains that now link on to them. Every other change
  // (shorter chains, relinked chains, freed clusters) keeps its on-device value for now.
  [[nodiscard]] int writeAllocations(DeviceIo& io);
  // What is left: shortened chains and frees. Call once the directory entries are written.
  [[nodiscard]] int writeFrees(DeviceIo& io);
  [[nodiscard]] int writeFsInfo(DeviceIo& io);
  bool dirty() const { return !dirtySectors_.empty(); }

  // The clean-shutdown bit of FAT16/FAT32 in the second entry. FAT12 has none.
  bool hasCleanBit() const { return geometry_.fatType != 12; }
  bool cleanAtOpen() const { return cleanAtOpen_; }
  // Writes the second entry with the bit set or cleared directly, ahead of any pending change.
  [[nodiscard]] int writeCleanBit(DeviceIo& io, bool clean);

 private:
  static std::uint32_t entryIn(const std::vector<std::uint8_t>& table, int type, std::uint32_t c);
  static void putEntryIn(std::vector<std::uint8_t>& table, int type, std::uint32_t c, std::uint32_t value);
  std::uint64_t entryByte(std::uint32_t cluster) const;
  int writeSectors(DeviceIo& io, const std::set<std::uint64_t>& sectors, const std::vector<std::uint8_t>& source);
  // Writes the dirty sectors in which `source` differs from the device.
  int writeDiffering(DeviceIo& io, const std::vector<std::uint8_t>& source);
  std::uint32_t cleanMask() const { return geometry_.fatType == 16 ? 0x8000 : 0x08000000; }

  Geometry geometry_;
  std::vector<std::uint8_t> memory_;      // the current table
  std::vector<std::uint8_t> onDisk_;      // what the device holds
  std::vector<std::uint8_t> staging_;     // write-back stages; only dirty sectors are meaningful
  std::set<std::uint64_t> dirtySectors_;  // 512-byte sectors of the table that differ
  std::unordered_set<std::uint32_t> deferred_;
  std::set<std::uint32_t> changed_;  // entries set since the last write-back
  std::uint32_t endMin_ = 0;
  std::uint32_t freeCount_ = 0;
  std::uint32_t nextFree_ = 2;
  bool cleanAtOpen_ = true;
};

}  // namespace quor::fat
