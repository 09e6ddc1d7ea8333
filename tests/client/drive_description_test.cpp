// Drive types, volume labels and physical drives as the client reads them from a real driver host.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "quor/client/control_device.h"
#include "quor/client/quor_error.h"
#include "quor/platform/device_handle.h"
#include "quor/platform/registry.h"
#include "quor/platform/utf.h"
#include "real_host.h"

namespace quor::client {
namespace {

using test::RealHost;

// Runs f and returns the code of the QuorError it throws, or 0 when it returns normally. Other
// exception types pass through and fail the test.
template <typename F>
std::int32_t codeOf(F&& f) {
  try {
    f();
  } catch (const QuorError& error) {
    return error.code();
  }
  return 0;
}

// A removable static letter on a 2 MiB FAT image labelled `label`; returns the image's path.
std::filesystem::path makeLabelledStick(char letter, const std::string& label) {
  // The file must exist at its full size first, as mkfs.fat formats it at the length it finds.
  const auto image = RealHost::instance().makeFile(std::string("stick-") + letter + ".img", 2 << 20);
  // The label stands unquoted in the shell command, so it has to be one plain word.
  const std::string command = "mkfs.fat -n " + label + " '" + image.string() + "' >/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(RealHost::instance().defineRemovableDrive(letter, image));
  return image;
}

// Searches from Z downwards, away from the letters these tests define; 0 means that all 26 are
// taken.
char16_t unusedLetter() {
  for (char16_t c = u'Z'; c >= u'A'; --c) {
    // Bit 0 stands for A, so Z is tested with 1 << 25.
    if ((logicalDrives() & (1u << (c - u'A'))) == 0) return c;
  }
  return 0;
}

TEST(DriveDescriptionTest, AStaticRemovableLetterHasItsTypeAndLabel) {
  makeLabelledStick('K', "KEYSTICK");
  EXPECT_EQ(driveType(u'K'), platform::DRIVE_REMOVABLE);
  EXPECT_EQ(driveType(u'k'), platform::DRIVE_REMOVABLE);
  const VolumeInformation volume = volumeInformation(u'K');
  EXPECT_EQ(volume.label, u"KEYSTICK");
  // 2 MiB is 4096 sectors of 512 bytes; less the file system's own tables, that stays under the
  // 4085 clusters where FAT16 begins.
  EXPECT_EQ(volume.fileSystem, u"FAT12");
}

TEST(DriveDescriptionTest, ALetterWithoutDriveHasNoRootAndNoVolume) {
  // Starts the host and sets QUORVANE_ROOT before the drive letters are queried.
  RealHost::instance();
  const char16_t unused = unusedLetter();
  ASSERT_NE(unused, 0);
  for (char16_t letter : {unused, u'1', u'\u00c4'}) {
    EXPECT_EQ(driveType(letter), platform::DRIVE_NO_ROOT_DIR) << static_cast<int>(letter);
  }
  // A valid letter without a drive gives 2 (file not found), while a character that cannot be a
  // drive letter gives 123 (invalid name).
  EXPECT_EQ(codeOf([&] { volumeInformation(unused); }), 2);
  EXPECT_EQ(codeOf([&] { volumeInformation(u'1'); }), 123);
}

TEST(DriveDescriptionTest, PhysicalDriveOfAStaticDriveCarriesMaskTypeLabelAndSize) {
  makeLabelledStick('L', "TRAVELLER");
  // Constructed when control gets here, after makeLabelledStick has started the host, and so
  // destroyed before the host is stopped at exit.
  static ControlDevice control;
  const std::u16string device = resolveLink(u"\\??\\L:");
  std::u16string interfacePath;
  // The letter and its disk interface are separate links to one device, so equal targets identify
  // the interface.
  for (const std::u16string& name : control.listDiskInterfaces()) {
    if (resolveLink(name) == device) interfacePath = name;
  }
  ASSERT_FALSE(interfacePath.empty()) << "no interface resolves to " << platform::utf16ToUtf8(device);

  const PhysicalDrive drive = control.getPhysicalDrive(interfacePath);
  EXPECT_EQ(drive.interfacePath, interfacePath);
  EXPECT_EQ(drive.deviceName, device);
  // L is 11 letters after A, so the mask is 1 << 11 = 0x800.
  EXPECT_EQ(drive.driveMask, 1u << ('L' - 'A'));
  EXPECT_EQ(drive.driveType, platform::DRIVE_REMOVABLE);
  EXPECT_EQ(drive.volumeLabel, u"TRAVELLER");
  EXPECT_EQ(drive.size, 2 << 20);

  // listPhysicalDrives describes the same interface the same way.
  bool listed = false;
  // Letters defined by other tests stay on the shared host, so foreign interfaces are skipped;
  // `listed` catches a loop that matched nothing.
  for (const PhysicalDrive& d : control.listPhysicalDrives()) {
    if (d.interfacePath != interfacePath) continue;
    listed = true;
    EXPECT_EQ(d.driveType, drive.driveType);
    EXPECT_EQ(d.volumeLabel, drive.volumeLabel);
    EXPECT_EQ(d.size, drive.size);
  }
  EXPECT_TRUE(listed);
}

TEST(DriveDescriptionTest, ALabelTooLongForItsBufferLeavesTheLabelEmptyButNotTheRest) {
  makeLabelledStick('M', "SHORT");
  platform::RegistryHandle key;
  ASSERT_EQ(platform::registryCreateKey(platform::RegistryRoot::LocalMachine, u"System\\StaticDrives\\M", key), 0);
  const std::u16string longLabel(300, u'x');
  // The size is in bytes and includes the terminator: (300 + 1) * 2 = 602.
  ASSERT_EQ(platform::registrySetValue(key, u"Label", platform::REG_SZ, longLabel.c_str(),
                                       static_cast<std::uint32_t>((longLabel.size() + 1) * 2)),
            0);
  // The host looks at its static letters again within a poll interval.
  for (int i = 0; i < 200 && volumeInformation(u'M').label != longLabel; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Proves that the host has taken the long label, so the empty one below comes from
  // getPhysicalDrive and not from a stale read.
  ASSERT_EQ(volumeInformation(u'M').label, longLabel);

  static ControlDevice control;
  const std::u16string device = resolveLink(u"\\??\\M:");
  bool found = false;
  for (const std::u16string& name : control.listDiskInterfaces()) {
    if (resolveLink(name) != device) continue;
    found = true;
    const PhysicalDrive drive = control.getPhysicalDrive(name);
    EXPECT_EQ(drive.driveMask, 1u << ('M' - 'A'));
    EXPECT_EQ(drive.driveType, platform::DRIVE_REMOVABLE);
    EXPECT_TRUE(drive.volumeLabel.empty());
    EXPECT_EQ(drive.size, 2 << 20);
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace quor::client
