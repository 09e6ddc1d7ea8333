// The creation tasks: each builds one new storage on its own thread (allocate the container, have
// the driver write the volume header, format FAT through the new disk) and reports to a
// ProgressSink, which a wizard page or a terminal implements.
#pragma once

#include <cstdint>
#include <string>

#include "quor/client/control_device.h"
#include "quor/client/disk_device.h"
#include "quor/client/thread.h"
#include "quor/imaging/file_writer.h"

namespace quor::app {

inline constexpr const char16_t* kDiskFullQuestion =
    u"Disk is full, but it is over than 90% of required size is available. Do you want to continue?";
inline constexpr const char16_t* kDiskFullCaption = u"Disk is Full";

// What the location checks found at a storage path, before anything is written there.
enum class LocationVerdict {
  Free,      // nothing there yet, and the folder takes a new file
  Existing,  // a file that creating replaces; only with the person's agreement
  Folder,    // a folder: no storage can be made there
  Online,    // the container of an open storage
  NoAccess,  // an existing file that cannot be read and written, or a folder that takes no file
};

struct LocationCheck {
  LocationVerdict verdict = LocationVerdict::Free;
  // The warning the create wizard shows, or the system's reason; empty for Free and Folder.
  std::u16string message;
  bool refused() const { return verdict != LocationVerdict::Free && verdict != LocationVerdict::Existing; }
};

// The create wizard's location checks for a volume file or an image at path (absolute). A whole
// device is only checked for being open as a storage: it always exists and is always replaced.
LocationCheck checkLocation(client::ControlDevice& control, const std::u16string& path, bool wholeDevice);

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void begin(std::uint64_t totalUnits, std::uint32_t unitBytes) = 0;
  virtual void progress(std::uint64_t unitsDone) = 0;
  // Called once from the task's thread when it ends, unless it was cancelled.
  virtual void done(bool success, const std::u16string& message) = 0;
  virtual bool cancelled() = 0;
  // A yes/no question (the "Disk is Full" box); true for yes.
  virtual bool confirm(const std::u16string& text, const std::u16string& caption) = 0;
};

// Writes to an opened disk of the driver through its handle: what the formatter needs.
class DiskWriter : public imaging::SeekableWriter {
 public:
  explicit DiskWriter(platform::DeviceHandle& handle) : handle_(handle) {}
  std::uint64_t seek(std::uint64_t offset) override;
  void write(const void* data, std::size_t size) override;

 private:
  platform::DeviceHandle& handle_;
  std::uint64_t position_ = 0;
};

// A task polls its suspension point and the sink's stop flag before every block, sector run and
// zero run, so the cancel question really pauses the writing and a stop takes effect at once.
// Destroying a task that still runs stops it: what was written stays, and the sink hears nothing
// more.
class CreationTask : public client::Thread {
 public:
  ~CreationTask() override;

  std::uint64_t size() const { return size_; }
  const std::u16string& path() const { return path_; }

 protected:
  CreationTask(ProgressSink& sink, client::DiskDevice& disk, std::string password, std::u16string path,
               std::uint64_t size, std::u16string name);
  virtual void work() = 0;
  std::uint32_t run() final;
  // Waits while the task is suspended; false once it should end quietly (stopped or cancelled).
  bool mayContinue();
  // Ends a task that still runs and waits for its body to return; each derived destructor calls
  // it first, since the body uses the derived members.
  void stop();

  // The disk's size, then FAT under the storage's name; quick leaves the data area as it is.
  void format(bool quick);

  ProgressSink& sink_;
  client::DiskDevice& disk_;
  std::string password_;
  std::u16string path_;
  std::uint64_t size_;
  std::u16string name_;
};

// A volume file of `size` bytes (rounded down to 64 KiB) filled with pseudo-random bytes.
class VolumeFileTask : public CreationTask {
 public:
  VolumeFileTask(ProgressSink& sink, client::DiskDevice& disk, std::string password, std::u16string path,
                 std::uint64_t size, std::u16string name);
  ~VolumeFileTask() override;

 protected:
  void work() override;
};

// A whole device (or an image standing for one): any old volume on it is invalidated first and
// the data area is written by the formatter.
class DeviceTask : public CreationTask {
 public:
  DeviceTask(ProgressSink& sink, client::ControlDevice& control, client::DiskDevice& disk, std::string password,
             std::u16string path, std::uint64_t size, std::u16string name);
  ~DeviceTask() override;

 protected:
  void work() override;

 private:
  client::ControlDevice& control_;
};

inline constexpr const char* kInvalidImageSizeText = "FATAL ERROR. Invalid image size.\n";

// The traveler program that creation copies to removable media and into ISO images: "quortravel"
// in the given program folder (which ends with a separator), where an installation and the build
// tree both put it beside quorgui and quorctl.
std::u16string travelerProgramPath(const std::u16string& programFolder);

// The autorun text of traveler media for a storage path: the traveler program beside the volume
// file, both relative to the drive root when the path has a drive.
std::u16string travelerAutorunText(const std::u16string& vidavezPath);

// The bytes of an ISO image made by IsoImageTask that are not its volume: the image's own records,
// its Autorun.inf and the traveler program of `travelerBytes` bytes.
std::uint64_t isoImageOverhead(std::uint64_t travelerBytes);
// The smallest image size that leaves the smallest volume beside a traveler of `travelerBytes`.
std::uint64_t smallestIsoImageSize(std::uint64_t travelerBytes);
// What a person choosing an image size needs to know: how much of it the traveler program takes,
// and the smallest size.
std::u16string isoSizeNote(std::uint64_t travelerBytes);

// An ISO 9660 image of `size` bytes carrying "Autorun.inf", the traveler program and the volume
// file "quordisk.vol", whose place the image's marker records; the volume is created in place.
class IsoImageTask : public CreationTask {
 public:
  // travelerProgram: the traveler program file put into the image as "quortravel.exe".
  IsoImageTask(ProgressSink& sink, client::DiskDevice& disk, std::string password, std::u16string path,
               std::uint64_t size, std::u16string name, std::u16string travelerProgram);
  ~IsoImageTask() override;

 protected:
  void work() override;

 private:
  std::u16string travelerProgram_;
};

}  // namespace quor::app
