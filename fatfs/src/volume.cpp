// The volume's operations: each takes the lock, resolves its nodes and applies one change.
#include "fatfs/volume.h"

#include <linux/fs.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/byte_order.h"
#include "dos_time.h"
#include "volume_impl.h"
#include "base/utf16.h"

namespace quor::fat {
namespace {

// Stand-in numbers for readdir entries no lookup holds; never handed out by lookup.
constexpr Ino kPlaceholderBit = Ino{1} << 62;

}  // namespace

timespec now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// Changes only the bytes it is given. For a node's copy the caller still has to call storeEntry.
void setModified(std::uint8_t* raw, const timespec& t) {
  const DosTime d = toDosTime(t);
  base::storeLe<std::uint16_t>(raw + 22, d.time);
  base::storeLe<std::uint16_t>(raw + 24, d.date);
}

// ---- entry fields and nodes ----

std::uint32_t Volume::Impl::firstCluster(const Node& n) const {
  // The root has no entry to read a cluster from. On FAT32 it is an ordinary chain starting at
  // rootCluster; on the other types it lies outside the clusters, and 0 stands for that.
  if (n.ino == kRootIno) return geometry.fatType == 32 ? geometry.rootCluster : 0;
  std::uint32_t c = base::loadLe<std::uint16_t>(n.entry.data() + 26);
  // Only FAT32 keeps the upper half of the cluster number at offset 20, so the other types must
  // not mix those bytes in.
  if (geometry.fatType == 32) c |= std::uint32_t{base::loadLe<std::uint16_t>(n.entry.data() + 20)} << 16;
  return c;
}

// Updates the node's copy of the entry only; storeEntry carries it to the folder.
void Volume::Impl::setFirstCluster(Node& n, std::uint32_t cluster) {
  base::storeLe<std::uint16_t>(n.entry.data() + 26, static_cast<std::uint16_t>(cluster));
  if (geometry.fatType == 32)
    base::storeLe<std::uint16_t>(n.entry.data() + 20, static_cast<std::uint16_t>(cluster >> 16));
}

std::uint32_t Volume::Impl::fileSize(const Node& n) {
  return n.directory ? 0 : base::loadLe<std::uint32_t>(n.entry.data() + 28);
}

// Works from the raw 32 bytes so that readdir can describe entries that have no node. It leaves
// out.ino alone, and the caller has to set it.
void Volume::Impl::fillAttrFromEntry(const std::uint8_t* raw, Attr& out) const {
  out.directory = raw[11] & kAttrDirectory;
  out.size = out.directory ? 0 : base::loadLe<std::uint32_t>(raw + 28);
  out.attributes = raw[11];
  out.modified = fromDosTime(base::loadLe<std::uint16_t>(raw + 24), base::loadLe<std::uint16_t>(raw + 22));
  // An entry stores only a date for the last access, hence the zero time. Creation has an extra
  // byte at offset 13 for the part its two-second time field cannot express.
  out.accessed = fromDosTime(base::loadLe<std::uint16_t>(raw + 18), 0);
  out.created = fromDosTime(base::loadLe<std::uint16_t>(raw + 16), base::loadLe<std::uint16_t>(raw + 14), raw[13]);
  out.links = 1;
  mode_t permissions = 0777 & ~options.umask;
  // The read-only attribute takes write permission from files only; a folder with it stays
  // writable. A read-only volume takes it from both.
  if (!out.directory && (raw[11] & kAttrReadOnly)) permissions &= ~0222;
  if (readOnly) permissions &= ~0222;
  out.mode = (out.directory ? S_IFDIR : S_IFREG) | permissions;
  out.uid = options.owner;
  out.gid = options.group;
}

void Volume::Impl::fillAttr(const Node& n, Attr& out) const {
  if (n.ino == kRootIno) {
    // The root has no entry on disk, so a blank one with just the directory bit goes through the
    // same path.
    RawEntry root{};
    root[11] = kAttrDirectory;
    fillAttrFromEntry(root.data(), out);
  } else {
    fillAttrFromEntry(n.entry.data(), out);
  }
  out.ino = n.ino;
}

Node* Volume::Impl::find(Ino ino) {
  auto it = nodes.find(ino);
  return it == nodes.end() ? nullptr : &it->second;
}

Node& Volume::Impl::nodeFor(Node& dir, const DirEntry& e) {
  // Folder number plus short-entry slot identifies a file, so repeated lookups find the same node
  // and inode number. The key has to follow the file when it is moved or unlinked.
  auto at = byLocation.find({dir.ino, e.shortSlot});
  if (at != byLocation.end()) return nodes.at(at->second);
  const Ino ino = nextIno++;
  Node& n = nodes[ino];
  n.ino = ino;
  n.parent = dir.ino;
  n.directory = e.raw[11] & kAttrDirectory;
  n.firstSlot = e.firstSlot;
  n.shortSlot = e.shortSlot;
  n.name = e.name;
  // The node keeps its own copy of the entry, so it does not depend on e.raw staying valid. No
  // lookup is counted here: the caller either raises the count or calls release, or the node would
  // linger.
  std::memcpy(n.entry.data(), e.raw, 32);
  byLocation[{dir.ino, e.shortSlot}] = ino;
  ++dir.children;
  return n;
}

// Drops a node nobody holds any more; an unlinked file's clusters are freed then.
void Volume::Impl::release(Ino ino) {
  // Dropping a node may take away the last reason to keep its parent, so the loop climbs. With
  // nobody holding /a or /a/b, releasing b drops b and then a. It stops at the first node with
  // lookups or children, and always at the root.
  while (ino != kRootIno) {
    Node* n = find(ino);
    if (!n || n->lookups > 0 || n->children > 0) return;
    // A linked file only loses its node and keeps its data. An unlinked one has already left
    // byLocation, and its slot may belong to another file by now, so that key must not be erased
    // here.
    if (n->linked) {
      byLocation.erase({n->parent, n->shortSlot});
    } else if (!readOnly) {
      releaseClusters(*n);
    }
    // Read before the erase, which destroys the node.
    const Ino parent = n->parent;
    nodes.erase(ino);
    Node* p = find(parent);
    if (!p) return;
    --p->children;
    ino = parent;
  }
}

void Volume::Impl::storeEntry(Node& n) {
  // An unlinked node's old slots may have been given to another file, so writing its entry back
  // would overwrite that one.
  if (!n.linked || n.ino == kRootIno) return;
  Node* dir = find(n.parent);
  std::uint8_t* raw;
  if (!dir || slot(*dir, n.shortSlot, raw) != 0) return;
  std::memcpy(raw, n.entry.data(), 32);
  markSlot(*dir, n.shortSlot);
  noteChange(n);
}

void Volume::Impl::noteChange(Node& n) {
  // A path is built at most once per node and write-back round. sync starts a new round, and
  // rename resets notedIn to 0 to have both its paths recorded.
  if (n.notedIn == writeBackRound) return;
  n.notedIn = writeBackRound;
  std::string path;
  // Builds the path from the leaf upward, using the names and parents the nodes have right now.
  // rename therefore has to call this before it changes them as well as after.
  for (const Node* at = &n; at != nullptr && at->ino != kRootIno; at = find(at->parent)) {
    path.insert(0, "/" + base::utf16ToUtf8(at->name));
  }
  unsaved.insert(path.empty() ? "/" : path);
}

// ---- write-back ----

int Volume::Impl::beginChange() {
  if (readOnly) return -EROFS;
  dirs.trim();
  // Nothing to do if the mark is already set or this FAT type has none. A volume that was not
  // clean when opened keeps that state: markedDirty stays false, so sync never declares it clean.
  if (markedDirty || !fat.hasCleanBit() || !fat.cleanAtOpen()) return 0;
  // The volume reads as in use from before its first change until it is synced.
  if (int rc = fat.writeCleanBit(io, false)) return rc;
  // Without this flush the device could store the coming changes ahead of the mark, and a crash
  // would leave a half-changed volume that reads as clean.
  if (int rc = io.flush()) return rc;
  markedDirty = true;
  return 0;
}

int Volume::Impl::commit() {
  // The order protects against a crash midway. New folder blocks and allocations go out before the
  // entries that refer to them, and frees follow once the entries have let go of the clusters. An
  // interruption should then cost lost clusters rather than entries pointing at free ones. No
  // flush is issued here; sync does that.
  if (int rc = dirs.writeFresh()) return rc;
  if (int rc = fat.writeAllocations(io)) return rc;
  if (int rc = dirs.writeDirty()) return rc;
  if (int rc = fat.writeFrees(io)) return rc;
  return fat.writeFsInfo(io);
}

int Volume::Impl::sync(bool markClean) {
  if (readOnly) return 0;
  if (int rc = commit()) return rc;
  if (int rc = io.flush()) return rc;
  // Reached only after a successful flush, so after an error the paths still count as unsaved. The
  // new round lets nodes noted before be noted again.
  unsaved.clear();
  ++writeBackRound;
  // The clean bit may go out only when all else is on the device, hence one flush before it and
  // one after. Clearing markedDirty makes the next beginChange set the mark again.
  if (markClean && markedDirty) {
    if (int rc = fat.writeCleanBit(io, true)) return rc;
    if (int rc = io.flush()) return rc;
    markedDirty = false;
  }
  return 0;
}

int Volume::Impl::init() {
  std::vector<std::uint8_t> boot(kDeviceSectorSize);
  if (io.device().sectorCount() == 0) return -EINVAL;
  if (int rc = io.read(0, boot)) return rc;
  if (int rc = parseBootSector(boot, io.device().sectorCount() * kDeviceSectorSize, geometry)) {
    return rc;
  }
  if (geometry.bytesPerSector > kDeviceSectorSize) {
    boot.resize(geometry.bytesPerSector);
    if (int rc = io.read(0, boot)) return rc;
  }
  // The volume's size is known only from the boot sector, so the limit can be set no earlier than
  // this.
  io.setLimit(geometry.volumeBytes);
  readOnly = options.readOnly || !io.device().writable();
  if (int rc = fat.load(io, geometry)) return rc;

  Node& root = nodes[kRootIno];
  root.ino = kRootIno;
  // The root is its own parent, which makes ".." in the root resolve to the root. Its one standing
  // lookup is never given back, because forget ignores the root.
  root.parent = kRootIno;
  root.directory = true;
  root.lookups = 1;

  // The label entry in the root folder wins over the boot sector's copy, as on other systems.
  std::string raw = geometry.bootLabel;
  std::uint32_t count = 0;
  if (int rc = slotCount(root, count)) return rc;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t* e;
    if (int rc = slot(root, i, e)) return rc;
    if (e[0] == 0x00) break;
    // Long-name pieces also have the volume-label bit set, so they must be ruled out by their full
    // attribute pattern 0x0F first. 0xE5 marks a deleted entry, and 0x00 above ends the folder.
    if (e[0] != 0xE5 && (e[11] & 0x3F) != 0x0F && (e[11] & kAttrVolumeLabel)) {
      raw.assign(reinterpret_cast<const char*>(e), 11);
      while (!raw.empty() && raw.back() == ' ') raw.pop_back();
      break;
    }
  }
  // Byte by byte so that spaces inside the label survive.
  std::u16string decoded;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    ShortName one;
    one.fill(' ');
    one[0] = static_cast<std::uint8_t>(raw[i]);
    const auto c = shortNameForDisplay(one, 0);
    // shortNameForDisplay trims a lone space to nothing, so it is put back here. "MY DISK" is
    // decoded in seven calls, the third of which returns an empty string.
    decoded += c.empty() ? std::u16string(u" ") : c;
  }
  label = base::utf16ToUtf8(decoded);
  return 0;
}

