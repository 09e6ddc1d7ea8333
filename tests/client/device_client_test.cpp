// The driver clients against a real driver host: ControlDevice, the secure channel, DiskDevice.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "quor/client/control_device.h"
#include "quor/client/disk_device.h"
#include "quor/client/driver_codes.h"
#include "quor/client/quor_error.h"
#include "quor/client/zudedu_channel.h"
#include "quor/platform/utf.h"
#include "real_host.h"

namespace quor::client {
namespace {

using test::RealHost;

std::u16string wide(const std::filesystem::path& path) { return platform::utf8ToUtf16(path.string()); }

// One control device for the whole process, as the programs hold theirs: it keeps the driver's
// session (and with it the agreed key) alive between tests.
ControlDevice& control() {
  RealHost::instance();
  static ControlDevice device;
  return device;
}

// Turns a call into its error code, with 0 for no error, so a refusal can be compared in one line.
// Exceptions other than QuorError pass through and fail the test.
template <typename F>
std::int32_t codeOf(F&& f) {
  try {
    f();
  } catch (const QuorError& error) {
    return error.code();
  }
  return 0;
}

class DeviceClientTest : public ::testing::Test {
 protected:
  void SetUp() override { control().removeAllDisks(); }
  void TearDown() override { control().removeAllDisks(); }

