/*
 * Exercises the kernel's object namespace: name lookup, symbolic links, chains of links and
 * directory listings. The fixture loads a driver that creates two named disk devices, and the
 * tests then work on the namespace through ns(), comparing returned statuses and the device
 * objects found. Each test has a Kernel of its own, so links made in one test never reach another.
 */
#include <gtest/gtest.h>

#include "kernel/kernel.h"

using namespace quor::kernel;

namespace {

class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda plays the driver's entry routine and stops at the first device that fails. A
    // fatal assertion in SetUp keeps the test body from running with a null disk or volume.
    ASSERT_EQ(kernel.loadDriver("ns",
                                [&](DriverObject& d) {
                                  driver = &d;
                                  NtStatus s = kernel.createDevice(d, "\\Device\\QuorvaneDisk0", FILE_DEVICE_DISK, 0,
                                                                   false, nullptr, &disk);
                                  if (!ntSuccess(s)) return s;
                                  return kernel.createDevice(d, "\\Device\\HarddiskVolume1", FILE_DEVICE_DISK, 0, false,
                                                             nullptr, &volume);
                                }),
              STATUS_SUCCESS);
  }
  // Declared before the shared pointers, so on destruction they let go of their devices before the
  // kernel goes away.
  Kernel kernel;
  DriverObject* driver = nullptr;
  std::shared_ptr<DeviceObject> disk, volume;
  ObjectNamespace& ns() { return kernel.objects(); }
};

TEST_F(NamespaceTest, LookupIgnoresCaseAndFoldsDosDeviceAliases) {
  ASSERT_EQ(ns().createSymbolicLink("\\DosDevices\\QuorvaneDisk0", "\\Device\\QuorvaneDisk0"), STATUS_SUCCESS);
  struct Case {
    const char* name;
    NtStatus status;
  };
  // The last three rows are near misses. A name that is only a prefix of an existing one is not
  // found, while a missing leading backslash or an empty component makes the name invalid.
  for (const Case& c :
       {Case{"\\device\\quorvanedisk0", STATUS_SUCCESS}, Case{"\\??\\QUORVANEDISK0", STATUS_SUCCESS},
        Case{"\\GLOBAL??\\QuorvaneDisk0", STATUS_SUCCESS}, Case{"\\DosDevices\\quorvaneDisk0", STATUS_SUCCESS},
        Case{"\\DosDevices\\QuorvaneDisk1", STATUS_OBJECT_NAME_NOT_FOUND},
        Case{"\\Device\\QuorvaneDisk", STATUS_OBJECT_NAME_NOT_FOUND},
        Case{"Device\\QuorvaneDisk0", STATUS_OBJECT_NAME_INVALID},
        Case{"\\Device\\\\QuorvaneDisk0", STATUS_OBJECT_NAME_INVALID}}) {
    std::shared_ptr<DeviceObject> found;
    EXPECT_EQ(ns().lookupDevice(c.name, &found), c.status) << c.name;
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(found, disk) << c.name;
    }
  }
  EXPECT_EQ(ObjectNamespace::fromWin32DevicePath("\\\\.\\QuorvaneCtl"), "\\DosDevices\\QuorvaneCtl");
  EXPECT_EQ(ObjectNamespace::fromWin32DevicePath("C:\\x"), "");
}