// ---- public operations ----

Volume::Volume(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Volume::~Volume() {
  if (impl_) {
    std::lock_guard lock(impl_->mutex);
    // Files unlinked while still looked up give their clusters back now: nothing can reach them.
    if (!impl_->readOnly) {
      // Only the clusters are released and the nodes stay in the map, so the loop's iterators
      // remain valid. This comes before the final sync so that the frees are written with it.
      for (auto& [ino, node] : impl_->nodes) {
        if (!node.linked) impl_->releaseClusters(node);
      }
    }
    (void)impl_->sync(true);
  }
}

int Volume::open(SectorDevice& device, const VolumeOptions& options, std::unique_ptr<Volume>& out) {
  auto impl = std::make_unique<Impl>(device, options);
  // If init fails, `out` is left untouched and the Impl is destroyed without any Volume, so no
  // final sync runs on a half-loaded state.
  if (int rc = impl->init()) return rc;
  out.reset(new Volume(std::move(impl)));
  return 0;
}

std::string Volume::label() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->label;
}

int Volume::statfs(struct statvfs& out) {
  std::lock_guard lock(impl_->mutex);
  const Geometry& g = impl_->geometry;
  out = {};
  // Both block sizes are one cluster, so the block counts below are plain cluster counts.
  out.f_bsize = g.clusterBytes;
  out.f_frsize = g.clusterBytes;
  out.f_blocks = g.clusterCount;
  out.f_bfree = impl_->fat.freeCount();
  out.f_bavail = out.f_bfree;
  out.f_namemax = 255;
  if (impl_->readOnly) out.f_flag |= ST_RDONLY;
  return 0;
}

