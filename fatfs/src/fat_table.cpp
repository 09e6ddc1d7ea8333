// The in-memory FAT: entries of 12, 16 or 32 bits, allocation by runs, ordered write-back.
#include "fat_table.h"

#include <algorithm>
#include <cerrno>

#include "base/byte_order.h"

namespace quor::fat {
namespace {
// Keeps two copies of the table: memory_ with the current entries and onDisk_ with what the device
// holds. Changes go to the first and are recorded by entry and by sector; write-back compares the
// two to decide what may go out. The order is writeAllocations, then the directory entries written
// by the caller, then writeFrees, which also makes freed clusters available again. Allocation only
// picks clusters, and the caller links them with set.
constexpr std::uint64_t kSector = kDeviceSectorSize;
}

// FAT12 packs two entries into three bytes. Entry 4 is the low 12 bits of the word at byte 6, and
// entry 5 the high 12 bits of the word at byte 7.
std::uint32_t FatTable::entryIn(const std::vector<std::uint8_t>& t, int type, std::uint32_t c) {
  if (type == 12) {
    const std::uint16_t w = base::loadLe<std::uint16_t>(&t[c + c / 2]);
    return (c & 1) ? w >> 4 : w & 0x0FFF;
  }
  if (type == 16) return base::loadLe<std::uint16_t>(&t[std::size_t{c} * 2]);
  return base::loadLe<std::uint32_t>(&t[std::size_t{c} * 4]) & 0x0FFFFFFF;
}

// A 12-bit entry shares a byte with its neighbour, whose four bits must be kept.
void FatTable::putEntryIn(std::vector<std::uint8_t>& t, int type, std::uint32_t c, std::uint32_t v) {
  if (type == 12) {
    std::uint8_t* p = &t[c + c / 2];
    std::uint16_t w = base::loadLe<std::uint16_t>(p);
    w = (c & 1) ? static_cast<std::uint16_t>((w & 0x000F) | (v << 4))
                : static_cast<std::uint16_t>((w & 0xF000) | (v & 0x0FFF));
    base::storeLe<std::uint16_t>(p, w);
  } else if (type == 16) {
    base::storeLe<std::uint16_t>(&t[std::size_t{c} * 2], static_cast<std::uint16_t>(v));
  } else {
    std::uint8_t* p = &t[std::size_t{c} * 4];
    base::storeLe<std::uint32_t>(
        p, (base::loadLe<std::uint32_t>(p) & 0xF0000000) | (v & 0x0FFFFFFF));  // the top four bits are reserved
  }
}

std::uint64_t FatTable::entryByte(std::uint32_t c) const {
  switch (geometry_.fatType) {
    case 12:
      return c + c / 2;
    case 16:
      return std::uint64_t{c} * 2;
    default:
      return std::uint64_t{c} * 4;
  }
}

int FatTable::load(DeviceIo& io, const Geometry& g) {
  geometry_ = g;
  memory_.assign(g.fatBytes, 0);
  if (int rc = io.read(g.fatOffset, memory_)) return rc;
  onDisk_ = memory_;
  endMin_ = g.fatType == 12 ? 0xFF8 : g.fatType == 16 ? 0xFFF8 : 0x0FFFFFF8;
  freeCount_ = 0;
  for (std::uint32_t c = 2; c - 2 < g.clusterCount; ++c) {
    if (get(c) == 0) ++freeCount_;
  }
  // A set bit means the volume was shut down properly. FAT12 has no such bit and counts as clean.
  cleanAtOpen_ = !hasCleanBit() || (entryIn(memory_, g.fatType, 1) & cleanMask()) != 0;
  if (g.fatType == 32 && g.fsInfoOffset) {
    std::uint8_t info[kSector];
    if (io.read(g.fsInfoOffset, info) == 0 && base::loadLe<std::uint32_t>(info) == 0x41615252 &&
        base::loadLe<std::uint32_t>(info + 484) == 0x61417272) {
      const std::uint32_t hint = base::loadLe<std::uint32_t>(info + 492);
      // Just a starting point for allocate, which checks the entries itself, so an outdated hint
      // does no harm. An out-of-range one leaves the default of 2.
      if (g.validCluster(hint)) nextFree_ = hint;
    }
  }
  return 0;
}

std::uint32_t FatTable::get(std::uint32_t c) const {
  if (c - 2 >= geometry_.clusterCount && c > 1) return endMin_ - 1;  // reads as a bad cluster
  return entryIn(memory_, geometry_.fatType, c);
}

// Keeps freeCount_ in step by comparing old and new values, so changes to memory_ that allocate or
// free must come through here. Entries 0 and 1 and numbers out of range are ignored.
void FatTable::set(std::uint32_t c, std::uint32_t v) {
  if (!geometry_.validCluster(c)) return;
  const std::uint32_t old = get(c);
  if (old == 0 && v != 0) --freeCount_;
  if (old != 0 && v == 0) ++freeCount_;
  putEntryIn(memory_, geometry_.fatType, c, v);
  changed_.insert(c);
  const std::uint64_t first = entryByte(c);
  // A FAT12 entry can straddle two sectors: entry 341 occupies bytes 511 and 512, so both sectors
  // are marked.
  const std::uint64_t last = first + (geometry_.fatType == 32 ? 3 : 1);
  dirtySectors_.insert(first / kSector);
  dirtySectors_.insert(last / kSector);
}

int FatTable::chain(std::uint32_t first, std::vector<std::uint32_t>& out) const {
  out.clear();
  std::uint32_t c = first;
  for (;;) {
    // A chain cannot hold more clusters than the volume has, so the length test ends a loop. A
    // free or bad link fails validCluster on the next round.
    if (!geometry_.validCluster(c) || out.size() >= geometry_.clusterCount) return -EIO;
    out.push_back(c);
    const std::uint32_t next = get(c);
    if (isEnd(next)) return 0;
    c = next;
  }
}

// All or nothing: on failure out is empty and the hint has not moved. The clusters still read as
// free until the caller sets their entries.
int FatTable::allocate(std::uint32_t count, std::uint32_t after, std::vector<std::uint32_t>& out) {
  out.clear();
  if (count == 0) return 0;
  const std::uint32_t total = geometry_.clusterCount;
  std::uint32_t c = geometry_.validCluster(after) && after - 1 < total ? after + 1 : nextFree_;
  if (!geometry_.validCluster(c)) c = 2;
  bool deferredSkipped = false;
  for (std::uint32_t scanned = 0; scanned < total && out.size() < count; ++scanned) {
    if (get(c) == 0) {
      if (deferred_.count(c)) {
        deferredSkipped = true;
      } else {
        out.push_back(c);
      }
    }
    // Wraps from the last cluster to 2; the scanned count ensures that no cluster is looked at
    // twice.
    c = c - 2 + 1 < total ? c + 1 : 2;
  }
  if (out.size() < count) {
    out.clear();
    return deferredSkipped ? -EAGAIN : -ENOSPC;
  }
  nextFree_ = c;
  return 0;
}

void FatTable::release(std::uint32_t c) {
  if (!geometry_.validCluster(c)) return;
  set(c, 0);
  // A cluster that is still free on the device has no old entry there leading to it, so it can be
  // reused at once.
  if (entryIn(onDisk_, geometry_.fatType, c) != 0) deferred_.insert(c);
}

std::uint32_t FatTable::freedSuccessor(std::uint32_t last) const {
  if (!geometry_.validCluster(last)) return 0;
  const std::uint32_t next = entryIn(onDisk_, geometry_.fatType, last);
  return geometry_.validCluster(next) && deferred_.count(next) && get(next) == 0 ? next : 0;
}

// Adjacent sectors go out as one transfer: sectors 3, 4, 5 and 9 take two writes per copy.
int FatTable::writeSectors(DeviceIo& io, const std::set<std::uint64_t>& sectors,
                           const std::vector<std::uint8_t>& source) {
  for (auto it = sectors.begin(); it != sectors.end();) {
    const std::uint64_t runStart = *it;
    std::uint64_t runEnd = runStart + 1;
    for (++it; it != sectors.end() && *it == runEnd; ++it) ++runEnd;
    const std::uint64_t from = runStart * kSector;
    const std::uint64_t length = std::min<std::uint64_t>(runEnd * kSector, source.size()) - from;
    const std::span<const std::uint8_t> bytes(source.data() + from, length);
    for (std::uint32_t copy = 0; copy < geometry_.fatCount; ++copy) {
      if (int rc = io.write(geometry_.fatOffset + copy * geometry_.fatBytes + from, bytes)) return rc;
    }
    // Updated after the last copy is written, so a failed run still counts as differing and is
    // tried again.
    std::copy(bytes.begin(), bytes.end(), onDisk_.begin() + static_cast<long>(from));
  }
  return 0;
}

int FatTable::writeDiffering(DeviceIo& io, const std::vector<std::uint8_t>& source) {
  std::set<std::uint64_t> differing;
  for (std::uint64_t sector : dirtySectors_) {
    const auto from = static_cast<long>(sector * kSector);
    const auto to = static_cast<long>(std::min<std::uint64_t>((sector + 1) * kSector, source.size()));
    if (!std::equal(source.begin() + from, source.begin() + to, onDisk_.begin() + from)) {
      differing.insert(sector);
    }
  }
  return writeSectors(io, differing, source);
}

int FatTable::writeAllocations(DeviceIo& io) {
  if (dirtySectors_.empty()) return 0;
  const int type = geometry_.fatType;
  // Stage by stage on top of what the device holds, so that no entry on the device ever links
  // to a cluster whose own entry is not there yet.
  // Only the dirty sectors of the staging table are filled and read: every changed entry lies
  // in one, and copying the whole table per write-back would cost megabytes on large volumes.
  auto stage = [&](auto include) -> const std::vector<std::uint8_t>& {
    staging_.resize(onDisk_.size());
    for (std::uint64_t sector : dirtySectors_) {
      const auto from = static_cast<long>(sector * kSector);
      const auto to = static_cast<long>(std::min<std::uint64_t>((sector + 1) * kSector, onDisk_.size()));
      std::copy(onDisk_.begin() + from, onDisk_.begin() + to, staging_.begin() + from);
    }
    for (std::uint32_t c : changed_) {
      if (include(entryIn(onDisk_, type, c), entryIn(memory_, type, c))) {
        putEntryIn(staging_, type, c, entryIn(memory_, type, c));
      }
    }
    return staging_;
  };
  // If cluster 5 ended a chain and now links to new cluster 6, this stage writes the entry of 6
  // and the next one the link from 5. Each stage compares against onDisk_, which by then includes
  // the stage before.
  if (int rc = writeDiffering(io, stage([](std::uint32_t disk, std::uint32_t now) { return disk == 0 && now != 0; }))) {
    return rc;
  }
  // Only a chain's end may move ahead of the directory entry: a link that replaces another
  // waits, so that an entry on the device never claims more than its chain holds.
  return writeDiffering(io, stage([&](std::uint32_t disk, std::uint32_t now) {
                          return (disk == 0 || isEnd(disk)) && now != 0 && !isEnd(now);
                        }));
}

// The records are cleared only on success; after an error the frees stay deferred and the sectors
// dirty.
int FatTable::writeFrees(DeviceIo& io) {
  if (int rc = writeDiffering(io, memory_)) return rc;
  dirtySectors_.clear();
  deferred_.clear();
  changed_.clear();
  return 0;
}

int FatTable::writeFsInfo(DeviceIo& io) {
  if (geometry_.fatType != 32 || !geometry_.fsInfoOffset) return 0;
  std::uint8_t info[kSector];
  // Reads the sector first so that its other fields survive, and leaves it alone if the signatures
  // don't match.
  if (int rc = io.read(geometry_.fsInfoOffset, info)) return rc;
  if (base::loadLe<std::uint32_t>(info) != 0x41615252 || base::loadLe<std::uint32_t>(info + 484) != 0x61417272)
    return 0;
  if (base::loadLe<std::uint32_t>(info + 488) == freeCount_ && base::loadLe<std::uint32_t>(info + 492) == nextFree_)
    return 0;
  base::storeLe<std::uint32_t>(info + 488, freeCount_);
  base::storeLe<std::uint32_t>(info + 492, nextFree_);
  return io.write(geometry_.fsInfoOffset, info);
}

int FatTable::writeCleanBit(DeviceIo& io, bool clean) {
  if (!hasCleanBit()) return 0;
  const int type = geometry_.fatType;
  auto apply = [&](std::vector<std::uint8_t>& table) {
    const std::uint32_t v = entryIn(table, type, 1);
    putEntryIn(table, type, 1, clean ? (v | cleanMask()) : (v & ~cleanMask()));
  };
  apply(memory_);
  // Writing from onDisk_ keeps pending changes off the device. memory_ gets the same bit so that a
  // later write-back does not undo it.
  apply(onDisk_);
  return writeSectors(io, {0}, onDisk_);
}

}  // namespace quor::fat
