/*
 * Lays out an ISO 9660 image for a tree of entries, writes its structures and finds the volume
 * marker in a finished image. The caller builds the tree with addChild, then allocate fixes the
 * order, directory sizes and sector numbers that all later steps read. build turns these into the
 * descriptor, two path tables and the directories, and leaves the file contents to the caller. The
 * marker depends on a file's assigned offset, so it can be made only after allocate, yet must be
 * set before build. Changes to the tree after allocate need another allocate.
 */
#include "quor/imaging/iso_builder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <unistd.h>

#include "quor/client/quor_error.h"
#include "quor/imaging/file_writer.h"
#include "quor/platform/win_error.h"
#include "base/byte_order.h"

namespace quor::imaging {
namespace {

// 33 fixed bytes and an identifier of one byte.
constexpr std::uint32_t kDotRecordLength = 34;
constexpr std::uint64_t kMaxFileSize = 0xFFFFFFFEull;
constexpr std::size_t kApplicationUseSize = 512;
constexpr std::size_t kVolumeIdSize = 32;
constexpr char kMarkerPrefix[] = "QuorvaneISO";

// 2048 bytes take one sector, 2049 take two and 0 take none.
std::uint32_t roundUpToSectors(std::uint64_t bytes) {
  return static_cast<std::uint32_t>((bytes + kIsoSectorSize - 1) / kIsoSectorSize);
}

// ISO 9660 stores such numbers twice, little-endian first and then big-endian, so the field takes
// twice the width of the value.
void putBoth16(std::uint8_t* p, std::uint16_t v) {
  base::storeLe<std::uint16_t>(p, v);
  base::storeBe<std::uint16_t>(p + 2, v);
}

void putBoth32(std::uint8_t* p, std::uint32_t v) {
  base::storeLe<std::uint32_t>(p, v);
  base::storeBe<std::uint32_t>(p + 4, v);
}

// "YYYYMMDDHHMMSS00" and the offset byte 0; sixteen "0" when no time is given.
void putDigits(std::uint8_t* p, int value, int width) {
  // Fills from the right, so short values get leading zeros: 7 in width 2 becomes "07".
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>('0' + value % 10);
    value /= 10;
  }
}

// "YYYYMMDDHHMMSS00" and the offset byte 0; sixteen "0" when no time is given.
void putDescriptorTime(std::uint8_t* p, const std::tm* time) {
  std::memset(p, '0', 16);
  p[16] = 0;
  if (time) {
    putDigits(p, std::clamp(time->tm_year + 1900, 0, 9999), 4);
    putDigits(p + 4, std::clamp(time->tm_mon + 1, 1, 12), 2);
    putDigits(p + 6, std::clamp(time->tm_mday, 1, 31), 2);
    putDigits(p + 8, std::clamp(time->tm_hour, 0, 23), 2);
    putDigits(p + 10, std::clamp(time->tm_min, 0, 59), 2);
    putDigits(p + 12, std::clamp(time->tm_sec, 0, 59), 2);
  }
}

void putRecordTime(std::uint8_t* p, const std::tm& time) {
  // A year of 0 is what an entry has when setTime was never called; seven zero bytes then stand
  // for no time. Other years need no conversion, since tm_year and the record both count from
  // 1900.
  if (time.tm_year == 0) {
    std::memset(p, 0, 7);
    return;
  }
  p[0] = static_cast<std::uint8_t>(time.tm_year);
  p[1] = static_cast<std::uint8_t>(time.tm_mon + 1);
  p[2] = static_cast<std::uint8_t>(time.tm_mday);
  p[3] = static_cast<std::uint8_t>(time.tm_hour);
  p[4] = static_cast<std::uint8_t>(time.tm_min);
  p[5] = static_cast<std::uint8_t>(time.tm_sec);
  p[6] = 0;
}

// Data length as recorded: a file's size, a directory's whole sectors.
std::uint32_t recordedLength(const IsoEntry& entry) {
  return entry.kind() == IsoEntry::Directory ? entry.sectors() * kIsoSectorSize : entry.size();
}

// Appends one directory record; ident is the identifier bytes (0 for ".", 1 for "..").
void appendRecord(std::vector<std::uint8_t>& out, const IsoEntry& entry, const std::string& ident) {
  // Records have an even length. Adding 1 and clearing the lowest bit rounds 33 plus the
  // identifier up: 12 characters give 45 and so 46, 13 characters give 46 and stay there. The
  // result must equal recordLength(), from which the positions are computed.
  const std::size_t length = ident.size() == 1 && (ident[0] == 0 || ident[0] == 1)
                                 ? kDotRecordLength
                                 : (33 + ident.size() + 1) & ~std::size_t{1};
  const std::size_t at = out.size();
  // The new bytes are zero, which covers the padding byte and the fields not set below.
  out.resize(at + length, 0);
  std::uint8_t* r = out.data() + at;
  r[0] = static_cast<std::uint8_t>(length);
  r[1] = 0;
  putBoth32(r + 2, entry.extent());
  putBoth32(r + 10, recordedLength(entry));
  putRecordTime(r + 18, entry.time());
  r[25] = entry.kind() == IsoEntry::Directory ? 2 : 0;
  putBoth16(r + 28, 1);
  r[32] = static_cast<std::uint8_t>(ident.size());
  std::memcpy(r + 33, ident.data(), ident.size());
}

const std::string kDot(1, '\0');
const std::string kDotDot(1, '\1');

// The first two children of a directory are itself and its parent. Their records carry the
// one-byte identifiers for "." and ".." and not the names of the entries they point to.
const std::string& identOf(const IsoEntry& directory, std::size_t index) {
  if (index == 0) return kDot;
  if (index == 1) return kDotDot;
  return directory.children()[index]->name();
}

std::uint32_t recordLengthAt(const IsoEntry& directory, std::size_t index) {
  return index < 2 ? kDotRecordLength : directory.children()[index]->recordLength();
}

// Byte position of each record; a record that would cross a sector boundary starts the next
// sector, as ISO 9660 readers expect.
std::vector<std::uint32_t> recordPositions(const IsoEntry& directory, std::uint32_t* total) {
  std::vector<std::uint32_t> positions;
  std::uint32_t at = 0;
  for (std::size_t i = 0; i < directory.children().size(); ++i) {
    const std::uint32_t length = recordLengthAt(directory, i);
    // A 46-byte record due at 2010 would end at 2056, past the sector, so it moves to 2048. The
    // gap counts towards the total and thus towards the directory's size.
    if (at % kIsoSectorSize + length > kIsoSectorSize) {
      at = roundUpToSectors(at) * kIsoSectorSize;
    }
    positions.push_back(at);
    at += length;
  }
  *total = at;
  return positions;
}

// Owns a read-only descriptor and closes it at the end of its scope. A failed open does not throw,
// so callers ask ok() first.
class ReadFd {
 public:
  explicit ReadFd(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ReadFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadFd(const ReadFd&) = delete;
  ReadFd& operator=(const ReadFd&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Reads up to size bytes at offset; returns the count read.
  std::size_t readAt(std::uint64_t offset, void* data, std::size_t size) const {
    std::size_t done = 0;
    auto* p = static_cast<std::uint8_t*>(data);
    while (done < size) {
      ssize_t n = ::pread(fd_, p + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      // End of file and a read error both end the loop; the caller sees them as a count below the
      // requested size.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

 private:
  int fd_;
};

// Type 1 marks the primary descriptor, followed by the standard's identifier and version 1.
bool isIsoSignature(const std::uint8_t* p) { return p[0] == 1 && std::memcmp(p + 1, "CD001", 5) == 0 && p[6] == 1; }

}  // namespace

std::string toDCharacters(const std::string& text) {
  std::string out = text;
  // Works byte by byte, so the length stays the same and a character of several bytes becomes as
  // many "_".
  for (char& ch : out) {
    if ((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || ch == '_') continue;
    ch = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : '_';
  }
  return out;
}

// The last dot separates the extension, and a name without one still gets a dot: "data" becomes
// "DATA.;1". The base is cut to 28 so that the dot always fits within 29. Long bases cost the
// extension first: 26 characters and ".txt" keep only ".TX", and 28 leave the dot alone.
std::string isoFileIdentifier(const std::u16string& name) {
  const auto dot = name.rfind(u'.');
  const std::u16string base = dot == std::u16string::npos ? name : name.substr(0, dot);
  const std::u16string ext = dot == std::u16string::npos ? std::u16string() : name.substr(dot + 1);
  std::string id = toDCharacters(client::toNarrow(base)).substr(0, 28);
  id += ".";
  id += toDCharacters(client::toNarrow(ext));
  id.resize(std::min<std::size_t>(id.size(), 29));
  return id + ";1";
}

IsoEntry::IsoEntry(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}

std::unique_ptr<IsoEntry> IsoEntry::file(const std::u16string& name, std::uint64_t size) {
  if (size > kMaxFileSize) {
    throw client::QuorError(u"Files longer than 4G are not supported");
  }
  std::unique_ptr<IsoEntry> entry(new IsoEntry(File, isoFileIdentifier(name)));
  entry->size_ = static_cast<std::uint32_t>(size);
  // An entry is its own parent until addChild places it somewhere.
  entry->parent_ = entry.get();
  return entry;
}

std::unique_ptr<IsoEntry> IsoEntry::rootDirectory() {
  std::unique_ptr<IsoEntry> entry(new IsoEntry(Directory, std::string()));
  entry->parent_ = entry.get();
  // Slots 0 and 1 are reserved for "." and "..", and the loops over real contents start at 2. In
  // the root both lead to the root itself, as the standard wants.
  entry->children_ = {entry.get(), entry.get()};
  entry->size_ = 2 * kDotRecordLength;
  return entry;
}

std::unique_ptr<IsoEntry> IsoEntry::directory(const std::u16string& name) {
  auto entry = rootDirectory();
  // Starts as a root of its own; addChild later points the ".." slot at the real parent.
  entry->name_ = toDCharacters(client::toNarrow(name)).substr(0, 31);
  return entry;
}

void IsoEntry::addChild(IsoEntry* entry) {
  entry->parent_ = this;
  if (entry->kind_ == Directory) {
    entry->children_[1] = this;
  }
  children_.push_back(entry);
  // A running sum without the gaps at sector ends; allocate replaces it with the exact size.
  size_ += entry->recordLength();
}

std::uint32_t IsoEntry::sectors() const noexcept { return roundUpToSectors(size_); }

std::uint32_t IsoEntry::recordLength() const noexcept {
  return static_cast<std::uint32_t>((33 + name_.size() + 1) & ~std::size_t{1});
}

void FSBuilder::setVolumeId(const std::u16string& text) {
  volumeId_ = toDCharacters(client::toNarrow(text)).substr(0, kVolumeIdSize);
}

void FSBuilder::setApplicationUse(const void* bytes, std::size_t count) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  // The descriptor has 512 bytes for this field, so anything longer is cut here and
  // primaryDescriptor can copy without a check.
  applicationUse_.assign(p, p + std::min(count, kApplicationUseSize));
}

void FSBuilder::allocate() {
  // Sort every directory's contents, then list the directories breadth-first.
  directories_.clear();
  std::deque<IsoEntry*> queue{&root_};
  while (!queue.empty()) {
    IsoEntry* dir = queue.front();
    queue.pop_front();
    directories_.push_back(dir);
    // Sorting starts behind "." and "..", which must stay first. It has to happen before the
    // subdirectories are queued, because the queue order becomes the order and numbering of the
    // path table.
    std::sort(dir->children_.begin() + 2, dir->children_.end(),
              [](const IsoEntry* a, const IsoEntry* b) { return a->name_ < b->name_; });
    for (std::size_t i = 2; i < dir->children_.size(); ++i) {
      if (dir->children_[i]->kind_ == IsoEntry::Directory) {
        queue.push_back(dir->children_[i]);
      }
    }
  }

  std::uint64_t pathBytes = 0;
  for (const IsoEntry* dir : directories_) {
    const std::size_t nameLength = dir == &root_ ? 1 : dir->name_.size();
    // Must match the record lengths in pathTable: 8 fixed bytes, the name and a padding byte after
    // an odd name. The root's one-byte name gives 10 bytes, a directory "DOCS" gives 12.
    pathBytes += 8 + nameLength + (nameLength % 2);
  }
  const std::uint32_t p = roundUpToSectors(pathBytes);
  layout_.pathTableBytes = static_cast<std::uint32_t>(pathBytes);
  layout_.lPathTableSector = 18;
  layout_.mPathTableSector = 18 + p;

  // The directories follow the two path tables. With tables of one sector each the root lands in
  // sector 20.
  std::uint64_t next = 18 + 2ull * p;
  for (std::size_t i = 0; i < directories_.size(); ++i) {
    IsoEntry* dir = directories_[i];
    // Sets the exact size, gaps included, which sectors() needs a few lines below.
    recordPositions(*dir, &dir->size_);
    dir->extent_ = static_cast<std::uint32_t>(next);
    dir->number_ = static_cast<std::uint32_t>(i + 1);
    next += dir->sectors();
  }
  // Files come after all directories, in a pass of their own. An empty file takes no sectors, so
  // the next file gets the same extent.
  for (IsoEntry* dir : directories_) {
    for (std::size_t i = 2; i < dir->children_.size(); ++i) {
      IsoEntry* entry = dir->children_[i];
      if (entry->kind_ == IsoEntry::File) {
        entry->extent_ = static_cast<std::uint32_t>(next);
        next += entry->sectors();
      }
    }
  }
  // Sector numbers are recorded in 32 bits; next is kept in 64 bits so that an overflow shows
  // here.
  if (next > 0xFFFFFFFFull) {
    throw client::QuorError(u"The image is too large for ISO 9660");
  }
  totalSectors_ = static_cast<std::uint32_t>(next);
  allocated_ = true;
}

std::vector<std::uint8_t> FSBuilder::primaryDescriptor(const std::tm& buildTime) const {
  std::vector<std::uint8_t> d(kIsoSectorSize, 0);
  std::uint8_t* p = d.data();
  p[0] = 1;
  std::memcpy(p + 1, "CD001", 5);
  p[6] = 1;
  std::memset(p + 8, ' ', 32);
  std::memset(p + 40, ' ', 32);
  // volumeId_ holds at most 32 characters, so it fits the field, and the spaces set before pad the
  // rest.
  std::memcpy(p + 40, volumeId_.data(), volumeId_.size());
  putBoth32(p + 80, totalSectors_);
  putBoth16(p + 120, 1);
  putBoth16(p + 124, 1);
  putBoth16(p + 128, kIsoSectorSize);
  putBoth32(p + 132, layout_.pathTableBytes);
  base::storeLe<std::uint32_t>(p + 140, layout_.lPathTableSector);
  base::storeBe<std::uint32_t>(p + 148, layout_.mPathTableSector);
  std::vector<std::uint8_t> rootRecord;
  // The record for "." is 34 bytes long and fills the space from 156 up to 190 exactly.
  appendRecord(rootRecord, root_, kDot);
  std::memcpy(p + 156, rootRecord.data(), rootRecord.size());
  // Unused text fields hold spaces. The 623 bytes reach up to 813, where four times of 17 bytes
  // each begin.
  std::memset(p + 190, ' ', 512 + 111);
  putDescriptorTime(p + 813, &buildTime);
  putDescriptorTime(p + 830, &buildTime);
  putDescriptorTime(p + 847, nullptr);
  putDescriptorTime(p + 864, nullptr);
  p[881] = 1;
  if (!applicationUse_.empty()) {
    std::memcpy(p + 883, applicationUse_.data(), applicationUse_.size());
  }
  return d;
}

std::vector<std::uint8_t> FSBuilder::pathTable(bool bigEndian) const {
  std::vector<std::uint8_t> t;
  for (const IsoEntry* dir : directories_) {
    const bool isRoot = dir == &root_;
    // The root has no name of its own; the table gives it a single zero byte.
    const std::string name = isRoot ? kDot : dir->name_;
    const std::size_t at = t.size();
    t.resize(at + 8 + name.size() + name.size() % 2, 0);
    std::uint8_t* r = t.data() + at;
    r[0] = static_cast<std::uint8_t>(name.size());
    // Parents are named by their position in the table, counted from 1, and the root is its own
    // parent. The breadth-first order puts a parent before its children.
    const auto parent = static_cast<std::uint16_t>(isRoot ? 1 : dir->parent_->number_);
    if (bigEndian) {
      base::storeBe<std::uint32_t>(r + 2, dir->extent_);
      base::storeBe<std::uint16_t>(r + 6, parent);
    } else {
      base::storeLe<std::uint32_t>(r + 2, dir->extent_);
      base::storeLe<std::uint16_t>(r + 6, parent);
    }
    std::memcpy(r + 8, name.data(), name.size());
  }
  return t;
}

std::vector<std::uint8_t> FSBuilder::directoryRecords(const IsoEntry& directory) const {
  std::uint32_t total = 0;
  const auto positions = recordPositions(directory, &total);
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < directory.children().size(); ++i) {
    // Fills the gap up to the next record with zeros. Where a record moved to a new sector, the
    // zero length byte tells readers to go on there.
    out.resize(positions[i], 0);
    appendRecord(out, *directory.children()[i], identOf(directory, i));
  }
  return out;
}

void FSBuilder::build(const std::string& imagePath) const {
  if (!allocated_) {
    throw client::QuorError(u"FSBuilder::allocate() should be called before build");
  }
  FileWriter file(imagePath);
  // The file must already have its full size, since the structures end before the file contents
  // and build does not extend it.
  if (file.size() < imageSize()) {
    throw client::QuorError(u"File is not large enough");
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);

  // Takes the block by value because it pads it with zeros to whole sectors before writing.
  auto writeBlock = [&file](std::uint64_t sector, std::vector<std::uint8_t> block) {
    block.resize(std::size_t{roundUpToSectors(block.size())} * kIsoSectorSize, 0);
    file.writeAt(sector * kIsoSectorSize, block.data(), block.size());
  };
  // The first 16 sectors are the system area, which is cleared.
  writeBlock(0, std::vector<std::uint8_t>(16 * kIsoSectorSize, 0));
  writeBlock(layout_.descriptorSector, primaryDescriptor(local));
  std::vector<std::uint8_t> terminator(kIsoSectorSize, 0);
  terminator[0] = 255;
  std::memcpy(terminator.data() + 1, "CD001", 5);
  terminator[6] = 1;
  writeBlock(layout_.terminatorSector, std::move(terminator));
  writeBlock(layout_.lPathTableSector, pathTable(false));
  writeBlock(layout_.mPathTableSector, pathTable(true));
  for (const IsoEntry* dir : directories_) {
    writeBlock(dir->extent_, directoryRecords(*dir));
  }
}

std::string makeIsoMarker(std::uint64_t offset, std::uint64_t size) {
  // An offset of 51200 and a size of 1048576 give "QuorvaneISO 51200 1048576". Even two 20-digit
  // numbers stay far below the 512 bytes of the field.
  std::string text = std::string(kMarkerPrefix) + " " + std::to_string(offset) + " " + std::to_string(size);
  text.push_back('\0');
  return text;
}

// Stays within the given size and needs no closing zero byte, since a number ends at the first
// byte that is not a digit or at the end of the data.
std::optional<IsoMarker> parseIsoMarker(const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  const char* end = p + size;
  const std::size_t prefix = sizeof kMarkerPrefix - 1;
  if (size < prefix || std::memcmp(p, kMarkerPrefix, prefix) != 0) {
    return std::nullopt;
  }
  p += prefix;
  auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  auto number = [&](std::uint64_t& value) {
    while (p < end && isSpace(*p)) ++p;
    if (p == end || *p < '0' || *p > '9') return false;
    value = 0;
    while (p < end && *p >= '0' && *p <= '9') {
      const auto digit = static_cast<std::uint64_t>(*p - '0');
      // Tests before multiplying, so the value cannot wrap. 18446744073709551615 still passes;
      // with a last digit of 6 the number is refused.
      if (value > (UINT64_MAX - digit) / 10) return false;
      value = value * 10 + digit;
      ++p;
    }
    return true;
  };
  IsoMarker marker{};
  if (!number(marker.offset) || !number(marker.size)) {
    return std::nullopt;
  }
  return marker;
}

bool isIsoImage(const std::string& path) {
  ReadFd file(path);
  std::uint8_t signature[7];
  // A file too short for all seven bytes is no image, and neither is one that cannot be opened.
  return file.ok() && file.readAt(16 * kIsoSectorSize, signature, sizeof signature) == 7 && isIsoSignature(signature);
}

std::optional<IsoMarker> readIsoMarker(const std::string& path) {
  if (!isIsoImage(path)) {
    return std::nullopt;
  }
  ReadFd file(path);
  std::uint8_t field[kApplicationUseSize];
  // The image may end inside the field, so only the bytes really read are parsed; a failed open
  // gives 0 bytes and therefore no marker.
  const std::size_t got = file.ok() ? file.readAt(kIsoMarkerOffset, field, sizeof field) : 0;
  return parseIsoMarker(field, got);
}

}  // namespace quor::imaging
