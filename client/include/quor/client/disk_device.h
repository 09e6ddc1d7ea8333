// DiskDevice: the programs' side of one virtual disk "\\.\QuorvaneDisk<N>", and UserDataList, the
// tagged values the programs keep in a volume header's user-data area.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quor/platform/device_handle.h"

namespace quor::client {

inline constexpr std::uint16_t TAG_DESCRIPTION = 108;
inline constexpr std::uint16_t TAG_CREATION_TIME = 116;
inline constexpr std::uint16_t TAG_CREATOR = 117;

// Serialised as (tag u16, length u16, value, a padding byte for odd lengths) in ascending tag
// order, closed by tag 0.
class UserDataList {
 public:
  bool has(std::uint16_t tag) const { return entries_.count(tag) != 0; }
  std::vector<std::uint8_t> get(std::uint16_t tag) const;
  // The value when it is exactly 8 bytes, else 0.
  std::uint64_t getU64(std::uint16_t tag) const;
  std::u16string getString(std::uint16_t tag) const;
  void set(std::uint16_t tag, std::vector<std::uint8_t> value) { entries_[tag] = std::move(value); }
  void setU32(std::uint16_t tag, std::uint32_t value);
  void setU64(std::uint16_t tag, std::uint64_t value);
  void setString(std::uint16_t tag, const std::u16string& text);

  // The serialised size, or 0 (nothing written) when it exceeds capacity.
  std::size_t serialise(std::uint8_t* buffer, std::size_t capacity) const;
  // Adds the entries of a serialised list; the first occurrence of a tag wins, an entry that runs
  // past the end and everything after it are dropped.
  void parse(const std::uint8_t* bytes, std::size_t count);

  const std::map<std::uint16_t, std::vector<std::uint8_t>>& entries() const { return entries_; }

 private:
  std::map<std::uint16_t, std::vector<std::uint8_t>> entries_;
};

// On a path in native form: "\??\VIDAVEZ..." (a storage interface), "\??\X:" (a whole drive) and
// "\??\/dev/..." (a Linux device node) name devices; everything else is a file.
bool isDevicePath(const std::u16string& nativePath);

class DiskDevice {
 public:
  // Opens "\\.\QuorvaneDisk<number>"; raises QuorError when it cannot.
  explicit DiskDevice(std::uint64_t number);
  ~DiskDevice();
  DiskDevice(const DiskDevice&) = delete;
  DiskDevice& operator=(const DiskDevice&) = delete;

  void queryInfo();
  char16_t getDriveLetter();
  void attach(const std::u16string& path, bool readOnly, std::int64_t offset, std::int64_t length);
  void openWithPin(const std::string& layout, const std::string& pin);
  void createWithPassword(const std::string& password, const std::u16string& description);
  void assignDriveLetter(char16_t letter);
  void setUserData(const UserDataList& list);
  UserDataList getUserData();
  void close();

  // The disk's size in bytes as a disk (the partition length the formatter works with).
  std::int64_t partitionLength();
  // While this handle holds the volume locked, nothing else locks it or mounts a file system on
  // it (a drive letter is refused); closing the handle also unlocks.
  void lockVolume();
  void unlockVolume();

  std::uint64_t number() const { return number_; }
  const std::string& devicePath() const { return devicePath_; }
  const std::string& kernelDeviceName() const { return kernelDeviceName_; }
  platform::DeviceHandle& handle();

  std::int64_t dataSize = 0;
  std::int64_t dataOffset = 0;
  std::int64_t headerSize = 0;
  std::int64_t volumeOffset = 0;
  bool readOnly = false;
  bool isDevice = false;
  bool embedded = false;
  char16_t driveLetter = 0;
  std::u16string containerPath;
  UserDataList userData;

 private:
  void request(std::uint32_t code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
               std::uint64_t* bytesReturned = nullptr);

  std::uint64_t number_;
  std::string devicePath_;
  std::string kernelDeviceName_;
  std::unique_ptr<platform::DeviceHandle> handle_;
};

}  // namespace quor::client
