// Directory clusters held in memory; changes are written back on commit, new clusters first.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "boot_sector.h"
#include "device_io.h"

namespace quor::fat {

// Cluster 0 stands for the fixed root folder of FAT12/16. Pointers stay valid until trim().
class DirCache {
 public:
  DirCache(DeviceIo& io, const Geometry& geometry) : io_(io), geometry_(geometry) {}
  [[nodiscard]] int load(std::uint32_t cluster, std::uint8_t*& data);
  // A cluster just allocated to a folder: zeroed here, never read from the device.
  std::uint8_t* fresh(std::uint32_t cluster);
  void markDirty(std::uint32_t cluster);
  // The folder that owned the cluster is gone; its pending changes do not matter any more.
  void drop(std::uint32_t cluster);
  // Fresh clusters must be on the device before the FAT links them into a folder.
  [[nodiscard]] int writeFresh();
  [[nodiscard]] int writeDirty();
  // Forgets clean clusters when the cache has grown past its budget.
  void trim();

 private:
  struct Block {
    std::vector<std::uint8_t> bytes;
    bool dirty = false;
    bool fresh = false;
  };
  std::uint64_t offsetOf(std::uint32_t cluster) const {
    return cluster == 0 ? geometry_.rootOffset : geometry_.clusterOffset(cluster);
  }
  [[nodiscard]] int writeBlock(std::uint32_t cluster, Block& block);

  static constexpr std::size_t kBudgetBytes = 32u << 20;
  DeviceIo& io_;
  const Geometry& geometry_;
  std::map<std::uint32_t, Block> blocks_;
  std::size_t bytes_ = 0;
};

}  // namespace quor::fat
