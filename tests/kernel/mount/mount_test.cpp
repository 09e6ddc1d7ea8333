/*
 * Runs the mount manager against a kernel object of the test's own and checks what programs would
 * see: drive letters as links, exported disk files, FUSE mounts and letters remembered in the
 * registry. A disk is an image file added through a test driver; the manager hears of it when it
 * is announced, and lock, dismount and delete requests take it down again. Other tests define
 * letters in the registry, attach loop devices or mount ext4 volumes. Results are cross-checked
 * with fsck.fat, the backing image and device numbers. The last tests call the record, mount table
 * and file system parsers directly.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "host/registry_drive_store.h"
#include "kernel/file.h"
#include "protocol/drive_record.h"
#include "kernel/mount/fat_mount.h"
#include "protocol/mount_codes.h"
#include "kernel/mount/mount_manager.h"
#include "kernel/mount/storage_device.h"
#include "kernel/mount/system_volumes.h"
#include "quor/platform/registry.h"
#include "tests/kernel/mount/plain_disk.h"
#include "base/utf16.h"

namespace quor::mount {
namespace {

using namespace quor::kernel;
namespace fs = std::filesystem;

bool fuseAvailable() { return access("/dev/fuse", R_OK | W_OK) == 0; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// The bytes depend on the seed and the size alone, so a test can write them in one place and
// compare them in another. The cast keeps the low eight bits of each number drawn.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string linkTarget(Kernel& kernel, char letter) {
  std::string target;  // stays empty when there is no such link
  (void)kernel.objects().querySymbolicLink(std::string("\\DosDevices\\") + letter + ":", &target);
  return target;
}

// Gives each test its own root folder, kernel and disk driver. The manager is not started here,
// because tests choose its options and some must write registry entries or attach devices before
// it loads.
class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quor-mount-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    // The environment belongs to the whole process, so the value from the previous test stays
    // until this line replaces it. It is set before the driver and the manager are loaded.
    setenv("QUORVANE_ROOT", root.c_str(), 1);
    ASSERT_EQ(test::loadTestDiskDriver(kernel, &diskDriver), STATUS_SUCCESS);
  }

  void TearDown() override {
    // The manager goes first, while the folder, the kernel and the driver it was loaded with still
    // exist. What is left mounted after that is a leftover, which the loops below clear away
    // before anything is deleted.
    manager.reset();
    // A failed test may leave its own mounts behind; never delete through them.
    for (const MountEntry& m : readMountTable()) {
      // rfind with position 0 is a prefix test, and the added slash keeps a longer folder name
      // that begins with the same characters from matching. -l detaches even a busy mount, and -d
      // also frees a loop device behind it.
      if (m.mountPoint.rfind(root + "/", 0) == 0) runProgram({"umount", "-l", "-d", m.mountPoint});
    }
    std::string loops;
    if (geteuid() == 0 && runProgram({"losetup", "-a"}, &loops) == 0) {
      std::istringstream lines(loops);
      for (std::string line; std::getline(lines, line);) {
        // losetup prints a line such as "/dev/loop0: ... (file)", so the text before the first
        // colon is the device to detach. Loop devices of other programs stay, as their line does
        // not hold this root.
        if (line.find(root + "/") != std::string::npos) runProgram({"losetup", "-d", line.substr(0, line.find(':'))});
      }
    }
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // end the test run.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Only what the test makes: no block devices, no machine mount table.
  void startManager(bool systemVolumes = false, bool blockDevices = false) {
    MountOptions options;
    options.runtimeDirectory = root + "/run";
    options.systemVolumes = systemVolumes;
    options.blockDeviceInterfaces = blockDevices;
    // A short interval lets changes that have to be noticed by polling show up well inside the
    // waits of 5 and 10 seconds used below.
    options.pollInterval = std::chrono::milliseconds(50);
    options.driveStore = std::make_shared<host::RegistryDriveStore>();
    ASSERT_EQ(MountManager::load(kernel, options, &manager), STATUS_SUCCESS);
  }

  std::string makeImage(const std::string& name, int mebibytes, bool fat) {
    std::string path = root + "/" + name;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    // ftruncate makes a sparse file that reads as zeros, so even large images cost little space.
    // The cast comes before the shift, which turns mebibytes into bytes: 32 << 20 is 33554432.
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(mebibytes) << 20), 0);
    ::close(fd);
    if (fat) {
      EXPECT_EQ(runProgram({"mkfs.fat", "-n", "TESTVOL", path}), 0);
    }
    return path;
  }

  // Only creates the device with its suggested letter. No link, export or drive is expected until
  // the test calls announceVolume for the same name.
  std::shared_ptr<DeviceObject> addDisk(const std::string& name, const std::string& backing, char letter) {
    std::shared_ptr<DeviceObject> dev;
    EXPECT_EQ(test::addTestDisk(kernel, *diskDriver, name, backing, letter, &dev), STATUS_SUCCESS);
    if (dev) dev->restrictToUser(geteuid());  // the disk's user owns its export and drive
    return dev;
  }

  // Sends the codes in order through a single handle, since a volume lock belongs to the handle
  // that took it. The first failure ends the sequence and is returned, and the handle is closed in
  // either case.
  [[nodiscard]] NtStatus fsctl(char letter, std::initializer_list<std::uint32_t> codes) {
    std::shared_ptr<FileObject> volume;
    NtStatus status = kernel.openDevice(std::string("\\DosDevices\\") + letter + ":", Requestor::kernel(), &volume);
    if (!ntSuccess(status)) return status;
    for (std::uint32_t code : codes) {
      status = manager->fileSystemControl(*volume, code);
      if (!ntSuccess(status)) break;
    }
    kernel.closeHandle(volume);
    return status;
  }

  // What the driver does when it closes a disk with a letter.
  [[nodiscard]] NtStatus dismountAndDelete(char letter, const std::string& device) {
    // The three codes share one handle, so the lock is held while the volume is dismounted. The
    // letter is deleted only when all three succeeded; a busy volume therefore keeps its link and
    // its export.
    NtStatus status = fsctl(letter, {FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME, FSCTL_UNLOCK_VOLUME});
    if (!ntSuccess(status)) return status;
    return test::deletePoints(kernel, test::mountPointRecord(std::string("\\DosDevices\\") + letter + ":", {}, device))
        .status;
  }

  std::string drive(char letter) { return manager->driveFolder(letter); }
  // Maps "\Device\QuorvaneDisk0" to run/disks/QuorvaneDisk0 below the root: the part after the
  // last backslash is the file name.
  std::string exportFile(const std::string& device) {
    return root + "/run/disks/" + device.substr(device.rfind('\\') + 1);
  }
  // A mounted file system shows another device number than the folder above it, and ".." at its
  // top leads back to that folder. A path that does not exist counts as not mounted, so callers
  // need no separate check.
  bool isMountPoint(const std::string& path) {
    struct stat self {
    }, parent{};
    return stat(path.c_str(), &self) == 0 && stat((path + "/..").c_str(), &parent) == 0 && self.st_dev != parent.st_dev;
  }

  std::string root;
  Kernel kernel;
  DriverObject* diskDriver = nullptr;
  // Declared after the kernel, so that it would be destroyed before it even without the reset in
  // TearDown.
  std::unique_ptr<MountManager> manager;
};

TEST_F(MountTest, ArrivalLinksTheSuggestedLetterOnlyWhenItIsFree) {
  startManager();
  std::string first = makeImage("first.img", 1, false), second = makeImage("second.img", 1, false);
  addDisk("\\Device\\QuorvaneDisk0", first, 'E');
  // Both disks suggest E on purpose: the first to be announced gets it, and the second finds it
  // taken.
  addDisk("\\Device\\QuorvaneDisk1", second, 'E');

  ASSERT_EQ(test::announceVolume(kernel, "\\Device\\QuorvaneDisk0"), STATUS_SUCCESS);
  EXPECT_EQ(linkTarget(kernel, 'E'), "\\Device\\QuorvaneDisk0");

  // A taken letter: the manager assigns nothing and the driver falls back to a link of its own.
  ASSERT_EQ(test::announceVolume(kernel, "\\Device\\QuorvaneDisk1"), STATUS_SUCCESS);
  EXPECT_EQ(linkTarget(kernel, 'E'), "\\Device\\QuorvaneDisk0");
  // Looking at E alone would miss another letter handed out silently, so the whole link folder is
  // searched for the second disk.
  for (const auto& e : kernel.objects().list("\\DosDevices")) {
    EXPECT_NE(e.linkTarget, "\\Device\\QuorvaneDisk1") << e.name;
  }
  DriveInfo info;
  EXPECT_EQ(manager->queryDrive('F', &info), STATUS_OBJECT_NAME_NOT_FOUND);

  // The driver's own link is taken up as the volume's letter once the manager hears of it.
  ASSERT_EQ(kernel.objects().createSymbolicLink("\\DosDevices\\F:", "\\Device\\QuorvaneDisk1"), STATUS_SUCCESS);
  ASSERT_EQ(test::announceVolume(kernel, "\\Device\\QuorvaneDisk1"), STATUS_SUCCESS);
  ASSERT_EQ(manager->queryDrive('F', &info), STATUS_SUCCESS);
  EXPECT_EQ(info.deviceName, "\\Device\\QuorvaneDisk1");
  EXPECT_EQ(info.driveType, DRIVE_REMOVABLE);

  // The link checks above need no FUSE and run everywhere; the exported file exists only where
  // FUSE can be used.
  if (fuseAvailable()) {
    struct stat st {};
    ASSERT_EQ(stat(exportFile("\\Device\\QuorvaneDisk0").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1 << 20);
    EXPECT_TRUE(readFile(exportFile("\\Device\\QuorvaneDisk0")) == readFile(first));
  }

  EXPECT_EQ(test::announceVolume(kernel, "\\Device\\NoSuchDisk"), STATUS_OBJECT_NAME_NOT_FOUND);
  // The input begins with a 16-bit name length in bytes. It claims 40, but two bytes follow, so
  // the manager must refuse it rather than read past the end.
  std::vector<std::uint8_t> truncated = {40, 0, 'x', 0};
  std::shared_ptr<DeviceObject> mm;
  ASSERT_EQ(kernel.objects().lookupDevice(kMountManagerDeviceName, &mm), STATUS_SUCCESS);
  EXPECT_EQ(kernel.deviceControl(*mm, IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, truncated, 0).status,
            STATUS_INVALID_PARAMETER);
}

TEST_F(MountTest, DeletePointsRemovesTheLetterAndAnswersWhatWasDeleted) {
  startManager();
  std::string image = makeImage("disk.img", 1, false);
  auto dev = addDisk("\\Device\\QuorvaneDisk3", image, 'G');
  ASSERT_EQ(test::announceVolume(kernel, "\\Device\\QuorvaneDisk3"), STATUS_SUCCESS);
  ASSERT_EQ(linkTarget(kernel, 'G'), "\\Device\\QuorvaneDisk3");

  // Malformed records change nothing.
  auto bad = test::mountPointRecord("\\DosDevices\\G:", {}, "");
  // The name offset now points to byte 4000, far behind the end of the record, and must be checked
  // before it is followed.
  std::uint32_t past = 4000;
  std::memcpy(bad.data() + MountPointRecord::kLinkOffset, &past, 4);
  EXPECT_EQ(test::deletePoints(kernel, bad).status, STATUS_INVALID_PARAMETER);
  // A record that names no letter, no ID and no device is refused; it must not be taken to mean
  // all points.
  EXPECT_EQ(test::deletePoints(kernel, test::mountPointRecord("", {}, "")).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(test::deletePoints(kernel, test::mountPointRecord("\\DosDevices\\H:", {}, "")).status,
            STATUS_OBJECT_NAME_NOT_FOUND);
  std::array<std::uint8_t, 16> otherId{};
  // The letter exists, but the ID is not this disk's. The fields given must match together, so
  // nothing is found and nothing is deleted.
  EXPECT_EQ(test::deletePoints(kernel, test::mountPointRecord("\\DosDevices\\G:", otherId, "")).status,
            STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(linkTarget(kernel, 'G'), "\\Device\\QuorvaneDisk3");

  auto* disk = dev->extensionAs<test::TestDisk>();
  // Letter, ID and device name all fit this time, so the point is deleted and returned in the
  // answer that is taken apart below.
  RequestResult r =
      test::deletePoints(kernel, test::mountPointRecord("\\DosDevices\\G:", disk->id, "\\Device\\QuorvaneDisk3"));
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(linkTarget(kernel, 'G'), "");
  EXPECT_FALSE(fs::exists(exportFile("\\Device\\QuorvaneDisk3")));
  EXPECT_FALSE(fs::is_symlink(root + "/run/dosdevices/G:"));
  // The answer must be long enough for its header and one record before the fixed offsets below
  // are read from it. memcpy is used because the fields need not be aligned within the byte
  // buffer.
  ASSERT_GE(r.output.size(), kMountPointsHeader + MountPointRecord::kSize);
  std::uint32_t count, linkOffset;
  std::uint16_t linkLength;
  std::memcpy(&count, r.output.data() + 4, 4);
  std::memcpy(&linkOffset, r.output.data() + kMountPointsHeader + MountPointRecord::kLinkOffset, 4);
  std::memcpy(&linkLength, r.output.data() + kMountPointsHeader + MountPointRecord::kLinkLength, 2);
  EXPECT_EQ(count, 1u);
  // Offsets count from the start of the answer.
  auto expected = test::utf16le("\\DosDevices\\G:");
  // The length counts bytes, not characters: "\DosDevices\G:" has 14 characters and so 28 bytes in
  // UTF-16. The bounds check after this one comes before the comparison, which would otherwise run
  // past the answer.
  ASSERT_EQ(linkLength, expected.size());
  ASSERT_LE(linkOffset + linkLength, r.output.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), r.output.begin() + linkOffset));
}

TEST_F(MountTest, FatDriveTakesFilesAndStaysCleanAcrossRemount) {
  if (!fuseAvailable()) GTEST_SKIP() << "/dev/fuse is missing";
  startManager();
  std::string image = makeImage("fat.img", 32, true);
  addDisk("\\Device\\QuorvaneDisk0", image, 'K');
  ASSERT_EQ(test::announceVolume(kernel, "\\Device\\QuorvaneDisk0"), STATUS_SUCCESS);
  ASSERT_TRUE(isMountPoint(drive('K')));
  EXPECT_EQ(fs::read_symlink(root + "/run/dosdevices/K:"), drive('K'));

  std::string big = randomBytes(3 << 20, 1), small = "hello drive\n";
  writeFile(root + "/big.bin", big);
  writeFile(root + "/small.txt", small);
  // Separate programs do the copying, so the requests come from other processes than the one that
  // holds the manager.
  ASSERT_EQ(runProgram({"mkdir", drive('K') + "/folder"}), 0);
  ASSERT_EQ(runProgram({"cp", root + "/big.bin", drive('K') + "/folder/big.bin"}), 0);
  ASSERT_EQ(runProgram({"cp", root + "/small.txt", drive('K') + "/small.txt"}), 0);

  DriveInfo info;
  ASSERT_EQ(manager->queryDrive('K', &info), STATUS_SUCCESS);
  EXPECT_EQ(info.fileSystem, "FAT16");
  EXPECT_EQ(info.label, "TESTVOL");
  // The file system's tables take some of the 32 MiB, so the total is expected only above 30 MiB.
  // The free space must be lower by at least the 3 MiB file.
  EXPECT_GT(info.totalBytes, 30u << 20);
  EXPECT_LT(info.freeBytes, info.totalBytes - big.size());

  std::string resolved;
  // The first ".." leads from the folder to the drive's root and the second stays there, so a path
  // cannot climb out of the drive. The lower-case letter must find the same drive.
  ASSERT_TRUE(manager->resolveDrivePath('k', "\\folder\\..\\..\\small.txt", &resolved));
  EXPECT_EQ(resolved, drive('K') + "/small.txt");
  std::unique_ptr<File> file;
  ASSERT_EQ(File::open(kernel, "\\??\\K:\\folder\\big.bin", {}, &file), STATUS_SUCCESS);
  // Closed before the dismount, which is refused while a file on the drive is open.
  file.reset();

  ASSERT_EQ(dismountAndDelete('K', "\\Device\\QuorvaneDisk0"), STATUS_SUCCESS);
  EXPECT_FALSE(isMountPoint(drive('K')));
  std::string report;
  EXPECT_EQ(runProgram({"fsck.fat", "-n", image}, &report), 0) << report;

  // Announcing the same device again must bring back the same letter, because deleting its point
  // left K free.
  ASSERT_EQ(test::announceVolume(kernel, "\\Device\\QuorvaneDisk0"), STATUS_SUCCESS);
  ASSERT_TRUE(isMountPoint(drive('K')));
  EXPECT_TRUE(readFile(drive('K') + "/folder/big.bin") == big);
  EXPECT_EQ(readFile(drive('K') + "/small.txt"), small);
}

TEST_F(MountTest, ExportPassesPartialSectorWritesThroughTheDisk) {
  if (!fuseAvailable()) GTEST_SKIP() << "/dev/fuse is missing";
  startManager();
  std::string image = makeImage("raw.img", 1, false);
  auto dev = addDisk("\\Device\\QuorvaneDisk5", image, 'L');
  ASSERT_EQ(test::announceVolume(kernel, "\\Device\\QuorvaneDisk5"), STATUS_SUCCESS);
  std::string path = exportFile("\\Device\\QuorvaneDisk5");
  // A copy in memory of what the disk should hold. Each write is applied to it as well, and both
  // the image and the export are compared with it at the end.
  std::string expected(1 << 20, '\0');
  // The disk works in sectors of 512 bytes, and most of the writes do not fit them. {100, 7} lies
  // inside the first sector and must leave its other bytes alone; {510, 4} covers the last two
  // bytes of sector 0 and the first two of sector 1; {(1 << 20) - 3, 3} ends exactly at the end of
  // the disk.
  struct Case {
    off_t offset;
    std::size_t length;
  } cases[] = {{0, 512}, {100, 7}, {510, 4}, {4000, 9000}, {(1 << 20) - 3, 3}, {65536, 131072}};
  // O_DIRECT keeps the kernel's page cache out, so that each write reaches the export as sent.
  int fd = ::open(path.c_str(), O_RDWR | O_DIRECT);
  // Where the open with O_DIRECT is refused, the test goes on with ordinary writes; the contents
  // expected at the end are the same.
  if (fd < 0) fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  unsigned seed = 7;
  for (const Case& c : cases) {
    std::string data = randomBytes(c.length, seed++);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), c.offset), static_cast<ssize_t>(data.size())) << c.offset;
    expected.replace(static_cast<std::size_t>(c.offset), data.size(), data);
  }
  char past = 'x';
  // Offset 1 << 20 is the first byte behind a disk of 1 MiB. The export must refuse the write
  // rather than grow.
  EXPECT_EQ(pwrite(fd, &past, 1, 1 << 20), -1);
  EXPECT_EQ(errno, ENOSPC);
  ASSERT_EQ(fsync(fd), 0);
  ::close(fd);
  // The fsync on the export has to arrive at the disk as a flush of its own.
  EXPECT_GT(dev->extensionAs<test::TestDisk>()->flushes.load(), 0);
  // Checked on both sides: the image shows that the writes reached the backing file, the export
  // that reads return the same bytes.
  EXPECT_TRUE(readFile(image) == expected);
  EXPECT_TRUE(readFile(path) == expected);

  // Times can be set (the writeback cache needs it), the size cannot change.
  struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
  // The second entry is the modification time, which is the one read back below.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_uid, geteuid());
  // A disk has a fixed size, so cutting its file down must fail.
  EXPECT_NE(truncate(path.c_str(), 4096), 0);
}

TEST_F(MountTest, BusyDriveRefusesDismountUntilFreeAndLosesNothing) {
  if (!fuseAvailable()) GTEST_SKIP() << "/dev/fuse is missing";
  startManager();
  std::string image = makeImage("busy.img", 16, true);
  addDisk("\\Device\\QuorvaneDisk0", image, 'M');
  ASSERT_EQ(test::announceVolume(kernel, "\\Device\\QuorvaneDisk0"), STATUS_SUCCESS);
  ASSERT_TRUE(isMountPoint(drive('M')));

  std::string first = randomBytes(200000, 3), second = randomBytes(100000, 4);
  int fd = ::open((drive('M') + "/open.bin").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  // The open descriptor makes this sequence fail, and fsctl closes its handle, so no lock from the
  // refused attempt stands in the way of the later one.
  EXPECT_EQ(fsctl('M', {FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME}), STATUS_ACCESS_DENIED);
  EXPECT_TRUE(isMountPoint(drive('M')));
  // Continues at the file offset the first write left, so the file ends up as the 200000 bytes of
  // first followed by the 100000 of second.
  ASSERT_EQ(write(fd, second.data(), second.size()), static_cast<ssize_t>(second.size()));
  ::close(fd);

  ASSERT_EQ(dismountAndDelete('M', "\\Device\\QuorvaneDisk0"), STATUS_SUCCESS);
  std::string report;
  EXPECT_EQ(runProgram({"fsck.fat", "-n", image}, &report), 0) << report;
  ASSERT_EQ(test::announceVolume(kernel, "\\Device\\QuorvaneDisk0"), STATUS_SUCCESS);
  EXPECT_TRUE(readFile(drive('M') + "/open.bin") == first + second);
}

// The host's signal state: its stop signals are blocked (one thread waits for them) and SIGPIPE
// is ignored. Children the manager starts from such a thread must not keep either.
class HostSignals {
 public:
  // The mask belongs to the calling thread, but threads it starts afterwards inherit it. Blocked
  // signals and an ignored SIGPIPE also survive fork and exec, which is how they would reach a
  // child process.
  HostSignals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, &previousMask_);
    previousPipe_ = signal(SIGPIPE, SIG_IGN);
  }
  // Puts back what the constructor saved, so later tests in this process run with the signal state
  // they had before. It acts on the mask of the thread it runs in, so the object must end on the
  // thread that made it.
  ~HostSignals() {
    signal(SIGPIPE, previousPipe_);
    pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
  }
  // A copy would restore the same saved state a second time.
  HostSignals(const HostSignals&) = delete;
  HostSignals& operator=(const HostSignals&) = delete;

 private:
  sigset_t previousMask_;
  sighandler_t previousPipe_;
};

// The points of a volume go while a program still writes on it (the driver gave up waiting):
// what was written before is on the disk, the file system behind stays consistent.
TEST_F(MountTest, DeletePointsOnABusyDriveKeepsWhatWasWritten) {
  if (!fuseAvailable()) GTEST_SKIP() << "/dev/fuse is missing";
  // Has to come before startManager, so that the manager's threads and children are started from a
  // thread in this state.
  HostSignals asInTheHost;
  startManager();
  std::string image = makeImage("forced.img", 16, true);
  addDisk("\\Device\\QuorvaneDisk0", image, 'P');
  ASSERT_EQ(test::announceVolume(kernel, "\\Device\\QuorvaneDisk0"), STATUS_SUCCESS);
  std::string data = randomBytes(300000, 5);
  int fd = ::open((drive('P') + "/held.bin").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  // The descriptor is still open. Unlike the plain dismount, deleting the points does not wait for
  // it to be closed. The record names just the letter, and that is enough for a match.
  EXPECT_EQ(test::deletePoints(kernel, test::mountPointRecord("\\DosDevices\\P:", {}, "")).status, STATUS_SUCCESS);
  EXPECT_EQ(linkTarget(kernel, 'P'), "");
  ::close(fd);
  std::string report;
  // This comes before the volume is announced again, so that the checker does not meet a mounted
  // image.
  EXPECT_EQ(runProgram({"fsck.fat", "-n", image}, &report), 0) << report;
  ASSERT_EQ(test::announceVolume(kernel, "\\Device\\QuorvaneDisk0"), STATUS_SUCCESS);
  EXPECT_TRUE(readFile(drive('P') + "/held.bin") == data);
}

TEST_F(MountTest, VolumeWhoseDeviceGoesIsTakenDown) {
  if (!fuseAvailable()) GTEST_SKIP() << "/dev/fuse is missing";
  startManager();
  std::string image = makeImage("gone.img", 16, true);
  auto dev = addDisk("\\Device\\QuorvaneDisk0", image, 'Q');
  ASSERT_EQ(test::announceVolume(kernel, "\\Device\\QuorvaneDisk0"), STATUS_SUCCESS);
  writeFile(drive('Q') + "/last.txt", "last words");
  ASSERT_TRUE(isMountPoint(drive('Q')));
  // The test makes no dismount or delete request; the manager has to notice by itself that the
  // device is gone.
  kernel.deleteDevice(*dev);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The cleanup runs on its own time, so the test looks again every 20 ms and gives up after 10
  // seconds. Leaving the loop proves nothing, which is why both paths are checked once more below
  // it.
  while ((fs::exists(exportFile("\\Device\\QuorvaneDisk0")) || fs::exists(drive('Q'))) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(fs::exists(exportFile("\\Device\\QuorvaneDisk0")));
  EXPECT_FALSE(fs::exists(drive('Q')));
  EXPECT_EQ(linkTarget(kernel, 'Q'), "");
  std::string report;
  // The file was written shortly before the device went, and the image must still be consistent.
  EXPECT_EQ(runProgram({"fsck.fat", "-n", image}, &report), 0) << report;
}

TEST_F(MountTest, LockBelongsToOneHandleAndDismountedDriveComesBackOnUse) {
  if (!fuseAvailable()) GTEST_SKIP() << "/dev/fuse is missing";
  startManager();
  std::string image = makeImage("lock.img", 16, true);
  addDisk("\\Device\\QuorvaneDisk0", image, 'N');
  ASSERT_EQ(test::announceVolume(kernel, "\\Device\\QuorvaneDisk0"), STATUS_SUCCESS);
  writeFile(drive('N') + "/kept.txt", "kept");

  // Two handles on the same volume, to show that the lock is tied to the handle and not to the
  // process.
  std::shared_ptr<FileObject> a, b;
  ASSERT_EQ(kernel.openDevice("\\DosDevices\\N:", Requestor::kernel(), &a), STATUS_SUCCESS);
  ASSERT_EQ(kernel.openDevice("\\DosDevices\\N:", Requestor::kernel(), &b), STATUS_SUCCESS);
  EXPECT_EQ(manager->fileSystemControl(*a, FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
  EXPECT_EQ(manager->fileSystemControl(*b, FSCTL_LOCK_VOLUME), STATUS_ACCESS_DENIED);
  // The handle that does not own the lock cannot release it for the other one.
  EXPECT_NE(manager->fileSystemControl(*b, FSCTL_UNLOCK_VOLUME), STATUS_SUCCESS);
  EXPECT_EQ(manager->fileSystemControl(*a, FSCTL_DISMOUNT_VOLUME), STATUS_SUCCESS);
  EXPECT_FALSE(isMountPoint(drive('N')));
  EXPECT_EQ(manager->fileSystemControl(*a, FSCTL_UNLOCK_VOLUME), STATUS_SUCCESS);
  // Once the first handle has let go, the second may lock. This lock is never released by a
  // request: its handle is simply closed, and the drive must still come back afterwards.
  EXPECT_EQ(manager->fileSystemControl(*b, FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
  EXPECT_EQ(manager->fileSystemControl(*b, 0x00090000), STATUS_INVALID_DEVICE_REQUEST);
  kernel.closeHandle(a);
  kernel.closeHandle(b);

  std::string path;
  // Resolving a path counts as using the drive, so the dismounted file system is mounted again
  // before the path is returned.
  ASSERT_TRUE(manager->resolveDrivePath('N', "\\kept.txt", &path));
  EXPECT_TRUE(isMountPoint(drive('N')));
  EXPECT_EQ(readFile(path), "kept");
}

// Adds letters that are defined in the registry under StaticDrives rather than announced by a disk
// driver. Tests write them before startManager, or change them later and call rescan().
class StaticLetterTest : public MountTest {
 protected:
  // A letter needs a type and a folder. The device is optional, and its value is left out when
  // none is given: such a letter has files but no raw device and no disk interface.
  void defineStatic(char letter, std::uint32_t type, const std::string& folder, const std::string& device) {
    platform::RegistryHandle key;
    std::u16string path = u"System\\StaticDrives\\";
    path.push_back(static_cast<char16_t>(letter));
    ASSERT_EQ(platform::registryCreateKey(platform::RegistryRoot::LocalMachine, path, key), 0);
    auto setString = [&](const char16_t* name, const std::string& value) {
      std::u16string v = quor::base::utf8ToUtf16Strict(value).value();
      // The size is in bytes and includes the terminating zero: "/tmp" has 4 characters, so (4 +
      // 1) * 2 = 10.
      ASSERT_EQ(platform::registrySetValue(key, name, platform::REG_SZ, v.c_str(),
                                           static_cast<std::uint32_t>((v.size() + 1) * 2)),
                0);
    };
    ASSERT_EQ(platform::registrySetValue(key, u"Type", platform::REG_DWORD, &type, 4), 0);
    setString(u"Root", folder);
    if (!device.empty()) setString(u"Device", device);
  }

  void removeStatic(char letter) {
    std::u16string path = u"System\\StaticDrives\\";
    path.push_back(static_cast<char16_t>(letter));
    ASSERT_EQ(platform::registryDeleteTree(platform::RegistryRoot::LocalMachine, path), 0);
  }

  // Records every interface event while it lives. It withdraws its registration before its
  // members go, because the watcher thread may be delivering at that moment.
  struct Events {
    explicit Events(MountManager& source) : manager(source) {
      // The members declared below are already built when the constructor's body runs, so the
      // handler can record events that arrive during the registration itself.
      registration = manager.registerInterfaceNotification([this](const InterfaceEvent& e) {
        std::lock_guard guard(lock);
        seen.push_back(e);
        changed.notify_all();
      });
    }
    ~Events() { manager.unregisterInterfaceNotification(registration); }
    Events(const Events&) = delete;
    Events& operator=(const Events&) = delete;

    MountManager& manager;
    std::uint64_t registration = 0;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<InterfaceEvent> seen;
    // Searches all events seen so far, so one that came before the call counts as well. Events are
    // not used up by a match: waiting twice for the same arrival is satisfied by the first one.
    bool waitFor(bool arrival, const std::string& name) {
      std::unique_lock guard(lock);
      // The condition is tested under the lock before waiting and after each wake-up, so neither
      // an early event nor a spurious wake-up gives a wrong answer. After 5 seconds without a
      // match the result is false.
      return changed.wait_for(guard, std::chrono::seconds(5), [&] {
        return std::any_of(seen.begin(), seen.end(),
                           [&](auto& e) { return e.arrival == arrival && e.symbolicLinkName == name; });
      });
    }
  };
};

TEST_F(StaticLetterTest, FoldersAndImagesBecomeDrivesThatComeAndGoWithEvents) {
  std::string stick = root + "/stick", plain = root + "/plain";
  fs::create_directories(stick);
  fs::create_directories(plain);
  std::string image = makeImage("stick.img", 4, true);
  defineStatic('R', DRIVE_REMOVABLE, stick, image);
  defineStatic('S', DRIVE_FIXED, plain, "");
  // The folder does not exist yet, so T must be left out until the rescan near the end of the
  // test.
  defineStatic('T', DRIVE_FIXED, root + "/missing-folder", "");
  startManager();

  Events events(*manager);
  std::string iface = std::string("\\??\\VIDAVEZ#static-r#") + kDiskInterfaceClass;
  // Present interfaces are reported at registration.
  EXPECT_TRUE(events.waitFor(true, iface));
  // S has no device and T has no folder, so R's interface is the only one.
  EXPECT_EQ(manager->listDiskInterfaces(), std::vector<std::string>{iface});

  EXPECT_EQ(fs::read_symlink(root + "/run/dosdevices/R:"), stick);
  EXPECT_EQ(fs::read_symlink(root + "/run/dosdevices/S:"), plain);
  EXPECT_FALSE(fs::is_symlink(root + "/run/dosdevices/T:"));
  auto drives = manager->listDrives();
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives[0].letter, 'R');
  EXPECT_EQ(drives[0].driveType, DRIVE_REMOVABLE);
  // The type and label come from the FAT image, although R's files are served from an ordinary
  // folder.
  EXPECT_EQ(drives[0].fileSystem, "FAT12");
  EXPECT_EQ(drives[0].label, "TESTVOL");
  EXPECT_EQ(drives[1].letter, 'S');
  EXPECT_EQ(drives[1].driveType, DRIVE_FIXED);
  EXPECT_GT(drives[1].totalBytes, 0u);

  // The interface, the letter and the raw "\??\R:" all reach the image, also where the kernel
  // opens a container named by its interface.
  std::string raw;
  ASSERT_EQ(manager->rawDevicePath(iface, &raw), STATUS_SUCCESS);
  EXPECT_EQ(raw, image);
  // An empty path stands for the raw device and gives the image; with a path behind the letter,
  // the drive's folder would be used.
  ASSERT_TRUE(manager->resolveDrivePath('R', "", &raw));
  EXPECT_EQ(raw, image);
  ASSERT_EQ(kernel.nativeToPosixPath(iface, &raw), STATUS_SUCCESS);
  EXPECT_EQ(raw, image);
  {
    std::unique_ptr<File> device;
    ASSERT_EQ(File::open(kernel, iface, {FileAccess::Read, FILE_SHARE_READ | FILE_SHARE_WRITE}, &device),
              STATUS_SUCCESS);
    std::vector<std::uint8_t> boot(512);
    std::size_t done = 0;
    ASSERT_EQ(device->read(0, boot, &done), STATUS_SUCCESS);
    // The boot sector of FAT12 and FAT16 keeps the volume label at byte 43. "TESTVOL" has 7
    // letters, so bytes 43 to 49 are compared.
    EXPECT_EQ(std::string(boot.begin() + 43, boot.begin() + 50), "TESTVOL");
  }
  EXPECT_EQ(kernel.nativeToPosixPath(std::string("\\??\\VIDAVEZ#static-q#") + kDiskInterfaceClass, &raw),
            STATUS_OBJECT_NAME_NOT_FOUND);
  // S is a folder without a device, so there is nothing raw to resolve to.
  EXPECT_FALSE(manager->resolveDrivePath('S', "", &raw));
  std::unique_ptr<File> file;
  // Creating the file through the kernel's name must put it in the folder itself, as the check on
  // the plain path shows.
  ASSERT_EQ(File::open(kernel, "\\??\\S:\\new.txt", {FileAccess::ReadWrite, FILE_SHARE_READ, CreateDisposition::Create},
                       &file),
            STATUS_SUCCESS);
  file.reset();
  EXPECT_TRUE(fs::exists(plain + "/new.txt"));

  // The stick is pulled: its interface goes, the letter (a card reader without a card) stays.
  fs::remove(image);
  EXPECT_TRUE(events.waitFor(false, iface));
  EXPECT_TRUE(manager->listDiskInterfaces().empty());
  EXPECT_EQ(kernel.nativeToPosixPath(iface, &raw), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(linkTarget(kernel, 'R'), "\\Device\\VidavezStorage_static-r");

  // The folder of a letter appears later; a removed letter goes.
  fs::create_directories(root + "/missing-folder");
  removeStatic('S');
  // Asks for the changes to be picked up now, so the checks below need not wait for the next poll.
  manager->rescan();
  EXPECT_EQ(fs::read_symlink(root + "/run/dosdevices/T:"), root + "/missing-folder");
  EXPECT_FALSE(fs::is_symlink(root + "/run/dosdevices/S:"));
  EXPECT_EQ(linkTarget(kernel, 'S'), "");
}

TEST_F(StaticLetterTest, StorageRequestsOnAnImageThatVanishes) {
  std::string stick = root + "/stick";
  fs::create_directories(stick);
  std::string image = makeImage("device.img", 3, false);
  defineStatic('U', DRIVE_REMOVABLE, stick, image);
  startManager();

  std::shared_ptr<DeviceObject> dev;
  ASSERT_EQ(kernel.objects().lookupDevice("\\??\\U:", &dev), STATUS_SUCCESS);
  // Reads 8 bytes at the given offset. An answer that is too short yields 0, so the comparison
  // fails instead of reading past the buffer.
  auto u64At = [](const RequestResult& r, std::size_t at) {
    std::int64_t v = 0;
    if (r.output.size() >= at + 8) std::memcpy(&v, r.output.data() + at, 8);
    return v;
  };
  RequestResult length = kernel.deviceControl(*dev, IOCTL_DISK_GET_LENGTH_INFO, {}, 8);
  ASSERT_EQ(length.status, STATUS_SUCCESS);
  EXPECT_EQ(u64At(length, 0), 3 << 20);
  // Offset 16 is where this structure keeps the partition's length, after the style and the
  // starting offset; the older structure further down has it at offset 8. Both must report 3 <<
  // 20, or 3145728 bytes.
  RequestResult partEx = kernel.deviceControl(*dev, IOCTL_DISK_GET_PARTITION_INFO_EX, {}, 144);
  ASSERT_EQ(partEx.status, STATUS_SUCCESS);
  EXPECT_EQ(u64At(partEx, 16), 3 << 20);
  // A buffer of 100 bytes cannot hold the structure, so the request is refused instead of answered
  // with a part of it.
  EXPECT_EQ(kernel.deviceControl(*dev, IOCTL_DISK_GET_PARTITION_INFO_EX, {}, 100).status, STATUS_BUFFER_TOO_SMALL);
  RequestResult part = kernel.deviceControl(*dev, IOCTL_DISK_GET_PARTITION_INFO, {}, 32);
  EXPECT_EQ(u64At(part, 8), 3 << 20);
  EXPECT_EQ(kernel.deviceControl(*dev, IOCTL_DISK_IS_WRITABLE, {}, 0).status, STATUS_SUCCESS);
  RequestResult verify = kernel.deviceControl(*dev, IOCTL_STORAGE_CHECK_VERIFY, {}, 4);
  ASSERT_EQ(verify.status, STATUS_SUCCESS);
  std::uint32_t before = 0;
  // The answer is a counter of media changes. Its value means little by itself; it is kept for
  // comparison after the image has been replaced.
  std::memcpy(&before, verify.output.data(), 4);

  writeFile(root + "/header", randomBytes(4096, 9));
  // conv=notrunc overwrites the first 4096 bytes in place. Without it dd would cut the image down
  // to that size.
  ASSERT_EQ(runProgram({"dd", "if=" + root + "/header", "of=" + image, "conv=notrunc", "status=none"}), 0);
  RequestResult head = kernel.sendAndWait(*dev, Request::read(0, 4096));
  ASSERT_EQ(head.status, STATUS_SUCCESS);
  EXPECT_TRUE(std::string(head.output.begin(), head.output.end()) == readFile(root + "/header"));

  // A user who may not read the image does not reach it through the device.
  if (geteuid() == 0) {
    // Needs root, because the image must belong to somebody other than user 65534 for its mode to
    // keep that user out.
    chmod(image.c_str(), 0600);
    std::shared_ptr<FileObject> handle;
    EXPECT_EQ(kernel.openDevice("\\??\\U:", Requestor::forUser(1, UserIdentity{65534, 65534, {}}), &handle),
              STATUS_ACCESS_DENIED);
  }

  fs::remove(image);
  // The device object stays when its image goes, and the requests for state, length and data must
  // all report the missing medium.
  for (std::uint32_t code : {IOCTL_DISK_CHECK_VERIFY, IOCTL_STORAGE_CHECK_VERIFY, IOCTL_STORAGE_CHECK_VERIFY2}) {
    EXPECT_EQ(kernel.deviceControl(*dev, code, {}, 4).status, STATUS_NO_MEDIA_IN_DEVICE);
  }
  EXPECT_EQ(kernel.deviceControl(*dev, IOCTL_DISK_GET_LENGTH_INFO, {}, 8).status, STATUS_NO_MEDIA_IN_DEVICE);
  EXPECT_EQ(kernel.sendAndWait(*dev, Request::read(0, 512)).status, STATUS_NO_MEDIA_IN_DEVICE);

  // A new medium under the same name is a change, not the old one.
  makeImage("device.img", 2, false);
  verify = kernel.deviceControl(*dev, IOCTL_STORAGE_CHECK_VERIFY, {}, 4);
  ASSERT_EQ(verify.status, STATUS_SUCCESS);
  std::uint32_t after = 0;
  std::memcpy(&after, verify.output.data(), 4);
  EXPECT_GT(after, before);
  // The size has to be taken from the new file: 2 << 20 is 2097152, no longer the 3145728 of the
  // first image.
  EXPECT_EQ(u64At(kernel.deviceControl(*dev, IOCTL_DISK_GET_LENGTH_INFO, {}, 8), 0), 2 << 20);
}

TEST_F(StaticLetterTest, LoopDeviceArrivesAndLeavesAsDiskInterface) {
  std::string image = makeImage("loop.img", 2, false);
  writeFile(root + "/marker", "VIDAVEZ-LOOP-MARKER");
  ASSERT_EQ(runProgram({"dd", "if=" + root + "/marker", "of=" + image, "conv=notrunc", "status=none"}), 0);
  std::string device;
  // Without root the left side is already true, so losetup is not called at all. Otherwise --show
  // prints the name of the device that was attached, followed by a line break that is stripped
  // below.
  if (geteuid() != 0 || runProgram({"losetup", "--find", "--show", image}, &device) != 0) {
    GTEST_SKIP() << "no loop device can be attached here";
  }
  while (!device.empty() && device.back() == '\n') device.pop_back();
  std::string kernelName = device.substr(device.rfind('/') + 1);
  // Block devices are switched on here and system volumes stay off, so the loop device is reported
  // as a disk but given no letter.
  startManager(false, true);
  Events events(*manager);
  std::string iface = "\\??\\VIDAVEZ#" + kernelName + "#" + kDiskInterfaceClass;
  EXPECT_TRUE(events.waitFor(true, iface));
  std::shared_ptr<DeviceObject> dev;
  ASSERT_EQ(kernel.objects().lookupDevice(iface, &dev), STATUS_SUCCESS);
  RequestResult head = kernel.sendAndWait(*dev, Request::read(0, 512));
  ASSERT_EQ(head.status, STATUS_SUCCESS);
  // The marker written to the image before it was attached has 19 characters and must come back
  // through the device.
  EXPECT_EQ(std::string(head.output.begin(), head.output.begin() + 19), "VIDAVEZ-LOOP-MARKER");
  RequestResult length = kernel.deviceControl(*dev, IOCTL_DISK_GET_LENGTH_INFO, {}, 8);
  std::int64_t bytes = 0;
  if (length.output.size() == 8) std::memcpy(&bytes, length.output.data(), 8);
  EXPECT_EQ(bytes, 2 << 20);
  EXPECT_EQ(kernel.deviceControl(*dev, IOCTL_DISK_IS_WRITABLE, {}, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(kernel.sendAndWait(*dev, Request::flush()).status, STATUS_SUCCESS);

  // The same image attached read-only is a write-protected device.
  std::string readOnly;
  // A system that cannot attach the image a second time skips just this part. The first device
  // stays attached and is needed again below.
  if (runProgram({"losetup", "--find", "--show", "--read-only", image}, &readOnly) == 0) {
    while (!readOnly.empty() && readOnly.back() == '\n') readOnly.pop_back();
    std::string roIface = "\\??\\VIDAVEZ#" + readOnly.substr(readOnly.rfind('/') + 1) + "#" + kDiskInterfaceClass;
    EXPECT_TRUE(events.waitFor(true, roIface));
    std::shared_ptr<DeviceObject> ro;
    ASSERT_EQ(kernel.objects().lookupDevice(roIface, &ro), STATUS_SUCCESS);
    EXPECT_EQ(kernel.deviceControl(*ro, IOCTL_DISK_IS_WRITABLE, {}, 0).status, STATUS_MEDIA_WRITE_PROTECTED);
    EXPECT_EQ(runProgram({"losetup", "-d", readOnly}), 0);
  }

  // Detaching gives the kernel's change event; the interface goes with it.
  ASSERT_EQ(runProgram({"losetup", "-d", device}), 0);
  EXPECT_TRUE(events.waitFor(false, iface));
  // The shared pointer keeps the device object alive after its interface is gone, and it answers
  // like a drive without a medium.
  EXPECT_EQ(kernel.deviceControl(*dev, IOCTL_STORAGE_CHECK_VERIFY, {}, 4).status, STATUS_NO_MEDIA_IN_DEVICE);
}

TEST_F(MountTest, RootFileSystemIsDriveC) {
  bool rootFromDevice = false;
  for (auto& m : readMountTable()) {
    BlockDevice bd;
    // In a container the root is often an overlay without a block device, and a bind mount shows a
    // root other than "/". The test needs a real volume mounted whole.
    if (m.mountPoint == "/" && m.root == "/" && blockDeviceByNumber(m.major, m.minor, &bd)) rootFromDevice = true;
  }
  if (!rootFromDevice) GTEST_SKIP() << "the root file system is not on a block device here";
  startManager(true);
  DriveInfo c;
  ASSERT_EQ(manager->queryDrive('C', &c), STATUS_SUCCESS);
  EXPECT_EQ(c.rootPath, "/");
  EXPECT_GT(c.totalBytes, 0u);
  std::string path;
  ASSERT_TRUE(manager->resolveDrivePath('C', "\\tmp", &path));
  // Drive C starts at "/", so "\tmp" becomes "/tmp" without any folder in front.
  EXPECT_EQ(path, "/tmp");
  EXPECT_EQ(fs::read_symlink(root + "/run/dosdevices/C:"), "/");
}

// Two ext4 volumes mounted through loop devices: a volume keeps its letter by UUID across
// unmount and mount, and the letter stays reserved for it while others are free.
TEST_F(MountTest, MountedVolumesGetLettersRememberedByUuid) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  if (runProgram({"mkfs.ext4", "-V"}) != 0) GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) is missing";
  struct Volume {
    std::string image, folder, uuid;
  } volumes[2];
  for (int i = 0; i < 2; ++i) {
    Volume& v = volumes[i];
    v.image = makeImage("ext" + std::to_string(i) + ".img", 8, false);
    v.folder = root + "/mnt" + std::to_string(i);
    fs::create_directories(v.folder);
    ASSERT_EQ(runProgram({"mkfs.ext4", "-q", "-L", "VOL" + std::to_string(i), v.image}), 0);
    FileSystemIdentity id;
    // mkfs.ext4 draws a new UUID for each image. It is read back here, so that the registry value
    // can be checked against it at the end.
    ASSERT_TRUE(probeFileSystem(v.image, &id));
    ASSERT_EQ(id.type, "ext4");
    v.uuid = id.uuid;
  }
  auto mountVolume = [&](const Volume& v) { return runProgram({"mount", "-o", "loop", v.image, v.folder}) == 0; };
  auto unmountVolume = [&](const Volume& v) { return runProgram({"umount", "-d", v.folder}) == 0; };
  // Finds a drive by the folder it is mounted on, and returns '\0' when no drive has that folder.
  auto letterOf = [&](const std::string& folder) {
    for (const DriveInfo& d : manager->listDrives()) {
      if (d.rootPath == folder) return d.letter;
    }
    return '\0';
  };
  // The first volume is mounted before the manager starts, so it is found at loading; the later
  // ones are found by rescan().
  if (!mountVolume(volumes[0])) GTEST_SKIP() << "loop mounts are not possible here";

  startManager(true);
  char first = letterOf(volumes[0].folder);
  // C belongs to the root file system, so other volumes are expected from D onwards.
  ASSERT_GE(first, 'D');
  DriveInfo info;
  ASSERT_EQ(manager->queryDrive(first, &info), STATUS_SUCCESS);
  EXPECT_EQ(info.fileSystem, "ext4");
  EXPECT_EQ(info.label, "VOL0");
  EXPECT_EQ(fs::read_symlink(root + "/run/dosdevices/" + std::string(1, first) + ":"), volumes[0].folder);

  ASSERT_TRUE(unmountVolume(volumes[0]));
  manager->rescan();
  EXPECT_EQ(letterOf(volumes[0].folder), '\0');
  EXPECT_EQ(linkTarget(kernel, first), "");

  ASSERT_TRUE(mountVolume(volumes[1]));
  manager->rescan();
  char second = letterOf(volumes[1].folder);
  EXPECT_GE(second, 'D');
  // The first volume's letter has no link at this point, yet it must not go to the second.
  EXPECT_NE(second, first);

  ASSERT_TRUE(mountVolume(volumes[0]));
  manager->rescan();
  EXPECT_EQ(letterOf(volumes[0].folder), first);
  // The manager is gone before the volumes are unmounted; the registry entry checked below has to
  // outlast it.
  manager.reset();
  EXPECT_TRUE(unmountVolume(volumes[0]));
  EXPECT_TRUE(unmountVolume(volumes[1]));

  platform::RegistryHandle key;
  ASSERT_EQ(platform::registryOpenKey(platform::RegistryRoot::LocalMachine, u"System\\MountedDevices", false, key), 0);
  char data[256];
  // size goes in as the capacity of the buffer and comes back as the length of the value, which is
  // why the string below is built from exactly that many bytes.
  std::uint32_t type = 0, size = sizeof data;
  std::u16string name = u"\\DosDevices\\";
  name += static_cast<char16_t>(first);
  name += u":";
  ASSERT_EQ(platform::registryQueryValue(key, name, &type, data, &size), 0);
  EXPECT_EQ(std::string(data, size), "uuid:" + volumes[0].uuid);
}

// Invalidating a volume locks and dismounts it before it writes; a user who may read a machine
// volume's device but never write it through the host must not get its file system taken down.
TEST_F(MountTest, MachineVolumeIsLockedAndDismountedForRootOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  if (runProgram({"mkfs.ext4", "-V"}) != 0) GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) is missing";
  const std::string image = makeImage("machine.img", 8, false);
  const std::string folder = root + "/machine";
  fs::create_directories(folder);
  ASSERT_EQ(runProgram({"mkfs.ext4", "-q", image}), 0);
  if (runProgram({"mount", "-o", "loop", image, folder}) != 0) GTEST_SKIP() << "loop mounts are not possible here";
  startManager(true);
  char letter = 0;
  for (const DriveInfo& d : manager->listDrives()) {
    if (d.rootPath == folder) letter = d.letter;
  }
  ASSERT_NE(letter, 0);
  const std::string link = std::string("\\DosDevices\\") + letter + ":";
  std::string node;
  ASSERT_EQ(manager->rawDevicePath(link, &node), STATUS_SUCCESS);
  // With the node readable, the refusal expected below cannot be put down to missing read
  // permission.
  ASSERT_EQ(chmod(node.c_str(), 0644), 0);  // a device node that everybody may read

  // Opens the volume as the given user and sends the two codes on one handle. A refused open is
  // returned at once; otherwise the first failing code decides the result, and the handle is
  // closed.
  const auto dismountAs = [&](UserIdentity user) {
    std::shared_ptr<FileObject> volume;
    NtStatus status = kernel.openDevice(link, Requestor::forUser(getpid(), std::move(user)), &volume);
    if (!ntSuccess(status)) return status;
    for (std::uint32_t code : {FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME}) {
      status = manager->fileSystemControl(*volume, code);
      if (!ntSuccess(status)) break;
    }
    (void)manager->fileSystemControl(*volume, FSCTL_UNLOCK_VOLUME);  // the lock's status was returned
    kernel.closeHandle(volume);
    return status;
  };
  EXPECT_EQ(dismountAs(UserIdentity{4321, 4321, {}}), STATUS_ACCESS_DENIED);
  EXPECT_TRUE(isMountPoint(folder));
  // Another process walking the mount table (a parallel test's volume watcher) can keep the
  // volume busy for a moment; the driver retries a busy dismount too.
  NtStatus rootStatus = STATUS_UNSUCCESSFUL;
  // The first attempt runs without a pause, and the 49 that may follow wait 100 ms each, so the
  // loop's pauses end after about 5 seconds.
  for (int attempt = 0; attempt < 50 && !ntSuccess(rootStatus); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rootStatus = dismountAs(UserIdentity{0, 0, {}});
  }
  EXPECT_EQ(rootStatus, STATUS_SUCCESS);
  EXPECT_FALSE(isMountPoint(folder));
}

TEST(DriveRecordTest, ListsRoundTripAndTruncationIsRefused) {
  // The second record has a size of 1 << 40, which needs more than 32 bits, and a label beyond
  // ASCII. The third carries a problem text in place of a file system.
  std::vector<DriveRecord> drives = {{'C', DRIVE_FIXED, 100, 40, "", "ext4", "/", "\\Device\\VidavezStorage_vda", ""},
                                     {'E', DRIVE_REMOVABLE, 1ull << 40, 0, "Ferien \xC3\xA4", "FAT32",
                                      "/run/quorvane/drives/E", "\\Device\\QuorvaneDisk0", ""},
                                     {'F', DRIVE_REMOVABLE, 0, 0, "", "", "", "\\Device\\QuorvaneDisk1",
                                      "no FAT file system that can be read on the volume (Invalid argument)"}};
  std::vector<std::uint8_t> bytes;
  for (auto& d : drives) appendDriveRecord(d, &bytes);
  auto parsed = parseDriveRecords(bytes);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, drives);
  // No bytes at all is a valid list without entries, unlike the cut lists below.
  EXPECT_TRUE(parseDriveRecords({})->empty());
  // The cuts fall after the first byte, at byte 20 and just before the last byte. In the last case
  // two records are whole, but the list must be refused rather than returned in part.
  for (std::size_t cut : {std::size_t{1}, std::size_t{20}, bytes.size() - 1}) {
    EXPECT_FALSE(parseDriveRecords(std::span(bytes).first(cut)).has_value()) << cut;
  }
}

TEST(SystemVolumesTest, MountInfoFieldsAreSplitAndUnescaped) {
  // The second line has optional fields before the "-" and the first has none, so type and source
  // have to be found from the separator and not by position. \040 is the octal escape for a space.
  // The line without the expected fields is dropped, which leaves two entries.
  auto entries = parseMountInfo(
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "40 27 8:17 /sub /media/my\\040stick rw shared:5 master:2 - vfat /dev/sdb1 rw,uid=0\n"
      "broken line\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].mountPoint, "/");
  EXPECT_EQ(entries[0].major, 254u);
  EXPECT_EQ(entries[1].mountPoint, "/media/my stick");
  EXPECT_EQ(entries[1].root, "/sub");
  EXPECT_EQ(entries[1].fileSystem, "vfat");
  EXPECT_EQ(entries[1].source, "/dev/sdb1");
  EXPECT_EQ(entries[1].minor, 17u);
}

TEST(SystemVolumesTest, FatIdentityMatchesWhatMkfsWrote) {
  char pattern[] = "/tmp/quor-fatid-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = pattern;
  struct Case {
    int mebibytes;
    const char* fatSize;
    const char* type;
  } cases[] = {{2, "12", "FAT12"}, {40, "16", "FAT16"}, {80, "32", "FAT32"}};
  for (const Case& c : cases) {
    std::string image = dir + "/" + c.type + ".img";
    ASSERT_EQ(truncate(image.c_str(), 0) == 0 || errno == ENOENT, true);
    { std::ofstream(image).close(); }
    ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(c.mebibytes) << 20), 0);
    // The serial number is fixed with -i, so the UUID is known in advance: 1a2b3c4d is reported in
    // upper case, as two halves with a dash. The image keeps its size, since mkfs.fat formats the
    // file that is already there.
    ASSERT_EQ(runProgram({"mkfs.fat", "-F", c.fatSize, "-i", "1a2b3c4d", "-n", "MYLABEL", image}), 0);
    FileSystemIdentity id;
    ASSERT_TRUE(probeFileSystem(image, &id));
    EXPECT_EQ(id.type, c.type);
    EXPECT_EQ(id.uuid, "1A2B-3C4D");
    EXPECT_EQ(id.label, "MYLABEL");
  }
  std::vector<std::uint8_t> zeros(65536);
  // A buffer without any file system's signature must give an empty type rather than a guess.
  EXPECT_EQ(identifyFileSystem(zeros).type, "");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quor::mount