namespace {

int findChild(Volume::Impl& v, Ino parent, std::string_view name, Node*& dir, Node*& child) {
  dir = v.find(parent);
  if (!dir) return -ENOENT;
  if (!dir->directory) return -ENOTDIR;
  const auto wide = base::utf8ToUtf16Strict(name);
  // A name FAT cannot store cannot exist in the folder either, so looking it up gives -ENOENT, not
  // -EINVAL.
  if (!wide || !validLongName(*wide)) return -ENOENT;
  DirEntry e;
  bool found;
  if (int rc = v.findName(*dir, *wide, e, found)) return rc;
  if (!found) return -ENOENT;
  // The child may be a new node that nobody holds. Callers must count a lookup on it or pass it to
  // release, even when they fail afterwards.
  child = &v.nodeFor(*dir, e);
  return 0;
}

}  // namespace

int Volume::lookup(Ino parent, std::string_view name, Attr& out) {
  std::lock_guard lock(impl_->mutex);
  Impl& v = *impl_;
  Node* dir = nullptr;
  Node* target = nullptr;
  if (name == "." || name == "..") {
    dir = v.find(parent);
    if (!dir) return -ENOENT;
    if (!dir->directory) return -ENOTDIR;
    target = name == "." ? dir : v.find(dir->parent);
  } else if (int rc = findChild(v, parent, name, dir, target)) {
    return rc;
  }
  if (!target) return -ENOENT;
  // Every successful lookup, "." and ".." included, adds one that forget later takes back. Until
  // then the node and its inode number stay.
  ++target->lookups;
  v.fillAttr(*target, out);
  return 0;
}

