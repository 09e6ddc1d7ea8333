#include "app/vidavez_open.h"

#include "app/creation_task.h"
#include "quor/client/disk_device.h"
#include "quor/client/quor_error.h"
#include "quor/imaging/iso_builder.h"
#include "quor/platform/files.h"
#include "quor/platform/utf.h"
#include "quor/platform/win_error.h"

namespace quor::app {

VidavezLocation locateVidavez(client::ControlDevice& control, const std::u16string& path) {
  VidavezLocation location;
  // A file on a drive is read through the drive's folder; a drive alone ("X:") names its device,
  // which the driver reads.
  const std::string file = path.size() > 2 ? platform::localPath(path) : platform::utf16ToUtf8(path);
  if (imaging::isIsoImage(file)) {
    const std::optional<imaging::IsoMarker> marker = imaging::readIsoMarker(file);
    const std::uint64_t offset = marker ? marker->offset : 0;
    if (marker && control.probeVolume(path, offset)) {
      location.kind = 2;
      location.offset = marker->offset;
      location.length = marker->size;
    }
    return location;
  }
  if (control.probeVolume(path, 0)) location.kind = 1;
  return location;
}

int vidavezKind(client::ControlDevice& control, const std::u16string& path) {
  return locateVidavez(control, path).kind;
}

std::uint64_t DeviceOpenPinDriver::createDisk() { return control_.createDisk(); }

void DeviceOpenPinDriver::attach(std::uint64_t disk, const std::string& path, bool readOnly, std::uint64_t offset,
                                 std::uint64_t length) {
  client::DiskDevice(disk).attach(platform::utf8ToUtf16(path), readOnly, static_cast<std::int64_t>(offset),
                                  static_cast<std::int64_t>(length));
}

void DeviceOpenPinDriver::openWithPin(std::uint64_t disk, const std::string& layoutText, const std::string& pinText) {
  try {
    client::DiskDevice(disk).openWithPin(layoutText, pinText);
  } catch (const client::QuorError& error) {
    // The driver refuses a header that has no volume behind it before it checks any PIN.
    if (error.code() != kCutShortCode) throw;
    throw client::QuorError(error.code(), kHeaderAloneText);
  }
}

std::uint32_t DeviceOpenPinDriver::usedDriveLetters() { return client::logicalDrives(); }

namespace {

// A container cut short after its header (an interrupted copy, say) still opens, but its FAT
// reaches past the disk's end, and whatever the file system puts there is lost without an error.
// Such a volume gets no drive letter for writing; read-only, its readable files can be copied off.
void checkFileSystemFits(client::DiskDevice& disk) {
  disk.queryInfo();
  if (disk.readOnly) return;
  std::uint8_t boot[512] = {};
  const platform::IoResult read = disk.handle().read(0, boot);
  if (!read.succeeded() || read.bytesReturned != sizeof boot || boot[510] != 0x55 || boot[511] != 0xAA) return;
  const std::uint64_t bytesPerSector = boot[11] | boot[12] << 8;
  if (bytesPerSector != 512 && bytesPerSector != 1024 && bytesPerSector != 2048 && bytesPerSector != 4096) return;
  std::uint64_t sectors = boot[19] | boot[20] << 8;
  if (sectors == 0) {
    sectors = static_cast<std::uint64_t>(boot[32]) | static_cast<std::uint64_t>(boot[33]) << 8 |
              static_cast<std::uint64_t>(boot[34]) << 16 | static_cast<std::uint64_t>(boot[35]) << 24;
  }
  if (sectors * bytesPerSector > static_cast<std::uint64_t>(disk.partitionLength())) {
    throw client::QuorError(kCutShortCode, kCutShortText);
  }
}

}  // namespace

void DeviceOpenPinDriver::assignDriveLetter(std::uint64_t disk, char letter) {
  client::DiskDevice device(disk);
  checkFileSystemFits(device);
  device.assignDriveLetter(static_cast<char16_t>(letter));
}

char DeviceOpenPinDriver::driveLetter(std::uint64_t disk) {
  return static_cast<char>(client::DiskDevice(disk).getDriveLetter());
}

void DeviceOpenPinDriver::removeDisk(std::uint64_t disk) { control_.removeDisk(disk); }

OpenResult openVidavez(client::ControlDevice& control, OpenUi& ui, const std::u16string& path, char16_t letter,
                       bool readOnly) {
  OpenResult result;
  if (control.findDiskByPath(path) != client::kNoDisk) {
    result.outcome = OpenResult::AlreadyOpen;
    return result;
  }
  const VidavezLocation location = locateVidavez(control, path);
  if (location.kind == 0) {
    ui.showError(kNotVidavezText);
    result.outcome = OpenResult::NotVidavez;
    return result;
  }
  const std::u16string name = control.readDescription(path, location.offset);

  DeviceOpenPinDriver driver(control);
  OpenPinValidator validator(driver, platform::utf16ToUtf8(path), location.offset, location.length,
                             static_cast<char>(letter), readOnly);
  if (!ui.runKeypad(KeypadLayout(), name, path, kEnterPinPrompt, validator)) {
    ui.openCancelled();
    result.outcome = OpenResult::Cancelled;
    return result;
  }
  result.outcome = OpenResult::Opened;
  result.disk = validator.diskNumber();
  result.letter = static_cast<char16_t>(validator.assignedLetter());
  afterOpen(ui, result.letter, readOnly);
  return result;
}

void afterOpen(OpenUi& ui, char16_t letter, bool readOnly) {
  ui.vidavezsChanged();
  if (letter != 0) ui.driveArrived(letter, readOnly);
}

void removeVidavez(client::ControlDevice& control, OpenUi& ui, std::uint64_t diskNumber, bool announce) {
  char16_t letter = 0;
  try {
    letter = client::DiskDevice(diskNumber).getDriveLetter();
  } catch (const client::QuorError&) {
    // A disk without container or already gone has no letter to announce; removing it is still
    // what the user asked for.
  }
  if (letter != 0) ui.driveRemovePending(letter);
  control.removeDisk(diskNumber);
  if (letter != 0) ui.driveRemoved(letter);
  if (announce) ui.vidavezsChanged();
}

}  // namespace quor::app
