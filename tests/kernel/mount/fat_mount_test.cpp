// The FAT file system served by this process through FUSE, over an image file made by mkfs.fat:
// programs' calls on the mount, then the image checked by fsck.fat and read by mtools.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "kernel/mount/fat_mount.h"
#include "tests/kernel/mount/image_sectors.h"

namespace quor::mount {
namespace {

namespace fs = std::filesystem;
using namespace quor::kernel;
using test::ImageSectors;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spill(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The standard fixes the output of mt19937, so the same size and seed give the same bytes in any
// run. Tests lean on this: randomBytes(100000, 3) is called again after the unmount to rebuild
// what was written to cut.bin.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Keeps the image and the mount point side by side in one temporary folder. A test formats the
// image, mounts it, works through ordinary file calls, unmounts, and then lets fsck(), mtype() and
// mattrib() look at the same image.
class FatMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is missing";
    char pattern[] = "/tmp/quor-fatmount-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    image_ = root_ / "volume.img";
    mountPoint_ = root_ / "drive";
    fs::create_directories(mountPoint_);
  }
  void TearDown() override {
    // The mount object goes before the folder is deleted, because remove_all would otherwise walk
    // into the drive. root_ is still empty when SetUp skipped, as TearDown runs then too.
    fat_.reset();
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  void format(int mebibytes, const std::string& fatBits = "") {
    // -C makes mkfs.fat create the file itself, with the size counted in KiB: format(4) passes
    // 4096. It refuses a file that already exists, so image_ has to be gone first.
    std::vector<std::string> argv = {"mkfs.fat", "-C", "-n", "QUORTEST"};
    if (!fatBits.empty()) argv.insert(argv.end(), {"-F", fatBits});
    argv.insert(argv.end(), {image_.string(), std::to_string(mebibytes * 1024)});
    ASSERT_EQ(runProgram(argv), 0);
  }

  [[nodiscard]] NtStatus mount(bool writable = true, std::shared_ptr<std::atomic<int>>* flushes = nullptr) {
    auto device = std::make_unique<ImageSectors>(image_.string(), writable);
    // The counter is shared out before the device is moved away; afterwards the test and the
    // mounted device hold the same atomic.
    if (flushes != nullptr) *flushes = device->flushes;
    FatMount::Options options{mountPoint_.string(), geteuid(), getegid(), false, "test"};
    return FatMount::mount(std::move(device), options, &fat_);
  }

  // The image as other FAT readers see it.
  std::string fsck() {
    std::string report;
    int rc = runProgram({"fsck.fat", "-n", image_.string()}, &report);
    // Success is the empty string, so that a failing EXPECT_EQ(fsck(), "") prints the whole
    // report.
    return rc == 0 ? std::string() : "fsck.fat exit " + std::to_string(rc) + ":\n" + report;
  }
  std::string mtype(const std::string& path) {
    std::string out;
    EXPECT_EQ(runProgram({"mtype", "-i", image_.string(), "::" + path}, &out), 0) << path;
    return out;
  }
  std::string mattrib(const std::string& path) {
    std::string out;
    EXPECT_EQ(runProgram({"mattrib", "-i", image_.string(), "::" + path}, &out), 0) << path;
    return out;
  }

  fs::path root_, image_, mountPoint_;
  std::unique_ptr<FatMount> fat_;
};

// A failed open or ioctl yields 0xFFFFFFFF, which no file can have, since FAT attributes take up
// one byte. Opening read-only lets it work on folders too.
std::uint32_t fatAttributes(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0xFFFFFFFF;
  std::uint32_t attributes = 0xFFFFFFFF;
  if (ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attributes) != 0) attributes = 0xFFFFFFFF;
  ::close(fd);
  return attributes;
}

TEST_F(FatMountTest, TreeWrittenThroughTheMountIsReadBackByMtoolsAndCleanForFsck) {
  for (const char* bits : {"12", "16", "32"}) {
    SCOPED_TRACE(std::string("FAT") + bits);
    fat_.reset();
    fs::remove(image_);
    // The FAT type depends on the cluster count, and FAT32 needs at least 65525 clusters: 40 MiB
    // is 81920 sectors of 512 bytes, enough with one sector per cluster. 20 MiB has 40960, which
    // suits FAT16.
    ASSERT_NO_FATAL_FAILURE(format(bits == std::string("32") ? 40 : (bits == std::string("16") ? 20 : 4), bits));
    ASSERT_EQ(mount(), STATUS_SUCCESS);
    const fs::path d = mountPoint_;
    struct stat rootStat {};
    ASSERT_EQ(stat(d.c_str(), &rootStat), 0);
    EXPECT_EQ(rootStat.st_uid, geteuid());
    EXPECT_EQ(rootStat.st_mode & 077, 0u) << "only the owner may enter";

    // f1.bin is empty and so owns no cluster; the nested path makes the loop below create four
    // folders. The umlaut name is split into two literals because a hex escape takes all following
    // hex digits, and \x9F would swallow the 'e'.
    const std::map<std::string, std::string> files = {
        {"lower.txt", "lower"},
        {"UPPER.TXT", "upper"},
        {"Mixed Case Long Name.document", randomBytes(70000, 1)},
        {"f1.bin", ""},
        {"f2.bin", "x"},
        {"gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC.txt",
         "unicode"},
        {"deep/er/still/deeper/leaf.dat", randomBytes(3 << 20, 2)},
    };
    for (const auto& [name, content] : files) {
      fs::create_directories((d / name).parent_path());
      spill(d / name, content);
    }
    // Renamed across folders, deleted, cut and grown with zeros.
    fs::create_directories(d / "moved");
    fs::rename(d / "deep/er/still/deeper/leaf.dat", d / "moved/leaf renamed.dat");
    spill(d / "gone.txt", "bye");
    fs::remove(d / "gone.txt");
    spill(d / "cut.bin", randomBytes(100000, 3));
    fs::resize_file(d / "cut.bin", 5000);
    fs::resize_file(d / "cut.bin", 9000);

    std::set<std::string> listed;
    for (const auto& entry : fs::directory_iterator(d)) listed.insert(entry.path().filename().string());
    EXPECT_EQ(listed,
              (std::set<std::string>{"lower.txt", "UPPER.TXT", "Mixed Case Long Name.document", "f1.bin", "f2.bin",
                                     "gr\xC3\xBC\xC3\x9F"
                                     "e \xE2\x82\xAC.txt",
                                     "deep", "moved", "cut.bin"}));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing 3 MiB of random bytes.
    EXPECT_TRUE(slurp(d / "moved/leaf renamed.dat") == files.at("deep/er/still/deeper/leaf.dat"));

    ASSERT_EQ(fat_->unmount(), STATUS_SUCCESS);
    EXPECT_FALSE(fat_->mounted());
    EXPECT_EQ(fsck(), "");
    EXPECT_TRUE(mtype("/Mixed Case Long Name.document") == files.at("Mixed Case Long Name.document"));
    EXPECT_TRUE(mtype("/moved/leaf renamed.dat") == files.at("deep/er/still/deeper/leaf.dat"));
    EXPECT_EQ(mtype("/f2.bin"), "x");
    std::string cut = mtype("/cut.bin");
    // After the cut to 5000 and the growth to 9000, the first 5000 bytes are the random ones, and
    // the remaining 4000 must be zeros, not the old data that lay there before the cut.
    EXPECT_TRUE(cut.substr(0, 5000) == randomBytes(100000, 3).substr(0, 5000));
    EXPECT_TRUE(cut.substr(5000) == std::string(4000, '\0')) << "growth is zero-filled";
    std::string listing;
    EXPECT_EQ(runProgram({"mdir", "-i", image_.string(), "-b", "::/"}, &listing), 0);
    EXPECT_NE(listing.find("::/f1.bin"), std::string::npos) << listing;
    EXPECT_NE(listing.find("::/lower.txt"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("gone.txt"), std::string::npos) << listing;
  }
}

// chmod and the FAT ioctls are two views of one attribute byte; both survive the unmount.
TEST_F(FatMountTest, AttributesAreSetThroughIoctlAndChmod) {
  ASSERT_NO_FATAL_FAILURE(format(8));
  ASSERT_EQ(mount(), STATUS_SUCCESS);
  const fs::path autorun = mountPoint_ / "Autorun.inf";
  spill(autorun, "[AutoRun]\r\n");
  int fd = ::open(autorun.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::uint32_t hidden = ATTR_HIDDEN | ATTR_ARCH;
  EXPECT_EQ(ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &hidden), 0) << std::strerror(errno);
  std::uint32_t asDirectory = ATTR_DIR;
  EXPECT_NE(ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &asDirectory), 0) << "a file cannot become a folder";
  ::close(fd);
  // The refused call must leave the earlier value as it was, so hidden and archive are still the
  // two bits set.
  EXPECT_EQ(fatAttributes(autorun), ATTR_HIDDEN | ATTR_ARCH);

  spill(mountPoint_ / "keep.txt", "keep");
  // FAT has no permission bits, so taking away the write bits turns into the read-only attribute;
  // the stat below reads it back as a mode without any write bit.
  ASSERT_EQ(chmod((mountPoint_ / "keep.txt").c_str(), 0400), 0);
  EXPECT_TRUE(fatAttributes(mountPoint_ / "keep.txt") & ATTR_RO);
  struct stat st {};
  ASSERT_EQ(stat((mountPoint_ / "keep.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  fs::create_directories(mountPoint_ / "folder");
  EXPECT_EQ(fatAttributes(mountPoint_ / "folder") & ATTR_DIR, static_cast<std::uint32_t>(ATTR_DIR));

  ASSERT_EQ(fat_->unmount(), STATUS_SUCCESS);
  EXPECT_EQ(fsck(), "");
  std::string autorunFlags = mattrib("/Autorun.inf");
  // mattrib prints the flags ahead of the ::/ path, so the search stops at the first colon and
  // letters in the file name cannot match.
  EXPECT_NE(autorunFlags.substr(0, autorunFlags.find(':')).find('H'), std::string::npos) << autorunFlags;
  std::string keepFlags = mattrib("/keep.txt");
  EXPECT_NE(keepFlags.substr(0, keepFlags.find(':')).find('R'), std::string::npos) << keepFlags;
}

// fsync is the only sync: once it returns, the file is on the device for any reader.
TEST_F(FatMountTest, FsyncFlushesTheDeviceAndLeavesTheFileReadable) {
  ASSERT_NO_FATAL_FAILURE(format(16));
  std::shared_ptr<std::atomic<int>> flushes;
  ASSERT_EQ(mount(true, &flushes), STATUS_SUCCESS);
  const std::string content = randomBytes(1 << 20, 4);
  // A new folder is durable once it is synced itself, as on other file systems.
  fs::create_directories(mountPoint_ / "docs");
  const int folder = ::open((mountPoint_ / "docs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  EXPECT_EQ(fsync(folder), 0);
  ::close(folder);
  int fd = ::open((mountPoint_ / "docs/saved.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  // Read after the write, so that flushes caused by the folder's fsync or by the write itself
  // cannot satisfy the check below.
  const int before = flushes->load();
  ASSERT_EQ(fsync(fd), 0);
  EXPECT_GT(flushes->load(), before);
  // Still mounted and open: the image already holds the file. The volume is marked in use
  // while it is mounted, which mtools refuses unless told to read anyway.
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  EXPECT_TRUE(mtype("/docs/saved.bin") == content);
  unsetenv("MTOOLS_SKIP_CHECK");
  ::close(fd);
}

TEST_F(FatMountTest, ReadOnlyDeviceGivesAReadOnlyFileSystem) {
  ASSERT_NO_FATAL_FAILURE(format(4));
  // mtools puts the file in before the mount, since nothing can be created once the device is
  // read-only.
  ASSERT_EQ(runProgram({"mcopy", "-i", image_.string(), "/etc/hostname", "::/host.txt"}), 0);
  ASSERT_EQ(mount(false), STATUS_SUCCESS);
  EXPECT_EQ(slurp(mountPoint_ / "host.txt"), slurp("/etc/hostname"));
  errno = 0;
  EXPECT_LT(::open((mountPoint_ / "new.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600), 0);
  EXPECT_EQ(errno, EROFS);
  EXPECT_NE(::mkdir((mountPoint_ / "dir").c_str(), 0700), 0);
  EXPECT_EQ(errno, EROFS);
}

TEST_F(FatMountTest, DeviceWithoutAFatFileSystemIsNotMounted) {
  // 4 MiB of zeros have the size of a small volume but no boot sector, so the refusal comes from
  // the contents.
  spill(image_, std::string(4 << 20, '\0'));
  EXPECT_FALSE(ntSuccess(mount()));
  EXPECT_EQ(fat_, nullptr);
  struct stat folder {
  }, parent{};
  ASSERT_EQ(stat(mountPoint_.c_str(), &folder), 0);
  ASSERT_EQ(stat(root_.c_str(), &parent), 0);
  // A mounted file system has a device number of its own; equal numbers for the folder and its
  // parent mean that the failed mount left nothing attached.
  EXPECT_EQ(folder.st_dev, parent.st_dev);
}

// A file held open refuses the plain unmount; the forced one keeps every byte written before it.
TEST_F(FatMountTest, BusyMountRefusesUnmountAndForcedTakeDownLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(format(8));
  ASSERT_EQ(mount(), STATUS_SUCCESS);
  const std::string content = randomBytes(300000, 5);
  int fd = ::open((mountPoint_ / "held.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), content.size() / 2), static_cast<ssize_t>(content.size() / 2));
  EXPECT_EQ(fat_->unmount(), STATUS_ACCESS_DENIED);
  EXPECT_TRUE(fat_->mounted());
  // The second half goes through the same descriptor after the refused unmount, which shows that
  // the refusal left the drive in working order.
  ASSERT_EQ(::write(fd, content.data() + content.size() / 2, content.size() - content.size() / 2),
            static_cast<ssize_t>(content.size() - content.size() / 2));
  fat_->forceUnmount();
  EXPECT_FALSE(fat_->mounted());
  struct stat folder {
  }, parent{};
  ASSERT_EQ(stat(mountPoint_.c_str(), &folder), 0);
  ASSERT_EQ(stat(root_.c_str(), &parent), 0);
  EXPECT_EQ(folder.st_dev, parent.st_dev) << "the folder is no longer a mount";
  ::close(fd);
  fat_.reset();
  EXPECT_EQ(fsck(), "");
  EXPECT_TRUE(mtype("/held.bin") == content);
}

// Only the owner gets in; another user is turned away at the drive's root.
TEST_F(FatMountTest, AnotherUserCannotEnter) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_NO_FATAL_FAILURE(format(4));
  fat_.reset();
  auto device = std::make_unique<ImageSectors>(image_.string(), true);
  const uid_t owner = 4321;
  ASSERT_EQ(chown(mountPoint_.c_str(), owner, owner), 0);
  // mkdtemp makes the folder with mode 0700. Without this, other users would already fail at root_
  // and the test would say nothing about the drive.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(FatMount::mount(std::move(device), {mountPoint_.string(), owner, owner, false, "test"}, &fat_),
            STATUS_SUCCESS);
  // Despite its name it creates probe.txt rather than calling stat. A child does it because a
  // dropped user ID cannot be taken back, while the parent process goes on serving the mount. Exit
  // codes: 0 created, 1 EACCES, 2 identity not changed, 3 another error; -1 stands for a child
  // that did not exit normally.
  auto statAs = [&](uid_t uid) {
    pid_t child = fork();
    if (child == 0) {
      // The group IDs go first: once the user ID is no longer root's, the process may not change
      // them.
      if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
      int fd = ::open((mountPoint_ / "probe.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      _exit(fd >= 0 ? 0 : (errno == EACCES ? 1 : 3));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(statAs(owner), 0);
  EXPECT_EQ(statAs(owner + 1), 1);
  struct stat st {};
  ASSERT_EQ(stat((mountPoint_ / "probe.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, owner);
}

}  // namespace
}  // namespace quor::mount