TEST_F(NamespaceTest, LinksCreateQueryDeleteAndCollide) {
  EXPECT_EQ(ns().createSymbolicLink("\\DosDevices\\E:", "\\Device\\HarddiskVolume1"), STATUS_SUCCESS);
  // Both spellings mean the same directory and case is ignored, so this collides although the
  // target differs.
  EXPECT_EQ(ns().createSymbolicLink("\\??\\e:", "\\Device\\QuorvaneDisk0"), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(ns().createSymbolicLink("\\Device\\quorvanedisk0", "\\Device\\X"), STATUS_OBJECT_NAME_COLLISION);
  std::string target;
  EXPECT_EQ(ns().querySymbolicLink("\\??\\E:", &target), STATUS_SUCCESS);
  EXPECT_EQ(target, "\\Device\\HarddiskVolume1");
  // Querying a device name is a type mismatch, but deleting it as a link reports not found.
  EXPECT_EQ(ns().querySymbolicLink("\\Device\\QuorvaneDisk0", &target), STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(ns().deleteSymbolicLink("\\Device\\QuorvaneDisk0"), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(ns().deleteSymbolicLink("\\DosDevices\\e:"), STATUS_SUCCESS);
  EXPECT_EQ(ns().querySymbolicLink("\\??\\E:", &target), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(ns().deleteSymbolicLink("\\DosDevices\\E:"), STATUS_OBJECT_NAME_NOT_FOUND);
  // After deletion the letter is free again.
  EXPECT_EQ(ns().createSymbolicLink("\\DosDevices\\E:", "\\Device\\QuorvaneDisk0"), STATUS_SUCCESS);
}

TEST_F(NamespaceTest, LinkChainsAndLinksForLeadingPartResolveWithRemainder) {
  ASSERT_EQ(ns().createSymbolicLink("\\DosDevices\\F:", "\\Device\\HarddiskVolume1"), STATUS_SUCCESS);
  // Alias resolves in two steps, through F: to HarddiskVolume1.
  ASSERT_EQ(ns().createSymbolicLink("\\DosDevices\\Alias", "\\??\\F:"), STATUS_SUCCESS);
  // Loop2 does not exist yet: a link's target is not checked at creation.
  ASSERT_EQ(ns().createSymbolicLink("\\DosDevices\\Loop1", "\\DosDevices\\Loop2"), STATUS_SUCCESS);
  ASSERT_EQ(ns().createSymbolicLink("\\DosDevices\\Loop2", "\\DosDevices\\Loop1"), STATUS_SUCCESS);
  std::shared_ptr<DeviceObject> found;
  std::string rest;
  EXPECT_EQ(ns().lookupDevice("\\??\\f:\\dir\\File.txt", &found, &rest), STATUS_SUCCESS);
  EXPECT_EQ(found, volume);
  EXPECT_EQ(rest, "\\dir\\File.txt");
  // The call must also clear rest, which still holds the remainder of the lookup before.
  EXPECT_EQ(ns().lookupDevice("\\??\\ALIAS", &found, &rest), STATUS_SUCCESS);
  EXPECT_EQ(found, volume);
  EXPECT_EQ(rest, "");
  EXPECT_EQ(ns().lookupDevice("\\??\\Loop1", &found), STATUS_OBJECT_NAME_INVALID);
}

TEST_F(NamespaceTest, ListShowsDirectoryEntriesAndDeletedDevicesLeaveIt) {
  ASSERT_EQ(ns().createSymbolicLink("\\DosDevices\\QuorvaneCtl", "\\Device\\QuorvaneCtl"), STATUS_SUCCESS);
  ASSERT_EQ(ns().createSymbolicLink("\\DosDevices\\D:", "\\Device\\HarddiskVolume1"), STATUS_SUCCESS);
  auto dos = ns().list("\\??");
  ASSERT_EQ(dos.size(), 2u);
  EXPECT_EQ(dos[0].name, "\\DosDevices\\D:");
  EXPECT_TRUE(dos[0].isLink);
  EXPECT_EQ(dos[0].linkTarget, "\\Device\\HarddiskVolume1");
  EXPECT_EQ(dos[1].name, "\\DosDevices\\QuorvaneCtl");
  EXPECT_EQ(ns().list("\\Device").size(), 2u);
  // The fixture still holds a reference to disk, yet its name leaves the directory at once.
  kernel.deleteDevice(*disk);
  auto devices = ns().list("\\Device");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "\\Device\\HarddiskVolume1");
}

}  // namespace
