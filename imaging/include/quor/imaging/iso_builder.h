// ISO 9660 images that carry an encrypted volume as one of their files.
//
// FSBuilder lays out and writes the structures (system area, primary volume descriptor,
// terminator, path tables, directories) for a tree of IsoEntry objects; the caller writes the file
// contents into the sectors it assigns. The volume's place in the image is recorded as a marker
// text in the descriptor's application-use field, so that the programs can open it in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quor::imaging {

inline constexpr std::uint32_t kIsoSectorSize = 2048;
// Image offset of the descriptor's application-use field (sector 16, byte 883).
inline constexpr std::uint64_t kIsoMarkerOffset = 16 * 2048 + 883;

class IsoEntry {
 public:
  enum Kind : int { File = 0, Directory = 1 };

  // A file; its identifier follows the file-name rule. Throws QuorError for 0xFFFFFFFF bytes and
  // more.
  static std::unique_ptr<IsoEntry> file(const std::u16string& name, std::uint64_t size);
  static std::unique_ptr<IsoEntry> rootDirectory();
  // A directory below the root; its identifier is the name in d-characters, at most 31.
  static std::unique_ptr<IsoEntry> directory(const std::u16string& name);

  IsoEntry(const IsoEntry&) = delete;
  IsoEntry& operator=(const IsoEntry&) = delete;

  void setTime(const std::tm& time) { time_ = time; }
  // Appends a file or directory (which the caller keeps owning) and grows this directory's size
  // by the new record.
  void addChild(IsoEntry* entry);

  Kind kind() const noexcept { return kind_; }
  const std::string& name() const noexcept { return name_; }
  const std::tm& time() const noexcept { return time_; }
  std::uint32_t size() const noexcept { return size_; }
  std::uint32_t extent() const noexcept { return extent_; }
  IsoEntry* parent() const noexcept { return parent_; }
  std::uint32_t number() const noexcept { return number_; }
  const std::vector<IsoEntry*>& children() const noexcept { return children_; }
  std::uint32_t sectors() const noexcept;
  std::uint64_t byteOffset() const noexcept { return std::uint64_t{extent_} * kIsoSectorSize; }
  // Length of this entry's record among its parent directory's contents.
  std::uint32_t recordLength() const noexcept;

 private:
  friend class FSBuilder;
  IsoEntry(Kind kind, std::string name);

  Kind kind_;
  std::string name_;
  std::tm time_{};
  std::uint32_t size_ = 0;
  std::uint32_t extent_ = 0;
  IsoEntry* parent_ = nullptr;
  std::uint32_t number_ = 0;
  std::vector<IsoEntry*> children_;
};

// Identifier characters: digits, "A" to "Z" and "_"; lower case becomes upper case, anything
// else "_".
std::string toDCharacters(const std::string& text);
// The identifier stored for a file name: BASE.EXT;1 with at most 29 characters before ";1".
std::string isoFileIdentifier(const std::u16string& name);

class FSBuilder {
 public:
  struct Layout {
    std::uint32_t descriptorSector = 16;
    std::uint32_t terminatorSector = 17;
    std::uint32_t lPathTableSector = 18;
    std::uint32_t mPathTableSector = 0;
    std::uint32_t pathTableBytes = 0;
  };

  explicit FSBuilder(IsoEntry& root) : root_(root) {}

  void setVolumeId(const std::u16string& text);
  void setApplicationUse(const void* bytes, std::size_t count);
  // Sorts the directories, numbers them breadth-first and assigns every extent.
  void allocate();
  std::uint64_t imageSize() const noexcept { return std::uint64_t{totalSectors_} * kIsoSectorSize; }
  // Writes the structure sectors into an existing file of at least imageSize() bytes; the files'
  // sectors are left as they are.
  void build(const std::string& imagePath) const;

  // The structures as build writes them, for a given creation time.
  std::vector<std::uint8_t> primaryDescriptor(const std::tm& buildTime) const;
  std::vector<std::uint8_t> pathTable(bool bigEndian) const;
  std::vector<std::uint8_t> directoryRecords(const IsoEntry& directory) const;

  const std::string& volumeId() const noexcept { return volumeId_; }
  const std::vector<IsoEntry*>& directories() const noexcept { return directories_; }
  bool allocated() const noexcept { return allocated_; }
  std::uint32_t totalSectors() const noexcept { return totalSectors_; }
  const Layout& layout() const noexcept { return layout_; }

 private:
  IsoEntry& root_;
  std::string volumeId_;
  std::vector<std::uint8_t> applicationUse_;
  std::vector<IsoEntry*> directories_;
  bool allocated_ = false;
  std::uint32_t totalSectors_ = 0;
  Layout layout_;
};

struct IsoMarker {
  std::uint64_t offset;  // byte offset of the volume file's data in the image
  std::uint64_t size;    // the volume file's size in bytes
  bool operator==(const IsoMarker&) const = default;
};

// The marker text "QuorvaneISO <offset> <size>" followed by its zero byte.
std::string makeIsoMarker(std::uint64_t offset, std::uint64_t size);
// Parses a marker from the bytes of the application-use field; nothing unless both numbers are
// there.
std::optional<IsoMarker> parseIsoMarker(const void* data, std::size_t size);
// True when the file holds a primary volume descriptor at sector 16.
bool isIsoImage(const std::string& path);
std::optional<IsoMarker> readIsoMarker(const std::string& path);

}  // namespace quor::imaging