void Volume::forget(Ino ino, std::uint64_t lookups) {
  std::lock_guard lock(impl_->mutex);
  Node* n = impl_->find(ino);
  if (!n || ino == kRootIno) return;
  // Clamped at zero, so a count larger than what is held cannot wrap around. For an unlinked file,
  // the release below may be what finally frees its clusters.
  n->lookups = lookups >= n->lookups ? 0 : n->lookups - lookups;
  impl_->release(ino);
}

int Volume::getattr(Ino ino, Attr& out) {
  std::lock_guard lock(impl_->mutex);
  Node* n = impl_->find(ino);
  if (!n) return -ENOENT;
  impl_->fillAttr(*n, out);
  return 0;
}

int Volume::readdir(Ino ino, std::uint64_t offset, const DirEmitter& emit) {
  std::lock_guard lock(impl_->mutex);
  Impl& v = *impl_;
  Node* dir = v.find(ino);
  if (!dir) return -ENOENT;
  if (!dir->directory) return -ENOTDIR;
  Attr attr;
  // Each offset passed to emit is where the next call resumes: 0 is ".", 1 is "..", and from 2 on
  // it is a slot number plus 2. A false return from emit means the caller's buffer is full and
  // ends the listing without an error.
  if (offset == 0) {
    v.fillAttr(*dir, attr);
    if (!emit(".", attr, 1)) return 0;
    offset = 1;
  }
  if (offset == 1) {
    v.fillAttr(*v.find(dir->parent), attr);
    if (!emit("..", attr, 2)) return 0;
    offset = 2;
  }
  const auto start = static_cast<std::uint32_t>(std::min<std::uint64_t>(offset - 2, UINT32_MAX));
  return v.scan(*dir, start, [&](const DirEntry& e) {
    v.fillAttrFromEntry(e.raw, attr);
    auto at = v.byLocation.find({ino, e.shortSlot});
    // Listing creates no nodes. An entry without one gets a number made of the folder's inode
    // number and the slot; slots below 131072 fit in the low 17 bits and leave the folder's part
    // alone.
    attr.ino = at != v.byLocation.end() ? at->second : kPlaceholderBit | (ino << 17) | e.shortSlot;
    // An entry with its short slot at 5 reports 8. Resuming at 8 starts the scan at slot 6, right
    // behind it.
    return emit(base::utf16ToUtf8(e.name), attr, std::uint64_t{e.shortSlot} + 3);
  });
}

