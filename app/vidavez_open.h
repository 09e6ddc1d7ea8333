// Opening and removing storages without windows: recognising a storage, the driver side of the
// keypad's OK, and what happens around it. Whatever a window shows is asked of an OpenUi.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/pin_entry.h"
#include "quor/client/control_device.h"
#include "quor/client/driver_codes.h"

namespace quor::app {

inline constexpr const char16_t* kNotVidavezText = u"Not Quorvane Disk";
inline constexpr const char* kEnterPinPrompt = "Enter Pin code";

// 0: not a storage; 1: a volume at offset 0 of a file or device; 2: an ISO image whose marker
// names an embedded volume.
int vidavezKind(client::ControlDevice& control, const std::u16string& path);

struct VidavezLocation {
  int kind = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
// The kind, and for an ISO image the embedded volume's place.
VidavezLocation locateVidavez(client::ControlDevice& control, const std::u16string& path);

// The driver requests of OpenPinValidator over the control- and disk-device clients.
class DeviceOpenPinDriver : public OpenPinDriver {
 public:
  explicit DeviceOpenPinDriver(client::ControlDevice& control) : control_(control) {}
  std::uint64_t createDisk() override;
  void attach(std::uint64_t disk, const std::string& path, bool readOnly, std::uint64_t offset,
              std::uint64_t length) override;
  void openWithPin(std::uint64_t disk, const std::string& layoutText, const std::string& pinText) override;
  std::uint32_t usedDriveLetters() override;
  void assignDriveLetter(std::uint64_t disk, char letter) override;
  char driveLetter(std::uint64_t disk) override;
  void removeDisk(std::uint64_t disk) override;

 private:
  client::ControlDevice& control_;
};

// What the open and remove flows show or announce.
class OpenUi {
 public:
  virtual ~OpenUi() = default;
  // A failure box captioned "Quorvane Error".
  virtual void showError(const std::u16string& text) = 0;
  // Shows the keypad modally with this layout, name, location, prompt and validator; true when
  // the validator accepted.
  virtual bool runKeypad(const KeypadLayout& layout, const std::u16string& name, const std::u16string& location,
                         const std::string& prompt, PinValidator& validator) = 0;
  virtual void openCancelled() {}
  virtual void vidavezsChanged() {}
  virtual void driveArrived(char16_t /*letter*/, bool /*readOnly*/) {}
  virtual void driveRemovePending(char16_t /*letter*/) {}
  virtual void driveRemoved(char16_t /*letter*/) {}
};

struct OpenResult {
  enum Outcome { Opened, AlreadyOpen, NotVidavez, Cancelled } outcome = Cancelled;
  std::uint64_t disk = client::kNoDisk;
  char16_t letter = 0;
};

// The whole open: already open (nothing shown), not a storage ("Not Quorvane Disk"), keypad,
// then afterOpen. QuorError from recognising the storage or reading its name leaves.
OpenResult openVidavez(client::ControlDevice& control, OpenUi& ui, const std::u16string& path, char16_t letter,
                       bool readOnly);

void afterOpen(OpenUi& ui, char16_t letter, bool readOnly);

// Removes one storage's disk, announcing its letter around the driver request. A disk whose
// letter cannot be read counts as one without a letter.
void removeVidavez(client::ControlDevice& control, OpenUi& ui, std::uint64_t diskNumber, bool announce);

}  // namespace quor::app
