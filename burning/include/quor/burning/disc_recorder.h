// The recorders of the disc layer on libburn: optical drives and "stdio:" pseudo drives on files
// or block devices, their media, and the write of an image with progress and cancellation.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quor/burning/disc_codes.h"

namespace burn {
struct burn_drive;
struct burn_drive_info;
}  // namespace burn

namespace quor::burning {

struct BurnLibrary;

// A pseudo drive: a target that libburn writes as a "stdio:" drive, and the disc it stands for.
// libburn reports every such drive as a blank medium of its own profile 0xffff whose capacity is
// the free space of the target's file system, and keeps it blank after a write; so the drive's
// profiles, the medium's type and capacity come from here, and a regular file counts as blank
// only while it is empty or missing (a written or half-written target is a used disc).
struct PseudoDrive {
  std::string target;
  std::vector<int> profiles{kProfileCdR, kProfileDvdR, kProfileDvdPlusR};
  // A physical media type number (9 = DVD-R); nullopt stands for an empty tray.
  std::optional<int> mediaType = 9;
  std::int64_t sectors = 2298496;  // a 4.7 GB DVD-R
  // Forces the blank state; unset, it follows the target as described above.
  std::optional<bool> blank;
};

// "path[;profiles=0x9,0x11][;medium=9|none][;sectors=N][;blank=0|1]", as the setting lists them;
// nullopt for a text that is not of this form.
std::optional<PseudoDrive> parsePseudoDrive(const std::string& text);

struct BurnConfig {
  std::string library = "libburn.so.4";
  bool scanOpticalDrives = true;
  std::vector<PseudoDrive> pseudoDrives;
};

// Elapsed, remaining and total seconds, sectors written and sectors to write.
struct ProgressRecord {
  std::int32_t elapsed = 0;
  std::int32_t remaining = 0;
  std::int32_t total = 0;
  std::int32_t sectorsWritten = 0;
  std::int32_t sectorsToWrite = 0;
};

// One bound drive. Failing calls raise com::ComError with the context of the step. A write runs
// on the caller's thread; cancelWrite may come from any other thread.
class DiscRecorder {
 public:
  using ProgressHandler = std::function<void(int action, const ProgressRecord& record)>;

  ~DiscRecorder();
  DiscRecorder(const DiscRecorder&) = delete;
  DiscRecorder& operator=(const DiscRecorder&) = delete;

  const std::u16string& uniqueId() const { return id_; }
  std::u16string vendorId() const;
  std::u16string productId() const;
  // The drive's device path (the target file of a pseudo drive).
  std::vector<std::u16string> volumePathNames() const;
  std::vector<int> supportedProfiles();
  // Opens the tray and lets the drive go; the next call binds it again.
  void ejectMedia();

  // Looks at the medium afresh (a disc may have been changed since the last look).
  void refreshMedia();
  bool isRecorderSupported();
  int currentPhysicalMediaType();
  bool isCurrentMediaSupported();
  std::uint32_t currentMediaStatus();
  std::int64_t totalSectorsOnMedia();

  // Writes the image as one data track; returns when the disc is written. A cancelled write
  // (also one cancelled before it started) raises E_REQUEST_CANCELLED, an image larger than the
  // medium E_STREAM_TOO_LARGE.
  void write(const std::u16string& imagePath, const ProgressHandler& progress);
  void cancelWrite();

 private:
  friend class DiscMaster;
  DiscRecorder(std::shared_ptr<BurnLibrary> library, std::u16string id, std::optional<PseudoDrive> pseudo);
  burn::burn_drive* drive(const char16_t* context);
  void release(bool eject);
  int currentProfile(const char16_t* context);

  std::shared_ptr<BurnLibrary> library_;
  std::u16string id_;
  std::optional<PseudoDrive> pseudo_;
  burn::burn_drive_info* info_ = nullptr;
  std::string vendor_;
  std::string product_;
  std::atomic<bool> cancelRequested_{false};
};

// The drives of this machine and the configured pseudo drives.
class DiscMaster {
 public:
  // Loads the library; ComError E_CLASS_NOT_REGISTERED ("creating IDiscMaster2") when it cannot
  // be loaded.
  explicit DiscMaster(BurnConfig config);
  ~DiscMaster();

  // Unique ids: the device path of an optical drive, "stdio:<target>" of a pseudo drive.
  const std::vector<std::u16string>& recorderIds() const { return ids_; }
  std::unique_ptr<DiscRecorder> openRecorder(const std::u16string& uniqueId);

 private:
  std::shared_ptr<BurnLibrary> library_;
  BurnConfig config_;
  std::vector<std::u16string> ids_;
};

}  // namespace quor::burning