namespace {

// A name a file is to get, as UTF-16: -ENAMETOOLONG past 255 units, -EINVAL for one FAT cannot
// hold (or that is not UTF-8).
int newNameOf(std::string_view name, std::u16string& wide) {
  const auto decoded = base::utf8ToUtf16Strict(name);
  if (!decoded) return -EINVAL;
  // Must come before validLongName, which also refuses long names but would turn this case into
  // -EINVAL.
  if (decoded->size() > kMaxLongNameUnits) return -ENAMETOOLONG;
  if (!validLongName(*decoded)) return -EINVAL;
  wide = *decoded;
  return 0;
}

// Everything a new name needs checked before anything changes: -EEXIST, -EINVAL, -ENOTDIR.
int prepareNew(Volume::Impl& v, Ino parent, std::string_view name, Node*& dir, std::u16string& wide) {
  // Comes first, so a read-only volume answers -EROFS whatever the name or parent.
  if (int rc = v.beginChange()) return rc;
  dir = v.find(parent);
  if (!dir) return -ENOENT;
  if (!dir->directory) return -ENOTDIR;
  // A removed folder can still be looked up, but rmdir has given its clusters back, so nothing may
  // be added to it.
  if (!dir->linked) return -ENOENT;
  if (int rc = newNameOf(name, wide)) return rc;
  DirEntry e;
  bool found;
  if (int rc = v.findName(*dir, wide, e, found)) return rc;
  return found ? -EEXIST : 0;
}

RawEntry newEntry(std::uint8_t attributes) {
  // Name, first cluster and size stay zero. For a file that already describes an empty one; mkdir
  // fills in the cluster, and addEntry receives the name separately.
  RawEntry e{};
  const timespec t = now();
  const DosTime d = toDosTime(t);
  e[11] = attributes;
  e[13] = d.hundredths;
  base::storeLe<std::uint16_t>(e.data() + 14, d.time);
  base::storeLe<std::uint16_t>(e.data() + 16, d.date);
  base::storeLe<std::uint16_t>(e.data() + 18, d.date);
  base::storeLe<std::uint16_t>(e.data() + 22, d.time);
  base::storeLe<std::uint16_t>(e.data() + 24, d.date);
  return e;
}

Node& adopt(Volume::Impl& v, Node& dir, std::u16string_view name, std::uint32_t firstSlot, std::uint32_t shortSlot) {
  std::uint8_t* raw = nullptr;
  (void)v.slot(dir, shortSlot, raw);  // just written: it is in the cache
  DirEntry e;
  e.firstSlot = firstSlot;
  e.shortSlot = shortSlot;
  e.raw = raw;
  e.name = name;
  Node& n = v.nodeFor(dir, e);
  v.noteChange(n);
  // The reply to create or mkdir counts as a lookup, just as if the new name had been looked up.
  ++n.lookups;
  return n;
}

}  // namespace

int Volume::create(Ino parent, std::string_view name, mode_t mode, Attr& out) {
  std::lock_guard lock(impl_->mutex);
  Impl& v = *impl_;
  Node* dir;
  std::u16string wide;
  if (int rc = prepareNew(v, parent, name, dir, wide)) return rc;
  // FAT has a single read-only flag, so any write bit in the mode keeps the file writable: 0644
  // gives only the archive bit, 0444 adds read-only. No cluster is allocated until there is data.
  const std::uint8_t attributes = kAttrArchive | ((mode & 0222) ? 0 : kAttrReadOnly);
  std::uint32_t firstSlot, shortSlot;
  if (int rc = v.addEntry(*dir, wide, newEntry(attributes), firstSlot, shortSlot)) return rc;
  v.touchDir(*dir);
  v.fillAttr(adopt(v, *dir, wide, firstSlot, shortSlot), out);
  return 0;
}

