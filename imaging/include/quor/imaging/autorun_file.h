// The "Autorun.inf" file in the root of removable media and ISO images that carry a storage.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>

namespace quor::imaging {

// Drive letters name volumes; this finds the folder in which a letter's volume is mounted.
class DriveFolders {
 public:
  virtual ~DriveFolders() = default;
  // The root folder of the drive, or nothing when the letter has no volume.
  virtual std::optional<std::string> rootFolder(char16_t letter) const = 0;
};

// Letters as the product mirrors them for people: <dosdevices>/<letter>: links to the root
// folder.
class DosDevicesFolders : public DriveFolders {
 public:
  explicit DosDevicesFolders(std::string dosdevicesDir) : dir_(std::move(dosdevicesDir)) {}
  std::optional<std::string> rootFolder(char16_t letter) const override;

 private:
  std::string dir_;
};

inline constexpr std::uint32_t FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr std::uint32_t FILE_ATTRIBUTE_HIDDEN = 0x02;
inline constexpr std::uint32_t FILE_ATTRIBUTE_SYSTEM = 0x04;
inline constexpr std::uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;

class AutorunFile {
 public:
  using Entries = std::map<std::u16string, std::u16string>;

  explicit AutorunFile(const DriveFolders& drives) : drives_(drives) {}

  // Adds the entries of the drive's autorun file; true when the file exists and holds the
  // "[AutoRun]" line.
  bool read(char16_t driveLetter);
  // Writes the entries to the drive's autorun file with CR LF line ends and, where the drive's
  // file system keeps them, the given FAT attributes. False when the file cannot be written.
  bool write(char16_t driveLetter, std::uint32_t attributes);
  // The same on a folder that stands for a drive's root.
  bool readFolder(const std::string& folder);
  bool writeFolder(const std::string& folder, std::uint32_t attributes);
  // After a write whose attributes the file system refused: the warning, which was also written to
  // standard error (the log of the programs); empty otherwise.
  const std::string& attributeWarning() const noexcept { return attributeWarning_; }
  // Adds the entries of an autorun text read from a stream (CR LF or LF line ends).
  bool readFrom(std::istream& in);
  // The file's text with "\n" line ends.
  std::u16string compose() const;

  Entries& entries() noexcept { return entries_; }
  const Entries& entries() const noexcept { return entries_; }

 private:
  const DriveFolders& drives_;
  Entries entries_;
  std::string attributeWarning_;
};

}  // namespace quor::imaging
