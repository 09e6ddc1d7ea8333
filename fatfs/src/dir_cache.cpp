// The directory cluster cache: loaded whole, written back whole, fresh clusters ahead of the rest.
#include "dir_cache.h"

namespace quor::fat {

int DirCache::load(std::uint32_t cluster, std::uint8_t*& data) {
  auto it = blocks_.find(cluster);
  if (it == blocks_.end()) {
    Block block;
    block.bytes.resize(cluster == 0 ? geometry_.rootBytes : geometry_.clusterBytes);
    if (int rc = io_.read(offsetOf(cluster), block.bytes)) return rc;
    bytes_ += block.bytes.size();
    it = blocks_.emplace(cluster, std::move(block)).first;
  }
  data = it->second.bytes.data();
  return 0;
}

std::uint8_t* DirCache::fresh(std::uint32_t cluster) {
  auto& block = blocks_[cluster];
  bytes_ -= block.bytes.size();
  block.bytes.assign(geometry_.clusterBytes, 0);
  bytes_ += block.bytes.size();
  block.dirty = true;
  block.fresh = true;
  return block.bytes.data();
}

void DirCache::markDirty(std::uint32_t cluster) {
  auto it = blocks_.find(cluster);
  if (it != blocks_.end()) it->second.dirty = true;
}

void DirCache::drop(std::uint32_t cluster) {
  auto it = blocks_.find(cluster);
  if (it == blocks_.end()) return;
  bytes_ -= it->second.bytes.size();
  blocks_.erase(it);
}

int DirCache::writeBlock(std::uint32_t cluster, Block& block) {
  if (int rc = io_.write(offsetOf(cluster), block.bytes)) return rc;
  block.dirty = false;
  block.fresh = false;
  return 0;
}

int DirCache::writeFresh() {
  for (auto& [cluster, block] : blocks_) {
    if (block.fresh) {
      if (int rc = writeBlock(cluster, block)) return rc;
    }
  }
  return 0;
}

int DirCache::writeDirty() {
  for (auto& [cluster, block] : blocks_) {
    if (block.dirty) {
      if (int rc = writeBlock(cluster, block)) return rc;
    }
  }
  return 0;
}

void DirCache::trim() {
  if (bytes_ <= kBudgetBytes) return;
  for (auto it = blocks_.begin(); it != blocks_.end();) {
    if (!it->second.dirty) {
      bytes_ -= it->second.bytes.size();
      it = blocks_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace quor::fat