int Volume::mkdir(Ino parent, std::string_view name, mode_t, Attr& out) {
  std::lock_guard lock(impl_->mutex);
  Impl& v = *impl_;
  Node* dir;
  std::u16string wide;
  if (int rc = prepareNew(v, parent, name, dir, wide)) return rc;
  // A parent whose chain cannot be loaded fails here, before a cluster has been taken that would
  // need giving back.
  if (int rc = v.loadChain(*dir)) return rc;
  std::vector<std::uint32_t> got;
  if (int rc = v.allocate(1, 0, got)) return rc;
  const std::uint32_t cluster = got[0];
  // The new folder is a chain of one cluster, so its FAT entry is the end mark right away.
  v.fat.set(cluster, v.fat.endMark());
  RawEntry entry = newEntry(kAttrDirectory);
  base::storeLe<std::uint16_t>(entry.data() + 26, static_cast<std::uint16_t>(cluster));
  if (v.geometry.fatType == 32)
    base::storeLe<std::uint16_t>(entry.data() + 20, static_cast<std::uint16_t>(cluster >> 16));

  // "." names the folder itself, ".." its parent (0 for the root, on every FAT type).
  std::uint8_t* block = v.dirs.fresh(cluster);
  const std::uint32_t parentCluster = dir->ino == kRootIno ? 0 : v.firstCluster(*dir);
  for (int i = 0; i < 2; ++i) {
    std::uint8_t* dot = block + i * 32;
    // Both dot entries start as copies of the folder's own entry, sharing its times, attribute and
    // cluster. Only the name is overwritten, and for ".." the cluster as well.
    std::memcpy(dot, entry.data(), 32);
    std::memset(dot, ' ', 11);
    dot[0] = '.';
    if (i == 1) {
      dot[1] = '.';
      base::storeLe<std::uint16_t>(dot + 26, static_cast<std::uint16_t>(parentCluster));
      base::storeLe<std::uint16_t>(dot + 20,
                                   v.geometry.fatType == 32 ? static_cast<std::uint16_t>(parentCluster >> 16) : 0);
    }
  }
  std::uint32_t firstSlot, shortSlot;
  if (int rc = v.addEntry(*dir, wide, entry, firstSlot, shortSlot)) {
    // No entry names the cluster yet, so dropping its cached block and releasing it undoes the
    // whole attempt.
    v.dirs.drop(cluster);
    v.fat.release(cluster);
    return rc;
  }
  v.touchDir(*dir);
  v.fillAttr(adopt(v, *dir, wide, firstSlot, shortSlot), out);
  return 0;
}

namespace {

// Takes the name away; the clusters go when no lookup holds the file any more.
int unlinkNode(Volume::Impl& v, Node& dir, Node& child) {
  v.noteChange(child);
  if (int rc = v.removeSlots(dir, child.firstSlot, child.shortSlot)) return rc;
  // The slot can be reused at once. If the key stayed, a new file there would be given this node.
  // With linked cleared, the node lives on for those who still hold it, and its data goes on
  // release.
  v.byLocation.erase({dir.ino, child.shortSlot});
  child.linked = false;
  v.touchDir(dir);
  return 0;
}

}  // namespace

int Volume::unlink(Ino parent, std::string_view name) {
  std::lock_guard lock(impl_->mutex);
  Impl& v = *impl_;
  if (int rc = v.beginChange()) return rc;
  Node *dir, *child;
  if (int rc = findChild(v, parent, name, dir, child)) return rc;
  // Copied because release may destroy the node. It runs on failure as well, since findChild may
  // have made a node nobody holds.
  const Ino ino = child->ino;
  int rc = child->directory ? -EISDIR : unlinkNode(v, *dir, *child);
  v.release(ino);
  return rc;
}

int Volume::rmdir(Ino parent, std::string_view name) {
  std::lock_guard lock(impl_->mutex);
  Impl& v = *impl_;
  if (int rc = v.beginChange()) return rc;
  Node *dir, *child;
  if (int rc = findChild(v, parent, name, dir, child)) return rc;
  const Ino ino = child->ino;
  int rc = 0;
  bool empty = false;
  if (!child->directory) {
    rc = -ENOTDIR;
  } else if ((rc = v.isEmptyDir(*child, empty)) == 0) {
    rc = empty ? unlinkNode(v, *dir, *child) : -ENOTEMPTY;
    // A removed folder holds nothing anyone could read: its clusters go at once.
    if (rc == 0) v.releaseClusters(*child);
  }
  v.release(ino);
  return rc;
}

