// ControlDevice: the programs' side of the driver's control device "\\.\QuorvaneCtl". Every
// request becomes a method that raises QuorError with the Windows error code on failure; one
// listener thread keeps a WAIT_EVENT request pending and hands each disk event to a listener.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quor/client/thread.h"
#include "quor/platform/device_handle.h"

namespace quor::client {

class UserDataList;

// "\??\" + path, unless path already starts with it (case-sensitive).
std::u16string toNativePath(const std::u16string& path);
// path without a leading "\??\".
std::u16string toWin32Path(const std::u16string& path);

// Follows a chain of symbolic links in the driver's object namespace to its final target; the
// name itself when it is not a link.
std::u16string resolveLink(const std::u16string& name);

inline constexpr std::size_t kDiskEventBufferSize = 4096;

class DiskEventListener {
 public:
  virtual ~DiskEventListener() = default;
  // Runs on the listener thread with the 4096-byte buffer that holds a DiskEvent record.
  virtual void onDiskEvent(const std::uint8_t* buffer) = 0;
};

struct PhysicalDrive {
  std::u16string interfacePath;
  std::u16string deviceName;
  std::u16string volumeLabel;
  std::uint32_t driveMask = 0;
  std::int64_t size = 0;
  std::uint32_t driveType = 0;
};

class ControlDevice;

class DiskEventThread : public Thread {
 public:
  // The handle is the owner's open handle, which outlives the thread.
  DiskEventThread(ControlDevice& owner, platform::DeviceHandle& handle);
  ~DiskEventThread() override;
  // Sets the stop event and waits for the thread to leave its loop.
  void stop();

 protected:
  std::uint32_t run() override;

 private:
  ControlDevice& owner_;
  platform::DeviceHandle& handle_;
  Event completion_;
  Event stop_;
};

class ControlDevice {
 public:
  ControlDevice() = default;
  ~ControlDevice();
  ControlDevice(const ControlDevice&) = delete;
  ControlDevice& operator=(const ControlDevice&) = delete;

  // Opens the device and checks the driver's version once; later calls do nothing while open.
  // Code 2 when the driver is not loaded, 50 when its version is incompatible.
  void open();
  void close();
  bool isOpen() const { return handle_ != nullptr; }

  void setEventListener(DiskEventListener* listener);
  DiskEventListener* eventListener() const { return eventListener_.load(); }

  std::vector<std::uint64_t> listDisks();
  std::uint64_t createDisk();
  // A disk that no longer exists (code 2) counts as removed.
  void removeDisk(std::uint64_t number);
  std::uint32_t removeAllDisks();
  void invalidateVolume(const std::u16string& path);
  // False also when the request itself fails.
  bool probeVolume(const std::u16string& path, std::uint64_t offset);
  std::int64_t getDeviceSize(const std::u16string& name);
  UserDataList readUserData(const std::u16string& path, std::uint64_t offset);
  std::u16string readDescription(const std::u16string& path, std::uint64_t offset);
  std::vector<std::u16string> listDiskInterfaces();
  PhysicalDrive getPhysicalDrive(const std::u16string& interfacePath);
  std::vector<PhysicalDrive> listPhysicalDrives();
  // kNoDisk when no disk matches.
  std::uint64_t findDiskByDriveLetter(char16_t letter);
  // The disk whose container is the file or device at path, however it is spelt: a relative
  // path, "." or "..", a symbolic link, another ASCII case of the native path, or any other name
  // of the same device and inode. kNoDisk when no disk holds it.
  std::uint64_t findDiskByPath(const std::u16string& path);

  // The open handle (opening it first); requests of other clients share it.
  platform::DeviceHandle& handle();

 private:
  friend class DiskEventThread;
  void startEventThread();
  void stopEventThread();
  void request(std::uint32_t code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
               std::uint64_t* bytesReturned = nullptr);

  std::unique_ptr<platform::DeviceHandle> handle_;
  std::unique_ptr<DiskEventThread> eventThread_;
  std::atomic<DiskEventListener*> eventListener_{nullptr};
};

// Drive letters (bit n for 'A' + n) that name a volume in the driver's namespace: the
// GetLogicalDrives of this system.
std::uint32_t logicalDrives();

// GetDriveTypeW of "X:": DRIVE_REMOVABLE, DRIVE_FIXED, ...; DRIVE_NO_ROOT_DIR when the letter
// names no drive (or no host runs), DRIVE_UNKNOWN when the host could not say.
std::uint32_t driveType(char16_t letter);

struct VolumeInformation {
  std::u16string label;
  std::u16string fileSystem;
};
// GetVolumeInformationW of "X:\"; raises QuorError with the Windows code when the letter names no
// drive or the host cannot be asked.
VolumeInformation volumeInformation(char16_t letter);

}  // namespace quor::client