  // A new volume in a fresh container file, created with a password, its disk removed again.
  std::filesystem::path makeVolume(const std::string& name, const std::string& password,
                                   const std::u16string& description) {
    const auto path = RealHost::instance().makeFile(name, 1 << 20);
    const std::uint64_t number = control().createDisk();
    {
      // The handle is closed at the end of this block, before the disk is removed; callers get a
      // container that nothing holds.
      DiskDevice disk(number);
      disk.attach(wide(path), false, 0, 0);
      disk.createWithPassword(password, description);
    }
    control().removeDisk(number);
    return path;
  }
};

TEST_F(DeviceClientTest, NativePathsAddAndRemoveThePrefixCaseSensitively) {
  EXPECT_EQ(toNativePath(u"/srv/a.vol"), u"\\??\\/srv/a.vol");
  // A path that already has the prefix is not given a second one, so converting twice does no
  // harm. The near miss in the last line, with a slash in front, counts as an ordinary path.
  EXPECT_EQ(toNativePath(u"\\??\\E:"), u"\\??\\E:");
  EXPECT_EQ(toWin32Path(u"\\??\\/srv/a.vol"), u"/srv/a.vol");
  EXPECT_EQ(toWin32Path(u"/srv/a.vol"), u"/srv/a.vol");
  EXPECT_EQ(toNativePath(u"/??\\x"), u"\\??\\/??\\x");
}

TEST_F(DeviceClientTest, DevicePathsAreDrivesInterfacesAndDeviceNodes) {
  // A drive counts only without anything after the colon, an interface name only in capitals, and
  // a node only directly under /dev. Without the native prefix nothing is a device, not even
  // /dev/sdb.
  const struct {
    const char16_t* path;
    bool device;
  } cases[] = {
      {u"\\??\\E:", true},           {u"\\??\\VIDAVEZ#sdb#1", true}, {u"\\??\\/dev/sdb", true},
      {u"\\??\\/dev/sdb1", true},    {u"\\??\\E:\\", false},         {u"\\??\\E:\\a.vol", false},
      {u"\\??\\vidavez#sdb", false}, {u"\\??\\/srv/dev/x", false},   {u"/dev/sdb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDevicePath(c.path), c.device) << platform::utf16ToUtf8(c.path);
}

TEST_F(DeviceClientTest, OpeningWithoutADriverHostFailsWithFileNotFound) {
  RealHost::instance();
  // Copied into a string because setenv may invalidate the pointer that getenv returns.
  const std::string saved = std::getenv("QUORVANE_ROOT");
  const auto empty = RealHost::instance().scratch() / "no-host";
  std::filesystem::create_directories(empty);
  setenv("QUORVANE_ROOT", empty.c_str(), 1);
  // A fresh device, because the shared one may already be connected to the real host.
  ControlDevice device;
  const std::int32_t code = codeOf([&] { device.open(); });
  // Restored before the checks, so that the tests after this one find the real host again whatever
  // the outcome.
  setenv("QUORVANE_ROOT", saved.c_str(), 1);
  EXPECT_EQ(code, 2);
  EXPECT_FALSE(device.isOpen());
}

TEST_F(DeviceClientTest, CreatesListsAndRemovesDisks) {
  ControlDevice& ctl = control();
  EXPECT_TRUE(ctl.listDisks().empty());
  EXPECT_EQ(ctl.findDiskByPath(u"/nowhere"), kNoDisk);
  EXPECT_EQ(ctl.findDiskByDriveLetter(u'e'), kNoDisk);

  const std::uint64_t first = ctl.createDisk();
  const std::uint64_t second = ctl.createDisk();
  EXPECT_NE(first, second);
  // The list runs from the newest disk to the oldest.
  EXPECT_EQ(ctl.listDisks(), (std::vector<std::uint64_t>{second, first}));

  ctl.removeDisk(first);
  EXPECT_EQ(ctl.listDisks(), std::vector<std::uint64_t>{second});
  // Removing a disk that is already gone is not an error.
  EXPECT_NO_THROW(ctl.removeDisk(first));
  EXPECT_NO_THROW(ctl.removeDisk(987654));
  // The constructor opens the disk, so a number that is gone fails there with 2, file not found.
  EXPECT_EQ(codeOf([&] { DiskDevice gone(first); }), 2);
}

TEST_F(DeviceClientTest, ConcurrentSecureRequestsShareOneKeyAgreement) {
  ControlDevice& ctl = control();
  std::vector<std::uint64_t> disks;
  for (int i = 0; i < 8; ++i) disks.push_back(ctl.createDisk());

  // Each thread has a handle of its own, as a creation task has; the session is the process's.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (std::uint64_t number : disks) {
    threads.emplace_back([number, &failures] {
      // An exception leaving a thread's function would end the whole process, so failures are
      // counted and checked after the join.
      try {
        ControlDevice own;
        own.removeDisk(number);
      } catch (const QuorError&) {
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(ctl.listDisks().empty());
  EXPECT_TRUE(ZudeduChannel::instance().established());
  // Counts for the whole process: neither these eight requests at once nor the tests before them
  // may have caused a second agreement.
  EXPECT_EQ(ZudeduChannel::instance().agreements(), 1u);
}

TEST_F(DeviceClientTest, CreatedVolumeOpensWithItsPinAndRefusesAnother) {
  const std::u16string name = u"Holiday \u00e9t\u00e9";
  const auto path = makeVolume("pin.vol", "a1a2a3a4", name);
  ControlDevice& ctl = control();

  EXPECT_TRUE(ctl.probeVolume(wide(path), 0));
  EXPECT_EQ(ctl.readDescription(wide(path), 0), name);
  const UserDataList stored = ctl.readUserData(wide(path), 0);
  EXPECT_FALSE(stored.getString(TAG_CREATOR).empty());
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The stored time is a Windows file time, counted in units of 100 ns from 1601, which lies
  // 11644473600 seconds before 1970. Unix time 0 thus becomes 116444736000000000.
  const std::uint64_t fileTimeNow =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count() + 11644473600LL) *
      10000000ULL;
  // 600e7 units are ten minutes. Numbers of this size lose their last few units in a double, which
  // does not matter at that tolerance.
  EXPECT_NEAR(static_cast<double>(stored.getU64(TAG_CREATION_TIME)), static_cast<double>(fileTimeNow), 600e7);

  // Both rows of ten digits are in counting order; with this layout the password a1a2a3a4 is
  // entered as 1234.
  const std::string layout = "01234567890123456789";
  {
    const std::uint64_t number = ctl.createDisk();
    DiskDevice disk(number);
    disk.attach(wide(path), false, 0, 0);
    // 86 is Windows' invalid password error. The right PIN is then tried on a new disk, after this
    // one has let go of the container.
    EXPECT_EQ(codeOf([&] { disk.openWithPin(layout, "1235"); }), 86);
    ctl.removeDisk(number);
  }
  const std::uint64_t number = ctl.createDisk();
  DiskDevice disk(number);
  // Attached read-only this time, which the readOnly check below relies on.
  disk.attach(wide(path), true, 0, 0);
  disk.openWithPin(layout, "1234");
  disk.queryInfo();
  // 1048576 bytes of container less the 4096-byte header: 1044480.
  EXPECT_EQ(disk.dataSize, (1 << 20) - 4096);
  EXPECT_EQ(disk.headerSize, 4096);
  EXPECT_EQ(disk.volumeOffset, 0);
  EXPECT_FALSE(disk.embedded);
  EXPECT_TRUE(disk.readOnly);
  EXPECT_FALSE(disk.isDevice);
  EXPECT_EQ(disk.driveLetter, 0);
  EXPECT_EQ(disk.containerPath, toNativePath(wide(path)));
  EXPECT_EQ(disk.userData.getString(TAG_DESCRIPTION), name);
  EXPECT_EQ(disk.partitionLength(), (1 << 20) - 4096);

  // The container path is compared in native form and without regard to ASCII case.
  std::string upper = path.string();
  // toupper is undefined for negative values, and a plain char can be negative, hence the detour
  // through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(ctl.findDiskByPath(platform::utf8ToUtf16(upper)), number);
  EXPECT_EQ(ctl.findDiskByPath(toNativePath(wide(path))), number);
}

TEST_F(DeviceClientTest, ProbeIsFalseForPlainFilesAndMissingPaths) {
  ControlDevice& ctl = control();
  const auto plain = RealHost::instance().makeFile("plain.bin", 65536);
  EXPECT_FALSE(ctl.probeVolume(wide(plain), 0));
  EXPECT_FALSE(ctl.probeVolume(u"/nonexistent/x.vol", 0));
  // Probing treats a missing file as "no volume", while reading its data reports the error.
  EXPECT_EQ(codeOf([&] { ctl.readUserData(u"/nonexistent/x.vol", 0); }), 2);
}

TEST_F(DeviceClientTest, EmptyDescriptionStoresNoNameTag) {
  const auto path = makeVolume("noname.vol", "b7c0", u"");
  const UserDataList stored = control().readUserData(wide(path), 0);
  // An empty name is left out altogether rather than stored as an entry of length 0.
  EXPECT_FALSE(stored.has(TAG_DESCRIPTION));
  EXPECT_TRUE(stored.has(TAG_CREATION_TIME));
}

TEST_F(DeviceClientTest, UserDataRoundTripsThroughTheDriverAndIsBoundedBy3072Bytes) {
  const auto path = makeVolume("data.vol", "a9", u"x");
  const std::uint64_t number = control().createDisk();
  DiskDevice disk(number);
  disk.attach(wide(path), false, 0, 0);
  // The PIN is given as digits, not as key positions: position 9 of this reversed layout holds 0,
  // yet "9" opens the volume made with "a9".
  disk.openWithPin("98765432109876543210", "9");

  UserDataList list;
  list.setString(TAG_DESCRIPTION, u"renamed");
  list.setU32(200, 0xA1B2C3D4);
  list.set(201, {1, 2, 3});
  // Each entry costs 4 bytes plus its data, padded to an even length: "renamed" takes 18, the
  // number 8, the three bytes 8. With 4 for this entry's own head and 2 for the terminator, 3032
  // bytes are left for its data.
  list.set(202, std::vector<std::uint8_t>(3072 - 18 - 8 - 8 - 4 - 2, 0x5A));  // exactly fills 3072
  disk.setUserData(list);
  EXPECT_EQ(disk.getUserData().entries(), list.entries());

  // Even an empty entry needs its 4 bytes, which makes 3076 and is too much.
  list.set(203, {});
  try {
    disk.setUserData(list);
    FAIL() << "an oversized list was accepted";
  } catch (const QuorError& error) {
    EXPECT_EQ(error.code(), -1);
    EXPECT_EQ(error.wideMessage(), u"Not enough space");
  }
  // The refused list must not have replaced the stored one, not even in part.
  EXPECT_EQ(disk.getUserData().getString(TAG_DESCRIPTION), u"renamed");
  disk.close();
  control().removeDisk(number);
  // Read from the container after its disk is gone, so the new name must really have reached the
  // file.
  EXPECT_EQ(control().readDescription(wide(path), 0), u"renamed");
}

TEST_F(DeviceClientTest, SecretFieldsAreLimitedTo63BytesBeforeAnythingIsSent) {
  const auto path = makeVolume("limits.vol", "a1", u"limits");
  const std::uint64_t number = control().createDisk();
  DiskDevice disk(number);
  disk.attach(wide(path), false, 0, 0);

  const std::string layout = "01234567890123456789";
  // Shows who refused: the client's own checks carry code -1 and return their text, while a
  // refusal by the driver comes back as "driver:" and its code.
  const auto messageOf = [](auto&& f) -> std::u16string {
    try {
      f();
    } catch (const QuorError& error) {
      return error.code() == -1 ? error.wideMessage()
                                : u"driver:" + platform::utf8ToUtf16(std::to_string(error.code()));
    }
    return u"accepted";
  };
  EXPECT_EQ(messageOf([&] { disk.openWithPin(layout, std::string(64, '1')); }), u"ofi->PINSize > sizeof(ofi->PIN)");
  // Both fields are too long here, and the layout is the one checked first.
  EXPECT_EQ(messageOf([&] { disk.openWithPin(std::string(64, '1'), std::string(64, '1')); }),
            u"ofi->LayoutSize > sizeof(ofi->Layout)");
  // 63 digits pass the client and are judged by the driver.
  EXPECT_EQ(messageOf([&] { disk.openWithPin(layout, std::string(63, '1')); }).substr(0, 7), u"driver:");
  EXPECT_EQ(messageOf([&] { disk.createWithPassword(std::string(64, 'a'), u""); }),
            u"cfi->PasswordSize > sizeof(cfi->Password)");
  // The driver refuses a malformed password itself.
  EXPECT_EQ(messageOf([&] { disk.createWithPassword("a1d2", u""); }), u"driver:86");
  // The refusals above leave the disk usable: the same handle still opens with the right PIN.
  EXPECT_EQ(messageOf([&] { disk.openWithPin(layout, "1"); }), u"accepted");
}

TEST_F(DeviceClientTest, RequestsOnADiskWithoutContainerReportTheDriversRefusal) {
  const std::uint64_t number = control().createDisk();
  DiskDevice disk(number);
  // 21 is Windows' "not ready" error, given while no container is attached.
  EXPECT_EQ(codeOf([&] { disk.queryInfo(); }), 21);
  EXPECT_EQ(codeOf([&] { disk.openWithPin("01234567890123456789", "1"); }), 21);
  EXPECT_EQ(codeOf([&] { disk.attach(u"/nonexistent/file.vol", false, 0, 0); }), 2);
}

TEST_F(DeviceClientTest, PhysicalDrivesCarryTheirLettersAndSize) {
  const auto image = RealHost::instance().makeFile("stick.img", 2 << 20);
  ASSERT_TRUE(RealHost::instance().defineRemovableDrive('P', image));
  ControlDevice& ctl = control();
  // The letter is a link; resolving it gives the device name by which the drive is recognised in
  // the list.
  const std::u16string device = resolveLink(u"\\??\\P:");
  bool found = false;
  for (const PhysicalDrive& drive : ctl.listPhysicalDrives()) {
    if (drive.deviceName != device) continue;
    found = true;
    EXPECT_EQ(drive.interfacePath.rfind(u"\\??\\VIDAVEZ#", 0), 0u) << platform::utf16ToUtf8(drive.interfacePath);
    // One bit for each letter starting from A, so P is bit 15, or 0x8000.
    EXPECT_EQ(drive.driveMask, 1u << ('P' - 'A'));
    EXPECT_EQ(drive.size, 2 << 20);
    EXPECT_EQ(ctl.getPhysicalDrive(drive.interfacePath).driveMask, drive.driveMask);
  }
  // Without this the test would pass when no drive in the list matched and the checks in the loop
  // never ran.
  EXPECT_TRUE(found) << "no interface resolves to " << platform::utf16ToUtf8(device);
  EXPECT_NE(logicalDrives() & (1u << ('P' - 'A')), 0u);
}

TEST_F(DeviceClientTest, AnOpenedVolumeGetsItsLetterAndIsFoundByIt) {
  const auto path = makeVolume("letter.vol", "a5", u"Lettered");
  const std::uint64_t number = control().createDisk();
  DiskDevice disk(number);
  disk.attach(wide(path), false, 0, 0);
  disk.openWithPin("01234567890123456789", "5");
  char16_t wanted = 0;
  // Looks for a free letter from Z down to C, since which ones are taken depends on the machine
  // and on the tests run before.
  for (char16_t c = u'Z'; c >= u'C' && wanted == 0; --c) {
    if ((logicalDrives() & (1u << (c - u'A'))) == 0) wanted = c;
  }
  ASSERT_NE(wanted, 0);
  disk.assignDriveLetter(wanted);
  EXPECT_EQ(disk.getDriveLetter(), wanted);
  // Adding 32 gives the small letter, 90 for Z becoming 122 for z; the search must find the disk
  // by either.
  EXPECT_EQ(control().findDiskByDriveLetter(static_cast<char16_t>(wanted + 32)), number);
  // A disk has one letter for its life.
  EXPECT_EQ(codeOf([&] { disk.assignDriveLetter(wanted == u'Z' ? u'Y' : u'Z'); }), 87);
}

class CountingListener : public DiskEventListener {
 public:
  void onDiskEvent(const std::uint8_t*) override { ++calls; }
  std::atomic<int> calls{0};
};

TEST_F(DeviceClientTest, ListenerKeepsAWaitPendingWithoutBlockingOtherRequests) {
  // Declared before the device, so it is destroyed after it and the device never holds a listener
  // that is gone.
  CountingListener listener;
  ControlDevice device;
  device.setEventListener(&listener);
  device.open();
  // The pending wait must not be mistaken for the completion of these requests.
  for (int i = 0; i < 5; ++i) {
    const std::uint64_t number = device.createDisk();
    EXPECT_EQ(device.listDisks().front(), number);
    device.removeDisk(number);
  }
  // No event is coming to end the pending wait, so close() has to break it off itself; if it
  // waited for one, it would exceed the two seconds or hang.
  const auto start = std::chrono::steady_clock::now();
  device.close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // A closed device opens and checks itself again on its next request.
  EXPECT_NO_THROW(device.listDisks());
}

TEST(UserDataListTest, SerialisesInTagOrderWithPaddingAndTerminator) {
  UserDataList list;
  list.setU64(TAG_CREATION_TIME, 0x0102030405060708ULL);
  list.setString(TAG_DESCRIPTION, u"Hi");
  std::uint8_t buffer[64] = {};
  // Set second but written first, because tag 108 sorts before 116. "Hi" takes 4 + 4 bytes, the
  // time 4 + 8 and the terminator 2, together 22; with one byte less room the result is 0.
  ASSERT_EQ(list.serialise(buffer, sizeof buffer), 22u);
  const std::vector<std::uint8_t> expected{0x6C, 0, 4, 0, 'H', 0, 'i', 0, 0x74, 0, 8, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 22), expected);
  EXPECT_EQ(list.serialise(buffer, 21), 0u);

  UserDataList odd;
  odd.set(7, {1, 2, 3});
  EXPECT_EQ(odd.serialise(buffer, sizeof buffer), 10u);  // 4 + 3 + 1 padding, then the terminator
}

TEST(UserDataListTest, ParsingKeepsFirstOccurrenceAndStopsAtATruncatedEntry) {
  const std::vector<std::uint8_t> bytes{0x6C, 0, 2, 0, 'A',  0,   // 108 = "A"
                                        0x6C, 0, 2, 0, 'B',  0,   // 108 again: ignored
                                        9,    0, 1, 0, 0x77, 0,   // 9 = {0x77}, padded
                                        10,   0, 8, 0, 1,    2};  // claims 8 bytes, has 2
  UserDataList list;
  list.parse(bytes.data(), bytes.size());
  EXPECT_EQ(list.getString(TAG_DESCRIPTION), u"A");
  EXPECT_EQ(list.get(9), std::vector<std::uint8_t>{0x77});
  EXPECT_FALSE(list.has(10));
  EXPECT_EQ(list.getU64(9), 0u);  // not 8 bytes long

  UserDataList stopped;
  // An empty entry for tag 9, then the terminating zero tag, then an entry for tag 10 that is well
  // formed but must not be read.
  const std::vector<std::uint8_t> terminated{9, 0, 0, 0, 0, 0, 10, 0, 0, 0};
  stopped.parse(terminated.data(), terminated.size());
  EXPECT_TRUE(stopped.has(9));
  EXPECT_FALSE(stopped.has(10));
}

}  // namespace
}  // namespace quor::client