int Volume::rename(Ino parent, std::string_view name, Ino newParent, std::string_view newName, unsigned flags) {
  std::lock_guard lock(impl_->mutex);
  Impl& v = *impl_;
  // Of the Linux rename flags only RENAME_NOREPLACE is supported; others, such as exchanging two
  // names, are refused before anything is touched.
  if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return -EINVAL;
  if (int rc = v.beginChange()) return rc;
  Node *dir, *source;
  if (int rc = findChild(v, parent, name, dir, source)) return rc;
  const Ino sourceIno = source->ino;
  // The extra lookup keeps release from dropping a node while the pointers below are in use. The
  // destructor gives it back on every return path, and for a replaced file that nobody else holds
  // this is also where its clusters are freed.
  struct Holder {  // keeps the nodes this rename resolved alive until it is done
    Volume::Impl& v;
    std::vector<Ino> held;
    ~Holder() {
      for (Ino ino : held) {
        if (Node* n = v.find(ino)) --n->lookups;
        v.release(ino);
      }
    }
    void hold(Node& n) {
      ++n.lookups;
      held.push_back(n.ino);
    }
  } holder{v, {}};
  holder.hold(*source);

  Node* target = v.find(newParent);
  if (!target) return -ENOENT;
  if (!target->directory) return -ENOTDIR;
  std::u16string wide;
  if (int rc = newNameOf(newName, wide)) return rc;
  if (source->directory) {
    // A folder moved below itself would be cut off from the root. Moving /a to /a/b/c climbs from
    // the new parent b to a, meets the source and fails. Reaching the root first means the move is
    // possible.
    for (Node* up = target;; up = v.find(up->parent)) {
      if (!up) return -ENOENT;
      if (up->ino == sourceIno) return -EINVAL;
      if (up->ino == kRootIno) break;
    }
  }
  DirEntry existing;
  bool found;
  if (int rc = v.findName(*target, wide, existing, found)) return rc;
  Node* replaced = nullptr;
  if (found) {
    replaced = &v.nodeFor(*target, existing);
    holder.hold(*replaced);
    if (replaced->ino == sourceIno) {
      if (existing.name == wide) return 0;
      replaced = nullptr;  // the same file under another spelling: only its name changes
    } else {
      if (flags & RENAME_NOREPLACE) return -EEXIST;
      if (source->directory && !replaced->directory) return -ENOTDIR;
      if (!source->directory && replaced->directory) return -EISDIR;
      if (replaced->directory) {
        bool empty;
        if (int rc = v.isEmptyDir(*replaced, empty)) return rc;
        if (!empty) return -ENOTEMPTY;
      }
    }
  }

  // True when the match in the target folder is the source itself, as for "readme.txt" renamed to
  // "README.TXT".
  const bool respell = found && !replaced;
  if (replaced) {
    if (int rc = unlinkNode(v, *target, *replaced)) return rc;
  }
  if (respell) {
    // The old short name may be the one the new spelling wants: free it first.
    if (int rc = v.removeSlots(*dir, source->firstSlot, source->shortSlot)) return rc;
  }
  std::uint32_t firstSlot, shortSlot;
  // Passing the source's entry carries its cluster, size, times and attributes over to the new
  // name.
  if (int rc = v.addEntry(*target, wide, source->entry, firstSlot, shortSlot)) return rc;
  if (!respell) {
    // The new name reaches the device before the old one goes, so a crash in between leaves the
    // file under both names rather than under none.
    if (int rc = v.commit()) return rc;
    if (int rc = v.removeSlots(*dir, source->firstSlot, source->shortSlot)) return rc;
  }
  std::uint8_t* raw;
  if (int rc = v.slot(*target, shortSlot, raw)) return rc;
  // addEntry stored a new short name in the folder, so the node's copy is refreshed from there.
  // Otherwise the next storeEntry would bring the old one back.
  std::memcpy(source->entry.data(), raw, 32);
  // Erase before insert: a respelled file may land in the very slot it just left, and the other
  // order would then delete the new key. The inode number stays the same across the rename.
  v.byLocation.erase({dir->ino, source->shortSlot});
  v.byLocation[{target->ino, shortSlot}] = sourceIno;
  source->firstSlot = firstSlot;
  source->shortSlot = shortSlot;
  source->notedIn = 0;
  v.noteChange(*source);  // the old path, then the new one
  source->name = wide;
  if (source->parent != target->ino) {
    // The child counts keep parent nodes alive, so the count must move along with the file.
    --dir->children;
    ++target->children;
    source->parent = target->ino;
    if (source->directory) {
      if (int rc = v.loadChain(*source)) return rc;
      std::uint8_t* dotdot;
      if (int rc = v.slot(*source, 1, dotdot)) return rc;
      // Slot 0 holds "." and slot 1 "..". The name is checked first, so a folder lacking the usual
      // pair does not have some other entry overwritten.
      if (dotdot[0] == '.' && dotdot[1] == '.') {
        const std::uint32_t c = target->ino == kRootIno ? 0 : v.firstCluster(*target);
        base::storeLe<std::uint16_t>(dotdot + 26, static_cast<std::uint16_t>(c));
        if (v.geometry.fatType == 32) base::storeLe<std::uint16_t>(dotdot + 20, static_cast<std::uint16_t>(c >> 16));
        v.markSlot(*source, 1);
      }
    }
  }
  // Reset again because the call above has just marked this round as noted. By now name and parent
  // are new, so this records the new path.
  source->notedIn = 0;
  v.noteChange(*source);
  v.touchDir(*dir);
  if (target != dir) v.touchDir(*target);
  return 0;
}

