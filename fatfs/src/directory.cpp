// Folder contents: slots, long-name assembly and checks, adding and removing names.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/byte_order.h"
#include "volume_impl.h"

namespace quor::fat {
namespace {

// Treats a folder as an array of 32-byte slots, held either in the fixed root area of FAT12 and
// FAT16 or in a cluster chain. A slot number is turned into a pointer into a cached block, and
// scan walks those slots, joining long-name pieces with the short entry behind them. The first
// lookup or insertion runs one full scan to build a name index, which insertion and removal then
// keep in step with the slots. Changes are made in the cached blocks, which are marked dirty.
constexpr std::uint32_t kMaxSlots = 65536;  // a folder holds at most 65536 entries
constexpr std::uint8_t kAttrLongName = 0x0F;
// Byte offsets of the 13 UTF-16 units in a long-name slot. The gaps step over the attribute byte
// at 11, the checksum at 13 and the two bytes at 26.
constexpr int kLongNameUnits[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// The top two attribute bits are masked off before comparing. A long-name slot also has the
// volume-label bit set, so scan must make this test before it looks for labels.
bool isLongEntry(const std::uint8_t* raw) { return (raw[11] & 0x3F) == kAttrLongName; }

ShortName shortNameOf(const std::uint8_t* raw) {
  ShortName name;
  std::copy(raw, raw + 11, name.begin());
  return name;
}

}  // namespace

// Three clusters of 4096 bytes give 384 slots. The cap is applied in 64 bits, before narrowing, so
// an overlong chain is cut at the limit and does not wrap.
int Volume::Impl::slotCount(Node& dir, std::uint32_t& count) {
  if (dir.ino == kRootIno && geometry.fatType != 32) {
    count = static_cast<std::uint32_t>(geometry.rootBytes / 32);
    return 0;
  }
  if (int rc = loadChain(dir)) return rc;
  const std::uint64_t slots = dir.chain.size() * std::uint64_t{geometry.clusterBytes} / 32;
  count = static_cast<std::uint32_t>(std::min<std::uint64_t>(slots, kMaxSlots));
  return 0;
}

// With 4096-byte clusters there are 128 slots in each, so index 300 is slot 44 of chain[2]. The
// chain must already be loaded, which slotCount takes care of. The fixed root uses block number 0,
// which no data cluster has, since those start at 2.
int Volume::Impl::slot(Node& dir, std::uint32_t index, std::uint8_t*& raw) {
  std::uint8_t* block;
  if (dir.ino == kRootIno && geometry.fatType != 32) {
    if (int rc = dirs.load(0, block)) return rc;
    raw = block + std::size_t{index} * 32;
    return 0;
  }
  const std::uint32_t perCluster = geometry.clusterBytes / 32;
  if (index / perCluster >= dir.chain.size()) return -EIO;
  if (int rc = dirs.load(dir.chain[index / perCluster], block)) return rc;
  raw = block + std::size_t{index % perCluster} * 32;
  return 0;
}

// Does no range check on the index, so call it for a slot that slot() has just returned.
void Volume::Impl::markSlot(Node& dir, std::uint32_t index) {
  if (dir.ino == kRootIno && geometry.fatType != 32) {
    dirs.markDirty(0);
  } else {
    dirs.markDirty(dir.chain[index / (geometry.clusterBytes / 32)]);
  }
}

// Hands usable entries to visit in slot order until it returns false; stopping early and reaching
// the end both return 0. Starting in the middle of a long name loses that name, and the entry then
// appears under its short one. The entry's raw pointer refers to the cached block.
int Volume::Impl::scan(Node& dir, std::uint32_t startSlot, const std::function<bool(const DirEntry&)>& visit) {
  std::uint32_t count;
  if (int rc = slotCount(dir, count)) return rc;
  std::vector<std::u16string> parts;  // the long name's pieces, by ordinal
  std::uint32_t expected = 0;         // next ordinal wanted; 0: no long name in progress
  std::uint8_t checksum = 0;
  std::uint32_t longStart = 0;
  bool longComplete = false;
  for (std::uint32_t i = startSlot; i < count; ++i) {
    std::uint8_t* raw;
    if (int rc = slot(dir, i, raw)) return rc;
    if (raw[0] == 0x00) break;
    // A deleted slot in the middle of a long name breaks it, so the pieces collected so far no
    // longer count.
    if (raw[0] == 0xE5) {
      expected = 0;
      longComplete = false;
      continue;
    }
    if (isLongEntry(raw)) {
      const std::uint32_t ordinal = raw[0] & 0x1F;
      // Pieces are stored last one first, and 0x40 marks the highest ordinal. A name of 30 units
      // has slots starting 0x43, 0x02, 0x01, followed by the short entry. A new start replaces an
      // unfinished name.
      if (raw[0] & 0x40) {
        parts.assign(ordinal, {});
        expected = ordinal;
        checksum = raw[13];
        longStart = i;
        longComplete = false;
      }
      // Ordinal 0 needs its own test: it would match expected when no name is in progress, and
      // parts[ordinal - 1] would then be out of range.
      if (ordinal == 0 || ordinal != expected || raw[13] != checksum || longComplete) {
        expected = 0;
        longComplete = false;
        continue;
      }
      std::u16string& part = parts[ordinal - 1];
      for (int at : kLongNameUnits) part.push_back(static_cast<char16_t>(base::loadLe<std::uint16_t>(raw + at)));
      --expected;
      longComplete = expected == 0;
      continue;
    }
    const bool usable = !(raw[11] & kAttrVolumeLabel) && raw[0] != '.';
    DirEntry e;
    e.shortSlot = i;
    e.raw = raw;
    // The checksum ties the pieces to this short entry. Software that knows only short names can
    // replace the entry and leave old pieces in front of it; those must not name the new file.
    if (longComplete && shortNameChecksum(shortNameOf(raw)) == checksum) {
      for (const auto& part : parts) e.name += part;
      // A zero unit ends the name and padding follows it. A name that exactly fills its last piece
      // has no zero.
      const auto end = e.name.find(u'\0');
      if (end != std::u16string::npos) e.name.resize(end);
      e.firstSlot = longStart;
    }
    expected = 0;
    longComplete = false;
    if (!usable) continue;
    // With firstSlot set to the short slot, removing this entry later leaves any stray long-name
    // slots before it alone.
    if (e.name.empty() || !validLongName(e.name)) {
      e.name = shortNameForDisplay(shortNameOf(raw), raw[12]);
      e.firstSlot = i;
      if (!validLongName(e.name)) continue;  // a damaged short name no path could reach
    }
    if (!visit(e)) return 0;
  }
  return 0;
}

// Files the entry under its long and its short name, both upcased, so that lookups ignore case.
// keysBySlot records just the keys this entry won, which keeps removeSlots from erasing a key that
// belongs to another entry.
void Volume::Impl::indexAdd(DirIndex& index, const DirEntry& e) {
  const ShortName shortName = shortNameOf(e.raw);
  auto& keys = index.keysBySlot[e.shortSlot];
  for (auto key : {upcase(e.name), upcase(shortNameForDisplay(shortName, 0))}) {
    // The first of two entries that answer to one name wins, as in a walk through the slots.
    if (index.byName.emplace(key, DirIndex::Named{e.firstSlot, e.shortSlot, e.name}).second) {
      keys.push_back(std::move(key));
    }
  }
  index.shortBySlot[e.shortSlot] = shortName;
  index.shortNames.insert(shortName);
}

// The index is attached to the folder after the scan succeeds, so a read error leaves no partial
// index and the next call tries again. The folder keeps ownership.
int Volume::Impl::indexOf(Node& dir, DirIndex*& out) {
  if (!dir.index) {
    auto index = std::make_unique<DirIndex>();
    if (int rc = scan(dir, 0, [&](const DirEntry& e) {
          indexAdd(*index, e);
          return true;
        })) {
      return rc;
    }
    dir.index = std::move(index);
  }
  out = dir.index.get();
  return 0;
}

// A missing name is not an error: the result is 0 with found false. The index holds slot numbers,
// not pointers, so the raw bytes are fetched afresh here.
int Volume::Impl::findName(Node& dir, std::u16string_view name, DirEntry& out, bool& found) {
  found = false;
  DirIndex* index;
  if (int rc = indexOf(dir, index)) return rc;
  const auto it = index->byName.find(upcase(name));
  if (it == index->byName.end()) return 0;
  std::uint8_t* raw;
  if (int rc = slot(dir, it->second.shortSlot, raw)) return rc;
  out.firstSlot = it->second.firstSlot;
  out.shortSlot = it->second.shortSlot;
  out.name = it->second.name;
  out.raw = raw;
  found = true;
  return 0;
}

// The assignment in the visitor yields false, which also stops the scan at the first entry. The
// dot entries are skipped by scan, so they don't make a folder count as occupied.
int Volume::Impl::isEmptyDir(Node& dir, bool& empty) {
  empty = true;
  return scan(dir, 0, [&](const DirEntry&) { return empty = false; });
}

int Volume::Impl::growDir(Node& dir) {
  if (dir.ino == kRootIno && geometry.fatType != 32) return -ENOSPC;
  if (int rc = loadChain(dir)) return rc;
  // With 4096-byte clusters the limit is reached at 512 clusters.
  if (dir.chain.size() * std::uint64_t{geometry.clusterBytes} / 32 >= kMaxSlots) return -ENOSPC;
  std::vector<std::uint32_t> got;
  if (int rc = allocate(1, dir.chain.empty() ? 0 : dir.chain.back(), got)) return rc;
  dirs.fresh(got[0]);
  fat.set(got[0], fat.endMark());
  if (!dir.chain.empty()) fat.set(dir.chain.back(), got[0]);
  dir.chain.push_back(got[0]);
  return 0;
}

// Needs consecutive slots for the long-name pieces and the short entry together. The index
// supplies the short names already taken, so planName can avoid them.
int Volume::Impl::addEntry(Node& dir, std::u16string_view name, RawEntry shortEntry, std::uint32_t& firstSlot,
                           std::uint32_t& shortSlot) {
  DirIndex* index;
  if (int rc = indexOf(dir, index)) return rc;
  const auto plan = planName(name, [&](const ShortName& s) { return index->shortNames.count(s) != 0; });
  if (!plan) return -ENOSPC;
  std::copy(plan->shortName.begin(), plan->shortName.end(), shortEntry.begin());
  shortEntry[12] = plan->caseFlags;
  // Rounds up: 13 units take one slot, 14 take two.
  const std::uint32_t longSlots = plan->needsLongName ? static_cast<std::uint32_t>((name.size() + 12) / 13) : 0;
  const std::uint32_t need = longSlots + 1;

  // The first run of `need` free slots; every slot after the end marker is free.
  std::uint32_t runStart = 0, runLength = 0, count = 0;
  std::uint32_t firstFree = UINT32_MAX;
  bool atEnd = false;
  // After growing, the search starts over from the hint, so free slots at the old end can join
  // those of the new cluster in one run.
  for (;;) {
    if (int rc = slotCount(dir, count)) return rc;
    runLength = 0;
    for (std::uint32_t i = index->freeHint; i < count && runLength < need; ++i) {
      std::uint8_t* raw;
      if (int rc = slot(dir, i, raw)) return rc;
      if (raw[0] == 0x00) atEnd = true;
      if (atEnd || raw[0] == 0xE5) {
        if (runLength++ == 0) runStart = i;
        firstFree = std::min(firstFree, i);
      } else {
        runLength = 0;
      }
    }
    if (runLength == need) break;
    if (int rc = growDir(dir)) return rc;
    atEnd = false;
  }

  const std::uint8_t sum = shortNameChecksum(plan->shortName);
  for (std::uint32_t k = 1; k <= longSlots; ++k) {
    std::uint8_t* raw;
    // A slot number, which hides the DirIndex pointer of the same name inside this loop. With
    // runStart 10 and three pieces, ordinal 1 goes to slot 12, ordinal 3 to slot 10 and the short
    // entry to slot 13.
    const std::uint32_t index = runStart + longSlots - k;
    if (int rc = slot(dir, index, raw)) return rc;
    std::memset(raw, 0, 32);
    raw[0] = static_cast<std::uint8_t>(k | (k == longSlots ? 0x40 : 0));
    raw[11] = kAttrLongName;
    raw[13] = sum;
    for (int u = 0; u < 13; ++u) {
      const std::size_t at = (k - 1) * 13 + u;
      // One zero unit follows the name if there is room, then 0xFFFF fills the slot.
      const std::uint16_t unit = at < name.size() ? name[at] : at == name.size() ? 0 : 0xFFFF;
      base::storeLe<std::uint16_t>(raw + kLongNameUnits[u], unit);
    }
    markSlot(dir, index);
  }
  shortSlot = runStart + longSlots;
  firstSlot = runStart;
  // The hint must not pass a free slot. If slot 5 was free but too short a run and the name went
  // to 9, the hint stays at 5.
  index->freeHint = firstFree == runStart ? runStart + need : firstFree;
  std::uint8_t* raw;
  if (int rc = slot(dir, shortSlot, raw)) return rc;
  const bool wasEnd = raw[0] == 0x00;
  std::memcpy(raw, shortEntry.data(), 32);
  markSlot(dir, shortSlot);
  // Slots after an end marker may hold anything; keep the marker right after the new name.
  if (wasEnd && shortSlot + 1 < count) {
    if (int rc = slot(dir, shortSlot + 1, raw)) return rc;
    if (raw[0] != 0x00) {
      raw[0] = 0x00;
      markSlot(dir, shortSlot + 1);
    }
  }
  // raw may point at the following slot by now, and indexAdd reads the short name from it.
  if (int rc = slot(dir, shortSlot, raw)) return rc;
  indexAdd(*index, DirEntry{firstSlot, shortSlot, raw, std::u16string(name)});
  return 0;
}

// The slot range includes both ends. Without an index there is nothing to update, as a later scan
// will not see the deleted slots.
int Volume::Impl::removeSlots(Node& dir, std::uint32_t firstSlot, std::uint32_t shortSlot) {
  if (DirIndex* index = dir.index.get()) {
    for (const auto& key : index->keysBySlot[shortSlot]) index->byName.erase(key);
    index->keysBySlot.erase(shortSlot);
    // Erasing through the iterator removes a single occurrence, so another entry with an equal
    // short name stays recorded.
    const auto one = index->shortNames.find(index->shortBySlot[shortSlot]);
    if (one != index->shortNames.end()) index->shortNames.erase(one);
    index->shortBySlot.erase(shortSlot);
    index->freeHint = std::min(index->freeHint, firstSlot);
  }
  for (std::uint32_t i = firstSlot; i <= shortSlot; ++i) {
    std::uint8_t* raw;
    if (int rc = slot(dir, i, raw)) return rc;
    raw[0] = 0xE5;
    markSlot(dir, i);
  }
  return 0;
}

void Volume::Impl::touchDir(Node& dir) {
  // The root has no entry of its own in which to keep a time.
  if (dir.ino == kRootIno) return;
  setModified(dir.entry.data(), now());
  storeEntry(dir);
}

}  // namespace quor::fat
