// The engine's state behind Volume: nodes for looked-up files, the FAT, the directory cache.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "boot_sector.h"
#include "device_io.h"
#include "dir_cache.h"
#include "fat_table.h"
#include "fatfs/volume.h"
#include "names.h"

namespace quor::fat {

using RawEntry = std::array<std::uint8_t, 32>;

// A folder's names by their upper-case forms, built on first use, so that lookups and new names
// do not walk the folder's slots each time.
struct DirIndex {
  struct Named {
    std::uint32_t firstSlot;
    std::uint32_t shortSlot;
    std::u16string name;
  };
  std::unordered_map<std::u16string, Named> byName;  // long name and short form, upper case
  std::unordered_map<std::uint32_t, std::vector<std::u16string>> keysBySlot;
  std::unordered_map<std::uint32_t, ShortName> shortBySlot;
  std::multiset<ShortName> shortNames;  // a damaged folder may hold one twice
  std::uint32_t freeHint = 0;           // every slot before it is in use
};

// A file or folder the kernel holds a number for (or that an operation is working on). Its short
// entry is copied here; the copy is the truth and goes back into the folder's slot on change.
struct Node {
  Ino ino = 0;
  Ino parent = 0;
  bool directory = false;
  bool linked = true;  // false once unlinked while still looked up: no slot any more
  std::uint32_t firstSlot = 0;
  std::uint32_t shortSlot = 0;
  RawEntry entry{};
  std::u16string name;        // as its folder spells it; for telling which files a failure concerns
  std::uint64_t notedIn = 0;  // the write-back round whose `unsaved` holds its path already
  std::uint64_t lookups = 0;
  std::uint32_t children = 0;  // nodes whose parent this is
  bool chainLoaded = false;
  std::vector<std::uint32_t> chain;
  std::unique_ptr<DirIndex> index;  // folders only
};

// One name in a folder as the slots spell it.
struct DirEntry {
  std::uint32_t firstSlot = 0;
  std::uint32_t shortSlot = 0;
  const std::uint8_t* raw = nullptr;
  std::u16string name;
};

struct Volume::Impl {
  Impl(SectorDevice& device, const VolumeOptions& options)
      : io(device, device.sectorCount() * kDeviceSectorSize), dirs(io, geometry), options(options) {}

  std::mutex mutex;  // one lock for all: see docs/MOUNT.md for where finer locking would help
  DeviceIo io;
  Geometry geometry;
  FatTable fat;
  DirCache dirs;
  VolumeOptions options;
  bool readOnly = false;
  bool markedDirty = false;
  std::string label;
  std::unordered_map<Ino, Node> nodes;
  std::map<std::pair<Ino, std::uint32_t>, Ino> byLocation;
  Ino nextIno = kRootIno + 1;
  // Paths of files and folders changed since the last write-back that reached the device.
  std::set<std::string> unsaved;
  std::uint64_t writeBackRound = 1;  // counts write-backs that reached the device

  int init();

  // Entry fields.
  std::uint32_t firstCluster(const Node& n) const;
  void setFirstCluster(Node& n, std::uint32_t cluster);
  static std::uint32_t fileSize(const Node& n);
  void fillAttr(const Node& n, Attr& out) const;
  void fillAttrFromEntry(const std::uint8_t* raw, Attr& out) const;

  // Nodes.
  Node* find(Ino ino);
  Node& nodeFor(Node& dir, const DirEntry& e);
  void release(Ino ino);
  void storeEntry(Node& n);
  // Keeps n's path in `unsaved`, once per write-back round (a rename notes both paths).
  void noteChange(Node& n);
  [[nodiscard]] int loadChain(Node& n);

  // Folders (directory.cpp).
  [[nodiscard]] int slotCount(Node& dir, std::uint32_t& count);
  [[nodiscard]] int slot(Node& dir, std::uint32_t index, std::uint8_t*& raw);
  void markSlot(Node& dir, std::uint32_t index);
  // Calls `visit` for each name from `startSlot`; `visit` returns false to stop.
  [[nodiscard]] int scan(Node& dir, std::uint32_t startSlot, const std::function<bool(const DirEntry&)>& visit);
  [[nodiscard]] int findName(Node& dir, std::u16string_view name, DirEntry& out, bool& found);
  [[nodiscard]] int indexOf(Node& dir, DirIndex*& out);
  static void indexAdd(DirIndex& index, const DirEntry& e);
  // Writes the long entries and `shortEntry` (name fields filled from the plan) into free slots,
  // growing the folder when needed.
  [[nodiscard]] int addEntry(Node& dir, std::u16string_view name, RawEntry shortEntry, std::uint32_t& firstSlot,
                             std::uint32_t& shortSlot);
  [[nodiscard]] int removeSlots(Node& dir, std::uint32_t firstSlot, std::uint32_t shortSlot);
  [[nodiscard]] int isEmptyDir(Node& dir, bool& empty);
  [[nodiscard]] int growDir(Node& dir);
  void touchDir(Node& dir);

  // File data (file_data.cpp).
  [[nodiscard]] int allocate(std::uint32_t count, std::uint32_t after, std::vector<std::uint32_t>& out);
  [[nodiscard]] int ensureClusters(Node& n, std::uint64_t bytes);
  void freeFrom(Node& n, std::size_t keep);
  [[nodiscard]] int mapRange(
      Node& n, std::uint64_t offset, std::uint64_t length,
      const std::function<int(std::uint64_t device, std::uint64_t at, std::uint64_t length)>& run);
  [[nodiscard]] int readData(Node& n, std::uint64_t offset, std::span<std::byte> out, std::size_t& got);
  [[nodiscard]] int writeData(Node& n, std::uint64_t offset, std::span<const std::byte> in, std::size_t& written);
  [[nodiscard]] int resize(Node& n, std::uint64_t size);
  void releaseClusters(Node& n);

  // Write-back.
  [[nodiscard]] int beginChange();
  [[nodiscard]] int commit();
  [[nodiscard]] int sync(bool markClean);
};

timespec now();
void setModified(std::uint8_t* raw, const timespec& t);

}  // namespace quor::fat