int Volume::read(Ino ino, std::uint64_t offset, std::span<std::byte> out, std::size_t& got) {
  std::lock_guard lock(impl_->mutex);
  got = 0;
  Node* n = impl_->find(ino);
  if (!n) return -ENOENT;
  if (n->directory) return -EISDIR;
  return impl_->readData(*n, offset, out, got);
}

int Volume::write(Ino ino, std::uint64_t offset, std::span<const std::byte> in, std::size_t& written) {
  std::lock_guard lock(impl_->mutex);
  written = 0;
  Node* n = impl_->find(ino);
  if (!n) return -ENOENT;
  if (n->directory) return -EISDIR;
  if (int rc = impl_->beginChange()) return rc;
  // Tested after beginChange, so even an empty write reports -EROFS on a read-only volume.
  if (in.empty()) return 0;
  return impl_->writeData(*n, offset, in, written);
}

int Volume::write(Ino ino, std::uint64_t offset, std::span<const std::byte> in) {
  std::size_t done = 0;
  // The body runs at least once, so an empty write still goes through the checks. The lock is
  // taken afresh for each piece, which means other operations can come in between and this
  // overload must not be called with the lock held.
  do {
    std::size_t written = 0;
    if (int rc = write(ino, offset + done, in.subspan(done), written)) return rc;
    done += written;
  } while (done < in.size());
  return 0;
}

int Volume::truncate(Ino ino, std::uint64_t size) {
  std::lock_guard lock(impl_->mutex);
  Node* n = impl_->find(ino);
  if (!n) return -ENOENT;
  if (n->directory) return -EISDIR;
  if (int rc = impl_->beginChange()) return rc;
  return impl_->resize(*n, size);
}

int Volume::extend(Ino ino, std::uint64_t size) {
  std::lock_guard lock(impl_->mutex);
  Node* n = impl_->find(ino);
  if (!n) return -ENOENT;
  if (n->directory) return -EISDIR;
  if (size > kMaxFileSize) return -EFBIG;
  if (int rc = impl_->beginChange()) return rc;
  // Never shrinks the file. Comparing and growing happen under one lock, so a larger size set by
  // another thread meanwhile is not cut back.
  if (size <= Impl::fileSize(*n)) return 0;
  return impl_->resize(*n, size);
}

int Volume::setTimes(Ino ino, const timespec* modified, const timespec* accessed) {
  std::lock_guard lock(impl_->mutex);
  Node* n = impl_->find(ino);
  if (!n) return -ENOENT;
  if (int rc = impl_->beginChange()) return rc;
  if (ino == kRootIno) return 0;  // the root folder has no entry to keep times in
  // A null pointer leaves that time as it is. The node's copy changes first and storeEntry then
  // writes it to the folder; for an unlinked file only the copy changes.
  if (modified) setModified(n->entry.data(), *modified);
  if (accessed) base::storeLe<std::uint16_t>(n->entry.data() + 18, toDosTime(*accessed).date);
  impl_->storeEntry(*n);
  return 0;
}

int Volume::setAttributes(Ino ino, std::uint8_t attributes) {
  std::lock_guard lock(impl_->mutex);
  Node* n = impl_->find(ino);
  if (!n) return -ENOENT;
  if (ino == kRootIno) return -EINVAL;
  constexpr std::uint8_t kSettable = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;
  const std::uint8_t kind = n->directory ? kAttrDirectory : 0;
  // With the settable bits masked off, just the directory bit may remain, and it must match what
  // the node is. A folder accepts kAttrDirectory | kAttrHidden but not kAttrHidden alone; a file
  // is the reverse. This way a file can never be turned into a folder.
  if ((attributes & ~kSettable) != kind) return -EINVAL;
  if (int rc = impl_->beginChange()) return rc;
  n->entry[11] = attributes;
  impl_->storeEntry(*n);
  return 0;
}

int Volume::fsync(Ino ino, bool) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->find(ino)) return -ENOENT;
  // Writes back the whole volume, not just this file, because the FAT and folder blocks are
  // shared. The volume stays marked as in use; syncAll and the destructor ask for the clean mark.
  return impl_->sync(false);
}

std::vector<std::string> Volume::unsavedPaths() {
  std::lock_guard lock(impl_->mutex);
  return {impl_->unsaved.begin(), impl_->unsaved.end()};
}

int Volume::syncAll() {
  std::lock_guard lock(impl_->mutex);
  return impl_->sync(true);
}

}  // namespace quor::fat
