// Opened storages as drives, end to end: the real driver host with its mount manager, the client
// library or quorctl as the programs, and ordinary tools (cp, sync, fsck.fat) on the drive
// folders and disk exports.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <strings.h>
#include <linux/msdos_fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "../client/real_host.h"
#include "quor/client/control_device.h"
#include "quor/client/disk_device.h"
#include "quor/client/quor_error.h"
#include "quor/imaging/autorun_file.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quor::client::test::RealHost;

constexpr char kPassword[] = "a1b2c3a4";
constexpr char kPin[] = "1234";
constexpr char kLayout[] = "01234567890123456789";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void spill(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string shellWord(const fs::path& path) { return "'" + path.string() + "'"; }

int sh(const std::string& command) {
  const int raw = std::system(command.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

bool isMountPoint(const fs::path& folder) {
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point;
    fields >> id >> parent >> numbers >> root >> point;
    if (point == folder.string()) return true;
  }
  return false;
}

bool waitForMount(const fs::path& folder, std::chrono::seconds limit = 10s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (isMountPoint(folder)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Files with content that is easy to find again and different in every file.
std::map<std::string, std::string> sampleFiles() {
  std::map<std::string, std::string> files;
  std::mt19937 random(7);
  const std::size_t sizes[] = {0, 1, 511, 4096, 70000, 1 << 20};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::string content;
    while (content.size() < sizes[i]) {
      content += "PLAINTEXT MARKER " + std::to_string(i) + " line " + std::to_string(content.size()) + " ";
      content.push_back(static_cast<char>('A' + random() % 26));
    }
    content.resize(sizes[i]);
    files["file" + std::to_string(i) + ".txt"] = content;
  }
  return files;
}

// Writes a fresh FAT file system over the whole disk through its handle, so that every sector
// passes the disk's encryption.
void formatThroughDisk(quor::client::DiskDevice& disk, const fs::path& scratch) {
  const std::int64_t size = disk.partitionLength();
  const fs::path image = scratch / ("fat-" + std::to_string(disk.number()) + ".img");
  fs::remove(image);
  ASSERT_EQ(sh("mkfs.fat -C -n QUORTEST " + shellWord(image) + " " + std::to_string(size / 1024) + " >/dev/null"), 0);
  const std::string bytes = slurp(image);
  ASSERT_EQ(static_cast<std::int64_t>(bytes.size()), size - size % 1024);
  constexpr std::size_t kChunk = 64 * 1024;
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, bytes.size() - at);
    auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, n);
    ASSERT_TRUE(disk.handle().write(static_cast<std::int64_t>(at), data).succeeded()) << at;
  }
  fs::remove(image);
}

std::u16string wide(const fs::path& path) {
  std::string text = path.string();
  return std::u16string(text.begin(), text.end());
}

// One control device for the whole process: the secure channel's session lives as long as the
// process keeps a handle to the driver, and the client agrees its key only once.
quor::client::ControlDevice& sharedControl() {
  static quor::client::ControlDevice control;
  if (!control.isOpen()) control.open();
  return control;
}

// The decrypted volume of a removed storage, read through a disk opened again read-only and
// given no letter, into an image file.
void readVolume(const fs::path& container, const fs::path& image) {
  quor::client::ControlDevice& control = sharedControl();
  const std::uint64_t number = control.createDisk();
  {
    quor::client::DiskDevice disk(number);
    disk.attach(wide(container), true, 0, 0);
    disk.openWithPin(kLayout, kPin);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(disk.partitionLength()));
    ASSERT_TRUE(disk.handle().read(0, bytes).succeeded());
    spill(image, std::string(bytes.begin(), bytes.end()));
  }
  control.removeDisk(number);
}

class DriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is missing: drives cannot be mounted here";
  }
  static fs::path runtime() { return RealHost::instance().root() / "run"; }
  static fs::path driveFolder(char16_t letter) {
    return runtime() / "drives" / std::string(1, static_cast<char>(letter));
  }

  // A new storage in the container, formatted FAT and given the letter; the disk's number comes
  // back. Call through ASSERT_NO_FATAL_FAILURE.
  static void createDrive(const fs::path& container, const std::u16string& name, char16_t letter,
                          std::uint64_t* number) {
    *number = sharedControl().createDisk();
    quor::client::DiskDevice disk(*number);
    disk.attach(wide(container), false, 0, 0);
    disk.createWithPassword(kPassword, name);
    ASSERT_NO_FATAL_FAILURE(formatThroughDisk(disk, RealHost::instance().scratch()));
    disk.assignDriveLetter(letter);
    ASSERT_EQ(disk.getDriveLetter(), letter);
  }

  // The same, and its file system mounted in the drive's folder, which comes back.
  static void createMountedDrive(const fs::path& container, const std::u16string& name, char16_t letter,
                                 std::uint64_t* number, fs::path* drive) {
    ASSERT_NO_FATAL_FAILURE(createDrive(container, name, letter, number));
    *drive = driveFolder(letter);
    ASSERT_TRUE(waitForMount(*drive)) << *drive;
  }

  // The storage in the container opened again by its PIN as drive `letter`, and mounted.
  static void reopenDrive(const fs::path& container, char16_t letter, std::uint64_t* number) {
    *number = sharedControl().createDisk();
    {
      quor::client::DiskDevice disk(*number);
      disk.attach(wide(container), false, 0, 0);
      disk.openWithPin(kLayout, kPin);
      disk.assignDriveLetter(letter);
      ASSERT_EQ(disk.getDriveLetter(), letter);
    }
    ASSERT_TRUE(waitForMount(driveFolder(letter))) << driveFolder(letter);
  }
};

TEST_F(DriveTest, FilesCopiedOntoADriveComeBackAfterReopeningWithThePin) {
  RealHost& host = RealHost::instance();
  const fs::path container = host.makeFile("round trip.vol", 8 << 20);
  const fs::path sources = host.scratch() / "sources";
  fs::create_directories(sources);
  const auto files = sampleFiles();
  for (const auto& [name, content] : files) spill(sources / name, content);

  quor::client::ControlDevice& control = sharedControl();
  std::uint64_t first = 0;
  fs::path drive;
  ASSERT_NO_FATAL_FAILURE(createMountedDrive(container, u"Round trip", u'K', &first, &drive));
  ASSERT_EQ(sh("cp " + shellWord(sources) + "/* " + shellWord(drive) + "/"), 0);
  ASSERT_EQ(sh("mkdir " + shellWord(drive / "sub") + " && cp " + shellWord(sources / "file4.txt") + " " +
               shellWord(drive / "sub" / "nested.txt")),
            0);

  control.removeDisk(first);
  EXPECT_FALSE(isMountPoint(drive));
  EXPECT_FALSE(fs::exists(runtime() / "disks" / ("QuorvaneDisk" + std::to_string(first))));
  std::string target;
  EXPECT_NE(quor::platform::DeviceHandle::querySymbolicLink("\\DosDevices\\K:", &target), 0) << target;

  const std::string stored = slurp(container);
  for (const auto& [name, content] : files) {
    if (content.size() >= 64) {
      EXPECT_EQ(stored.find(content.substr(0, 64)), std::string::npos) << name;
    }
  }
  EXPECT_EQ(stored.find("PLAINTEXT MARKER"), std::string::npos);

  std::uint64_t second = 0;
  ASSERT_NO_FATAL_FAILURE(reopenDrive(container, u'K', &second));
  EXPECT_EQ(second, first + 1);
  for (const auto& [name, content] : files) EXPECT_TRUE(slurp(drive / name) == content) << name;
  EXPECT_TRUE(slurp(drive / "sub" / "nested.txt") == files.at("file4.txt"));

  // What removal left in the container is a clean file system: read through a disk that is
  // opened again but given no letter, so nothing has it mounted.
  control.removeDisk(second);
  const fs::path copy = host.scratch() / "check.img";
  ASSERT_NO_FATAL_FAILURE(readVolume(container, copy));
  EXPECT_EQ(sh("fsck.fat -n " + shellWord(copy) + " >" + shellWord(host.scratch() / "fsck.txt") + " 2>&1"), 0)
      << slurp(host.scratch() / "fsck.txt");
}

TEST_F(DriveTest, ExportOfAnOpenDriveIsACleanFatFileSystem) {
  RealHost& host = RealHost::instance();
  const fs::path container = host.makeFile("fsck.vol", 4 << 20);
  quor::client::ControlDevice& control = sharedControl();
  std::uint64_t number = 0;
  fs::path drive;
  ASSERT_NO_FATAL_FAILURE(createMountedDrive(container, u"Checked", u'L', &number, &drive));
  spill(host.scratch() / "one.bin", std::string(300000, 'x'));
  ASSERT_EQ(sh("cp " + shellWord(host.scratch() / "one.bin") + " " + shellWord(drive) + "/ && sync -f " +
               shellWord(drive / "one.bin") + " && sync -f " +
               shellWord(runtime() / "disks" / ("QuorvaneDisk" + std::to_string(number)))),
            0);
  const fs::path exported = runtime() / "disks" / ("QuorvaneDisk" + std::to_string(number));
  EXPECT_EQ(sh("fsck.fat -n " + shellWord(exported) + " >/dev/null 2>&1"), 0);
  control.removeDisk(number);
}

TEST_F(DriveTest, BusyDriveIsWaitedForAndLosesNothing) {
  RealHost& host = RealHost::instance();
  const fs::path container = host.makeFile("busy.vol", 4 << 20);
  quor::client::ControlDevice& control = sharedControl();
  std::uint64_t number = 0;
  fs::path drive;
  ASSERT_NO_FATAL_FAILURE(createMountedDrive(container, u"Busy", u'M', &number, &drive));
  const std::string content(200000, 'q');
  // Written and still open when the removal starts; the program lets go a second later, well
  // within the dismount's retries, and only then may the file system go.
  const int fd = ::open((drive / "held.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  auto release = std::async(std::launch::async, [fd] {
    std::this_thread::sleep_for(1s);
    ::close(fd);
  });
  const auto started = std::chrono::steady_clock::now();
  control.removeDisk(number);
  const auto took = std::chrono::steady_clock::now() - started;
  release.wait();
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s) << "the dismount should succeed on a retry, not run out of them";
  EXPECT_FALSE(isMountPoint(drive));

  std::uint64_t again = 0;
  ASSERT_NO_FATAL_FAILURE(reopenDrive(container, u'M', &again));
  const std::string kept = slurp(drive / "held.txt");
  EXPECT_EQ(kept.size(), content.size());
  EXPECT_EQ(kept.find_first_not_of('q'), std::string::npos) << "bytes lost from " << kept.find_first_not_of('q');
  control.removeDisk(again);
}

// A program that never lets go: the removal runs out of dismount retries and takes the drive away
// under the open file. Everything the program wrote must still reach the container.
TEST_F(DriveTest, FileHeldOpenPastTheRetriesKeepsEveryByte) {
  RealHost& host = RealHost::instance();
  const fs::path container = host.makeFile("held open.vol", 4 << 20);
  quor::client::ControlDevice& control = sharedControl();
  std::uint64_t number = 0;
  fs::path drive;
  ASSERT_NO_FATAL_FAILURE(createMountedDrive(container, u"Held open", u'N', &number, &drive));

  // Printable text without line breaks, so that the shell can carry it as a word.
  std::string content(200000, ' ');
  std::mt19937 random(11);
  for (char& c : content) c = static_cast<char>('!' + random() % 94);
  const fs::path source = host.scratch() / "held-source.txt";
  spill(source, content);
  const fs::path target = drive / "held.txt";
  // The shell writes through its own standard output and becomes the sleep that keeps it: no
  // descriptor of the file is ever closed and nothing is synced, so the file system hears of
  // the file only through its writes.
  std::string program = "/bin/sh";
  std::string script = "exec >\"$1\" && printf '%s' \"$(cat \"$2\")\" && exec sleep 60";
  std::string targetText = target.string(), sourceText = source.string();
  std::vector<char*> argv{program.data(),    const_cast<char*>("-c"), script.data(), const_cast<char*>("holder"),
                          targetText.data(), sourceText.data(),       nullptr};
  pid_t holder = -1;
  ASSERT_EQ(posix_spawn(&holder, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  const auto endHolder = [&] {
    if (holder <= 0) return;
    kill(holder, SIGKILL);
    int status = 0;
    waitpid(holder, &status, 0);
    holder = -1;
  };
  struct AtExit {
    std::function<void()> run;
    ~AtExit() { run(); }
  } holderEnds{endHolder};
  bool written = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !written && std::chrono::steady_clock::now() < until;) {
    struct stat st {};
    written = ::stat(target.c_str(), &st) == 0 && st.st_size == static_cast<off_t>(content.size());
    if (!written) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(written);

  control.removeDisk(number);
  EXPECT_FALSE(isMountPoint(drive));
  endHolder();

  std::uint64_t again = 0;
  ASSERT_NO_FATAL_FAILURE(reopenDrive(container, u'N', &again));
  const std::string kept = slurp(target);
  EXPECT_EQ(kept.size(), content.size());
  EXPECT_TRUE(kept == content) << "first difference at "
                               << std::mismatch(kept.begin(), kept.end(), content.begin(), content.end()).first -
                                      kept.begin();
  control.removeDisk(again);
}

// A tree that programs write through a drive (cp -r, dd, the product's own autorun file with its
// hidden attribute) is, once the storage is removed, a clean FAT volume that mtools reads back
// name for name and byte for byte.
TEST_F(DriveTest, TreeWrittenByProgramsIsCleanForFsckAndReadByMtools) {
  RealHost& host = RealHost::instance();
  const fs::path container = host.makeFile("tree.vol", 48 << 20);
  const fs::path tree = host.scratch() / "tree";
  fs::remove_all(tree);
  std::mt19937 random(17);
  auto bytes = [&](std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(random());
    return s;
  };
  const std::vector<std::string> names = {"lower.txt",      "UPPER.TXT",
                                          "Mixed.Txt",      "a long name with spaces.text",
                                          "f1.bin",         "f2.bin",
                                          "F1.BIN.bak",     "caf\xC3\xA9 \xE2\x82\xAC.txt",
                                          "empty",          "name.with.many.dots",
                                          "1234567890.abcd"};
  fs::create_directories(tree / "top" / "many");
  std::size_t size = 0;
  for (const std::string& name : names) {
    spill(tree / "top" / name, bytes(size));
    size = size * 3 + 1;
  }
  fs::create_directories(tree / "top" / "one" / "two" / "three" / "four" / "five");
  spill(tree / "top" / "one" / "two" / "three" / "four" / "five" / "deep.dat", bytes(200000));
  for (int i = 0; i < 40; ++i)
    spill(tree / "top" / "many" / ("file number " + std::to_string(i) + ".log"), bytes(i * 997));
  spill(tree / "big.bin", bytes(12 << 20));

  quor::client::ControlDevice& control = sharedControl();
  std::uint64_t number = 0;
  fs::path drive;
  ASSERT_NO_FATAL_FAILURE(createMountedDrive(container, u"Tree", u'T', &number, &drive));
  ASSERT_EQ(sh("cp -r " + shellWord(tree / "top") + " " + shellWord(drive) + "/"), 0);
  ASSERT_EQ(sh("dd if=" + shellWord(tree / "big.bin") + " of=" + shellWord(drive / "top" / "big.bin") +
               " bs=1M conv=fsync status=none"),
            0);
  // Renamed across folders and deleted, as programs do.
  ASSERT_EQ(
      sh("mv " + shellWord(drive / "top" / "many" / "file number 3.log") + " " +
         shellWord(drive / "top" / "moved.log") + " && rm " + shellWord(drive / "top" / "many" / "file number 4.log")),
      0);
  fs::rename(tree / "top" / "many" / "file number 3.log", tree / "top" / "moved.log");
  fs::copy_file(tree / "big.bin", tree / "top" / "big.bin");
  fs::remove(tree / "top" / "many" / "file number 4.log");
  {
    quor::imaging::DosDevicesFolders letters((runtime() / "dosdevices").string());
    quor::imaging::AutorunFile autorun(letters);
    autorun.entries()[u"label"] = u"Tree";
    ASSERT_TRUE(autorun.write(u'T', quor::imaging::FILE_ATTRIBUTE_HIDDEN));
  }
  {
    const int fd = ::open((drive / "Autorun.inf").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::uint32_t attributes = 0;
    EXPECT_EQ(ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attributes), 0);
    EXPECT_TRUE(attributes & ATTR_HIDDEN) << attributes;
    ::close(fd);
  }
  control.removeDisk(number);

  const fs::path image = host.scratch() / "tree.img";
  ASSERT_NO_FATAL_FAILURE(readVolume(container, image));
  const fs::path report = host.scratch() / "tree-check.txt";
  EXPECT_EQ(sh("fsck.fat -n " + shellWord(image) + " >" + shellWord(report) + " 2>&1"), 0) << slurp(report);
  const fs::path copied = host.scratch() / "tree-copied";
  fs::remove_all(copied);
  fs::create_directories(copied);
  EXPECT_EQ(sh("LC_ALL=C.UTF-8 mcopy -s -n -i " + shellWord(image) + " ::/top " + shellWord(copied) + "/ >" +
               shellWord(report) + " 2>&1"),
            0)
      << slurp(report);
  EXPECT_EQ(
      sh("diff -r " + shellWord(tree / "top") + " " + shellWord(copied / "top") + " >" + shellWord(report) + " 2>&1"),
      0)
      << slurp(report);
  EXPECT_EQ(sh("mattrib -i " + shellWord(image) + " ::/Autorun.inf >" + shellWord(report) + " 2>&1"), 0);
  const std::string flags = slurp(report);
  EXPECT_NE(flags.substr(0, flags.find(':')).find('H'), std::string::npos) << flags;
}

// A whole-device storage named by the interface under which the device list shows the device.
TEST_F(DriveTest, StorageOnADeviceNamedByItsInterfaceOpensByPin) {
  RealHost& host = RealHost::instance();
  const fs::path image = host.makeFile("stick W.img", 4 << 20);
  ASSERT_TRUE(host.defineRemovableDrive('W', image));
  quor::client::ControlDevice& control = sharedControl();
  const std::u16string iface = u"\\??\\VIDAVEZ#static-w#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  bool listed = false;
  for (auto until = std::chrono::steady_clock::now() + 5s; !listed && std::chrono::steady_clock::now() < until;) {
    const auto names = control.listDiskInterfaces();
    listed = std::find(names.begin(), names.end(), iface) != names.end();
    if (!listed) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(listed);
  ASSERT_TRUE(quor::client::isDevicePath(iface));

  const std::uint64_t created = control.createDisk();
  {
    quor::client::DiskDevice disk(created);
    disk.attach(iface, false, 0, 0);
    disk.createWithPassword(kPassword, u"Stick");
  }
  control.removeDisk(created);
  // The header went into the image that stands for the device.
  EXPECT_TRUE(control.probeVolume(wide(image), 0));
  EXPECT_TRUE(control.probeVolume(iface, 0));
  EXPECT_EQ(control.readDescription(iface, 0), u"Stick");

  const std::uint64_t opened = control.createDisk();
  {
    quor::client::DiskDevice disk(opened);
    disk.attach(iface, false, 0, 0);
    disk.openWithPin(kLayout, kPin);
    disk.queryInfo();
    EXPECT_TRUE(disk.isDevice);
    EXPECT_TRUE(disk.containerPath == iface);
    EXPECT_EQ(disk.dataSize, (4 << 20) - 4096);
  }
  EXPECT_EQ(control.findDiskByPath(iface), opened);
  control.removeDisk(opened);

  const std::uint64_t unknown = control.createDisk();
  {
    quor::client::DiskDevice disk(unknown);
    int code = 0;
    try {
      disk.attach(u"\\??\\VIDAVEZ#static-v#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", false, 0, 0);
    } catch (const quor::client::QuorError& error) {
      code = error.code();
    }
    EXPECT_EQ(code, 2) << "an interface that does not exist is a file that is not found";
  }
  control.removeDisk(unknown);
}

// One entry of a folder tree as seen through stat and read: what a comparison of two trees needs.
struct TreeEntry {
  bool folder = false;
  std::string content;
  bool writable = false;
  std::int64_t modified = 0;
};

std::map<std::string, TreeEntry> readTree(const fs::path& root) {
  std::map<std::string, TreeEntry> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0) << it->path();
    TreeEntry entry;
    entry.folder = S_ISDIR(st.st_mode);
    if (!entry.folder) entry.content = slurp(it->path());
    entry.writable = (st.st_mode & S_IWUSR) != 0;
    entry.modified = st.st_mtim.tv_sec;
    entries[fs::relative(it->path(), root).string()] = std::move(entry);
  }
  return entries;
}

// The drive's tree against the plain folder's: same paths and kinds, files with the same bytes,
// write permission and mtime. Files whose time was set explicitly to an even second carry it
// exactly; the others were stamped "now" on both sides a moment apart, and FAT keeps two seconds.
void expectSameTree(const fs::path& drive, const fs::path& plain, const std::set<std::string>& exactTimes,
                    const std::string& when) {
  SCOPED_TRACE(when);
  const auto got = readTree(drive), want = readTree(plain);
  std::string gotNames, wantNames;
  for (const auto& [name, entry] : got) gotNames += name + (entry.folder ? "/\n" : "\n");
  for (const auto& [name, entry] : want) wantNames += name + (entry.folder ? "/\n" : "\n");
  ASSERT_EQ(gotNames, wantNames);
  for (const auto& [name, entry] : want) {
    const TreeEntry& seen = got.at(name);
    if (entry.folder) continue;
    EXPECT_EQ(seen.content.size(), entry.content.size()) << name;
    EXPECT_TRUE(seen.content == entry.content)
        << name << " differs first at "
        << std::mismatch(seen.content.begin(), seen.content.end(), entry.content.begin(), entry.content.end()).first -
               seen.content.begin();
    EXPECT_EQ(seen.writable, entry.writable) << name;
    if (exactTimes.count(name) != 0) {
      EXPECT_EQ(seen.modified, entry.modified) << name;
    } else {
      EXPECT_LE(std::llabs(seen.modified - entry.modified), 2) << name << " " << seen.modified << " " << entry.modified;
    }
  }
}

// Names that FAT accepts, long and short, mixed case and not ASCII; no two of them differ only in
// case, so that any of them may sit together in one folder.
const std::vector<std::string>& modelNames() {
  static const std::vector<std::string> names{"README.TXT",
                                              "data1.bin",
                                              "Mixed Case Long Name.Document",
                                              "x",
                                              "a.b",
                                              "Notes for Monday.txt",
                                              "Ünïcødé café.txt",
                                              "Ёлка",
                                              "日本語のファイル.dat",
                                              "Sub Folder",
                                              "DIR2",
                                              "deep.er",
                                              "2024 Report (final).pdf",
                                              "trailing.dots.in.name.log"};
  return names;
}

// A seeded random sequence of POSIX operations on a drive and on a plain folder, which must look
// alike after every step, again after the storage is removed and opened by its PIN, and whose
// volume fsck.fat then finds clean. Calls at FAT's limits (past 4 GiB - 1, a name too long, a
// link, another case of a name) must fail on the drive and change nothing the tree shows.
// QUOR_DRIVE_MODEL_STEPS sets the number of steps (default
// 150), QUOR_DRIVE_MODEL_SEED the seed.
TEST_F(DriveTest, RandomOperationsMatchAPlainFolderBeforeAndAfterReopening) {
  const char* stepsText = std::getenv("QUOR_DRIVE_MODEL_STEPS");
  const char* seedText = std::getenv("QUOR_DRIVE_MODEL_SEED");
  const int steps = stepsText != nullptr ? std::max(1, std::atoi(stepsText)) : 150;
  const unsigned seed = seedText != nullptr && *seedText != '\0'
                            ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10))
                            : static_cast<unsigned>(std::random_device{}());
  std::printf("drive model: %d steps, QUOR_DRIVE_MODEL_SEED=%u\n", steps, seed);
  SCOPED_TRACE("QUOR_DRIVE_MODEL_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };

  RealHost& host = RealHost::instance();
  const fs::path container = host.makeFile("model.vol", 24 << 20);
  const fs::path plain = host.scratch() / "model-plain";
  fs::remove_all(plain);
  fs::create_directories(plain);
  quor::client::ControlDevice& control = sharedControl();
  std::uint64_t number = 0;
  fs::path drive;
  ASSERT_NO_FATAL_FAILURE(createMountedDrive(container, u"Model", u'R', &number, &drive));
  std::set<std::string> exactTimes;
  std::map<std::string, int> done;

  // Both sides' result of one call: the same success, or the same error.
  auto both = [&](const std::string& what, const std::function<int(const fs::path&)>& call) {
    errno = 0;
    const int onDrive = call(drive);
    const int driveErrno = onDrive < 0 ? errno : 0;
    errno = 0;
    const int onPlain = call(plain);
    const int plainErrno = onPlain < 0 ? errno : 0;
    EXPECT_EQ(driveErrno, plainErrno) << what << ": drive " << std::strerror(driveErrno) << ", plain folder "
                                      << std::strerror(plainErrno);
  };
  auto writeAt = [](const fs::path& path, int flags, const std::string& bytes, off_t at) {
    const int fd = ::open(path.c_str(), O_WRONLY | flags, 0644);
    if (fd < 0) return -1;
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), at);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return written == static_cast<ssize_t>(bytes.size()) ? 0 : -1;
  };

  for (int step = 0; step < steps; ++step) {
    // What there is, from the plain folder.
    std::vector<std::string> folders{""}, files, writableFiles, emptyFolders;
    for (auto it = fs::recursive_directory_iterator(plain); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = fs::relative(it->path(), plain).string();
      if (it->is_directory()) {
        folders.push_back(name);
        if (fs::is_empty(it->path())) emptyFolders.push_back(name);
      } else {
        files.push_back(name);
        if ((fs::status(it->path()).permissions() & fs::perms::owner_write) != fs::perms::none) {
          writableFiles.push_back(name);
        }
      }
    }
    // A name that nothing in the folder has yet, case aside.
    auto freshName = [&](const std::string& folder) -> std::string {
      const auto& names = modelNames();
      for (int tries = 0; tries < 20; ++tries) {
        const std::string name = names[below(names.size())];
        bool taken = false;
        for (const auto& entry : fs::directory_iterator(plain / folder)) {
          taken = taken || strcasecmp(entry.path().filename().c_str(), name.c_str()) == 0;
        }
        if (!taken) return folder.empty() ? name : (fs::path(folder) / name).string();
      }
      return "";
    };
    auto randomBytes = [&](std::size_t n) {
      std::string s(n, '\0');
      for (char& c : s) c = static_cast<char>(random());
      return s;
    };
    auto depth = [](const std::string& path) { return std::count(path.begin(), path.end(), '/'); };

    std::string did;
    // Creating files and folders twice as often as the others, so that the tree grows.
    const std::size_t pick = below(13);
    switch (pick == 10 ? 0 : pick == 11 ? 5 : pick) {
      case 0: {  // create a file with some bytes
        const std::string name = freshName(folders[below(folders.size())]);
        if (name.empty()) break;
        const std::string bytes = randomBytes(below(3) == 0 ? 0 : below(9000));
        did = "create " + name + " with " + std::to_string(bytes.size());
        both(did, [&](const fs::path& root) { return writeAt(root / name, O_CREAT | O_EXCL, bytes, 0); });
        exactTimes.erase(name);
        break;
      }
      case 1:
      case 2: {  // write at an offset, sometimes past the end
        if (writableFiles.empty()) break;
        const std::string name = writableFiles[below(writableFiles.size())];
        const auto size = static_cast<std::size_t>(fs::file_size(plain / name));
        const off_t at = static_cast<off_t>(below(size + 6000));
        const std::string bytes = randomBytes(1 + below(7000));
        did = "pwrite " + name + " " + std::to_string(bytes.size()) + " at " + std::to_string(at) + " (size " +
              std::to_string(size) + ")";
        both(did, [&](const fs::path& root) { return writeAt(root / name, 0, bytes, at); });
        exactTimes.erase(name);
        break;
      }
      case 3: {  // truncate shorter or longer
        if (writableFiles.empty()) break;
        const std::string name = writableFiles[below(writableFiles.size())];
        const auto size = static_cast<std::size_t>(fs::file_size(plain / name));
        // Always to another size: a truncate that changes nothing need not touch the mtime, and
        // ext4 does while the drive does not.
        const off_t length = static_cast<off_t>(size > 0 && below(2) == 0 ? below(size) : size + 1 + below(10000));
        did = "truncate " + name + " to " + std::to_string(length);
        both(did, [&](const fs::path& root) { return ::truncate((root / name).c_str(), length); });
        exactTimes.erase(name);
        break;
      }
      case 4: {  // rename a file, within or across folders, sometimes onto another file
        if (writableFiles.empty()) break;
        const std::string from = writableFiles[below(writableFiles.size())];
        std::string to;
        if (below(3) == 0 && writableFiles.size() > 1) {
          to = writableFiles[below(writableFiles.size())];
        } else {
          to = freshName(below(2) == 0 ? fs::path(from).parent_path().string() : folders[below(folders.size())]);
        }
        if (to.empty() || to == from) break;
        did = "rename " + from + " to " + to;
        both(did, [&](const fs::path& root) { return ::rename((root / from).c_str(), (root / to).c_str()); });
        if (exactTimes.erase(from) != 0) {
          exactTimes.insert(to);
        } else {
          exactTimes.erase(to);
        }
        break;
      }
      case 5: {  // mkdir
        const std::string folder = folders[below(folders.size())];
        if (depth(folder) >= 3) break;
        const std::string name = freshName(folder);
        if (name.empty()) break;
        did = "mkdir " + name;
        both(did, [&](const fs::path& root) { return ::mkdir((root / name).c_str(), 0755); });
        break;
      }
      case 6: {  // rmdir of an empty folder
        if (emptyFolders.empty()) break;
        const std::string name = emptyFolders[below(emptyFolders.size())];
        did = "rmdir " + name;
        both(did, [&](const fs::path& root) { return ::rmdir((root / name).c_str()); });
        break;
      }
      case 7: {  // unlink
        if (writableFiles.empty()) break;
        const std::string name = writableFiles[below(writableFiles.size())];
        did = "unlink " + name;
        both(did, [&](const fs::path& root) { return ::unlink((root / name).c_str()); });
        exactTimes.erase(name);
        break;
      }
      case 8: {  // mtime on an even second, between 1990 and 2030
        if (files.empty()) break;
        const std::string name = files[below(files.size())];
        const timespec times[2] = {{UTIME_OMIT, UTIME_OMIT},
                                   {static_cast<time_t>(631152000 + 2 * below(630000000)), 0}};
        did = "utimensat " + name + " " + std::to_string(times[1].tv_sec);
        both(did, [&](const fs::path& root) { return ::utimensat(AT_FDCWD, (root / name).c_str(), times, 0); });
        exactTimes.insert(name);
        break;
      }
      case 9: {  // toggle the owner's write bit: the read-only attribute
        if (files.empty()) break;
        const std::string name = files[below(files.size())];
        did = "chmod u^w " + name;
        both(did, [&](const fs::path& root) {
          struct stat st {};
          if (::stat((root / name).c_str(), &st) != 0) return -1;
          return ::chmod((root / name).c_str(), (st.st_mode & 07777) ^ S_IWUSR);
        });
        break;
      }
      case 12: {  // a call at one of FAT's limits: refused on the drive alone, nothing changes
        if (writableFiles.empty()) break;
        const std::string name = writableFiles[below(writableFiles.size())];
        const fs::path onDrive = drive / name;
        constexpr off_t kLimit = 0xFFFFFFFFll;
        const std::string upper = [&] {
          std::string u = fs::path(name).filename().string();
          for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          return (fs::path(name).parent_path() / u).string();
        }();
        const std::pair<std::string, std::function<int()>> limits[] = {
            {"pwrite past 4 GiB - 1",
             [&] { return writeAt(onDrive, 0, "x", kLimit + static_cast<off_t>(below(9000))); }},
            {"truncate to 4 GiB", [&] { return ::truncate(onDrive.c_str(), kLimit + 1); }},
            {"a 256-unit name",
             [&] { return ::mkdir((drive / fs::path(name).parent_path() / std::string(256, 'x')).c_str(), 0755); }},
            {"symlink", [&] { return ::symlink("x", (onDrive.string() + "-link").c_str()); }},
            {"exclusive create of " + upper, [&] { return writeAt(drive / upper, O_CREAT | O_EXCL, "x", 0); }},
        };
        const int errors[] = {EFBIG, EFBIG, ENAMETOOLONG, EPERM, EEXIST};
        const std::size_t which = below(std::size(limits));
        did = "limit " + limits[which].first + " on " + name;
        errno = 0;
        const int result = limits[which].second();
        EXPECT_EQ(result < 0 ? errno : 0, errors[which]) << did << ": " << std::strerror(errno);
        break;
      }
    }
    if (did.empty()) continue;
    ++done[did.substr(0, did.find(' '))];
    ASSERT_NO_FATAL_FAILURE(expectSameTree(drive, plain, exactTimes, "step " + std::to_string(step) + ": " + did));
    if (HasFailure()) break;
  }

  std::string tally;
  for (const auto& [operation, count] : done) tally += " " + operation + " " + std::to_string(count);
  std::printf("drive model: done:%s; %zu entries at the end\n", tally.c_str(), readTree(plain).size());
  control.removeDisk(number);
  ASSERT_FALSE(isMountPoint(drive));
  std::uint64_t again = 0;
  ASSERT_NO_FATAL_FAILURE(reopenDrive(container, u'R', &again));
  expectSameTree(drive, plain, exactTimes, "after reopening");
  control.removeDisk(again);

  const fs::path image = host.scratch() / "model.img", report = host.scratch() / "model-fsck.txt";
  ASSERT_NO_FATAL_FAILURE(readVolume(container, image));
  EXPECT_EQ(sh("fsck.fat -n " + shellWord(image) + " >" + shellWord(report) + " 2>&1"), 0) << slurp(report);
}

// A volume written by mtools reads back through a drive: long names with their case, sizes,
// bytes, times and the hidden and read-only attributes. mtools writes into a FAT image here, and
// the image goes into a new storage through its disk's handle, with no drive mounted, so that
// every sector passes the storage's encryption; then the storage is opened by its PIN as a drive.
TEST_F(DriveTest, TreeWrittenByMtoolsReadsBackThroughADrive) {
  RealHost& host = RealHost::instance();
  const fs::path container = host.makeFile("mtools.vol", 8 << 20);
  const fs::path base = host.scratch() / "mtools";
  fs::remove_all(base);
  const fs::path sources = base / "sources";
  fs::create_directories(sources / "Long Folder Name" / "Inner");
  struct Source {
    std::string path;
    std::size_t size;
    std::int64_t modified;
    std::string attributes;
  };
  const std::vector<Source> tree{{"README.TXT", 0, 946684800, ""},
                                 {"Mixed Case Long Name.Document", 5000, 1234567890, "+h"},
                                 {"Ünïcødé café.txt", 70001, 1600000000, "+r"},
                                 {"Long Folder Name/Hidden And Read Only.bin", 4096, 1000000000, "+h +r"},
                                 {"Long Folder Name/Inner/deep file.data", 130000, 1700000000, ""},
                                 {"Long Folder Name/DATA1.BIN", 1, 1500000000, ""}};
  std::mt19937 random(23);
  for (const Source& file : tree) {
    std::string bytes(file.size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    spill(sources / file.path, bytes);
    const timespec times[2] = {{file.modified, 0}, {file.modified, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (sources / file.path).c_str(), times, 0), 0);
  }

  quor::client::ControlDevice& control = sharedControl();
  const std::uint64_t created = control.createDisk();
  {
    quor::client::DiskDevice disk(created);
    disk.attach(wide(container), false, 0, 0);
    disk.createWithPassword(kPassword, u"Mtools");
    const std::int64_t size = disk.partitionLength();
    const fs::path image = base / "volume.img", report = base / "mtools.txt";
    ASSERT_EQ(sh("mkfs.fat -C -n MTOOLS " + shellWord(image) + " " + std::to_string(size / 1024) + " >/dev/null"), 0);
    const std::string mtools = "LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 ";
    const std::string target = " -i " + shellWord(image) + " ";
    ASSERT_EQ(sh(mtools + "mmd" + target + "'::/Long Folder Name' '::/Long Folder Name/Inner' >" + shellWord(report) +
                 " 2>&1"),
              0)
        << slurp(report);
    for (const Source& file : tree) {
      ASSERT_EQ(sh(mtools + "mcopy -m" + target + shellWord(sources / file.path) + " '::/" + file.path + "' >" +
                   shellWord(report) + " 2>&1"),
                0)
          << file.path << ": " << slurp(report);
      if (!file.attributes.empty()) {
        ASSERT_EQ(sh(mtools + "mattrib" + target + file.attributes + " '::/" + file.path + "' >" + shellWord(report) +
                     " 2>&1"),
                  0)
            << file.path << ": " << slurp(report);
      }
    }
    const std::string bytes = slurp(image);
    constexpr std::size_t kChunk = 64 * 1024;
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
      const std::size_t n = std::min(kChunk, bytes.size() - at);
      auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, n);
      ASSERT_TRUE(disk.handle().write(static_cast<std::int64_t>(at), data).succeeded()) << at;
    }
  }
  control.removeDisk(created);

  std::uint64_t opened = 0;
  ASSERT_NO_FATAL_FAILURE(reopenDrive(container, u'P', &opened));
  const fs::path drive = driveFolder(u'P');
  std::set<std::string> listed, expected{"Long Folder Name", "Long Folder Name/Inner"};
  for (auto it = fs::recursive_directory_iterator(drive); it != fs::recursive_directory_iterator(); ++it) {
    listed.insert(fs::relative(it->path(), drive).string());
  }
  for (const Source& file : tree) expected.insert(file.path);
  EXPECT_EQ(listed, expected);
  for (const Source& file : tree) {
    SCOPED_TRACE(file.path);
    const fs::path path = drive / file.path;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(file.size));
    EXPECT_TRUE(slurp(path) == slurp(sources / file.path));
    EXPECT_EQ(st.st_mtim.tv_sec, file.modified) << "every time here is on an even second";
    const bool readOnly = file.attributes.find("+r") != std::string::npos;
    const bool hidden = file.attributes.find("+h") != std::string::npos;
    EXPECT_EQ((st.st_mode & S_IWUSR) == 0, readOnly);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::uint32_t attributes = 0;
    EXPECT_EQ(ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attributes), 0);
    ::close(fd);
    EXPECT_EQ((attributes & ATTR_RO) != 0, readOnly) << attributes;
    EXPECT_EQ((attributes & ATTR_HIDDEN) != 0, hidden) << attributes;
  }
  control.removeDisk(opened);
}

#ifdef QUORCTL_PATH
// The value of a "key value" line of quorctl's output; empty when there is none.
std::string valueOf(const std::string& output, const std::string& key) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

// A host of its own, which the test may kill.
class OwnHost {
 public:
  explicit OwnHost(const fs::path& root) : root_(root) {
    fs::create_directories(root);
    std::string program = QUORVANE_PATH, rootText = root.string();
    std::vector<char*> argv{program.data(), const_cast<char*>("--root"), rootText.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (root / "host.log").string();
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 200 && !fs::exists(root / "run" / "quorvane.sock"); ++i) std::this_thread::sleep_for(50ms);
  }
  ~OwnHost() { stop(SIGTERM); }
  void stop(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // quorctl against this host; its standard output.
  std::string quorctl(const std::string& arguments, const std::string& input, int* exitCode) const {
    const fs::path in = root_ / "stdin", out = root_ / "stdout";
    spill(in, input);
    *exitCode = sh("QUORVANE_ROOT=" + shellWord(root_) + " " + QUORCTL_PATH + " " + arguments + " <" + shellWord(in) +
                   " >" + shellWord(out) + " 2>&1");
    return slurp(out);
  }
  // quorctl create or open with the PIN on standard input, which must succeed and mount the
  // drive; the drive's folder, and quorctl's output. Call through ASSERT_NO_FATAL_FAILURE.
  void openDrive(const std::string& arguments, fs::path* folder, std::string* output) const {
    int code = 0;
    *output = quorctl(arguments, std::string(kPin) + "\n", &code);
    ASSERT_EQ(code, 0) << *output;
    *folder = valueOf(*output, "folder");
    ASSERT_FALSE(folder->empty()) << *output;
    ASSERT_TRUE(waitForMount(*folder)) << *output;
  }

 private:
  fs::path root_;
  pid_t pid_ = -1;
};

// Takes down what a killed host left mounted under `root`.
void cleanUpAfterKill(const fs::path& root) {
  std::vector<std::string> points;
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers, mountRoot, point;
    fields >> id >> parent >> numbers >> mountRoot >> point;
    if (point.rfind(root.string() + "/", 0) == 0) points.push_back(point);
  }
  // Drives first: they sit on the exports.
  std::sort(points.begin(), points.end(), [](const std::string& a, const std::string& b) {
    return (a.find("/drives/") != std::string::npos) > (b.find("/drives/") != std::string::npos);
  });
  for (const auto& point : points) sh("umount -l " + shellWord(point) + " >/dev/null 2>&1");
}

// tests/e2e/failing_file.cpp serving `backing` at `device` until destroyed; what is written to
// `control` decides which byte ranges fail and how.
class FailingFile {
 public:
  FailingFile(const fs::path& backing, const fs::path& device, const fs::path& control) : device_(device) {
    spill(device, "");
    spill(control, "");
    std::string program = FAILING_FILE_PATH, b = backing.string(), c = control.string(), d = device.string();
    std::vector<char*> argv{program.data(), b.data(), c.data(), d.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return;
    }
    for (int i = 0; i < 200 && !served_; ++i) {
      served_ = fs::file_size(device) == fs::file_size(backing);
      if (!served_) std::this_thread::sleep_for(25ms);
    }
  }
  FailingFile(const FailingFile&) = delete;
  FailingFile& operator=(const FailingFile&) = delete;
  ~FailingFile() {
    if (pid_ <= 0) return;
    sh("fusermount3 -u " + shellWord(device_) + " >/dev/null 2>&1 || umount -l " + shellWord(device_) +
       " >/dev/null 2>&1");
    waitpid(pid_, nullptr, 0);
  }
  bool served() const { return served_; }

 private:
  fs::path device_;
  pid_t pid_ = -1;
  bool served_ = false;
};

TEST_F(DriveTest, KilledHostLeavesEverySyncedFileIntact) {
  const fs::path base = RealHost::instance().scratch() / "killed";
  const fs::path container = base / "durable.vol";
  fs::create_directories(base);
  const auto files = sampleFiles();
  int code = 0;
  fs::path folder;
  std::string output;
  {
    OwnHost host(base / "first");
    ASSERT_NO_FATAL_FAILURE(
        host.openDrive("create --name Durable --size 6M --pin-stdin " + shellWord(container), &folder, &output));
    for (const auto& [name, content] : files) {
      const fs::path source = base / name;
      spill(source, content);
      ASSERT_EQ(sh("cp " + shellWord(source) + " " + shellWord(folder / name) + " && sync " + shellWord(folder / name)),
                0)
          << name;
    }
    // A copy still running when the host dies.
    auto copying = std::async(std::launch::async, [&] {
      return sh("dd if=/dev/urandom of=" + shellWord(folder / "unfinished.bin") + " bs=64k count=40 >/dev/null 2>&1");
    });
    std::this_thread::sleep_for(150ms);
    host.stop(SIGKILL);
    cleanUpAfterKill(base / "first");
    copying.wait();
  }

  OwnHost host(base / "second");
  fs::path drive;
  ASSERT_NO_FATAL_FAILURE(host.openDrive("open --pin-stdin " + shellWord(container), &drive, &output));
  for (const auto& [name, content] : files) EXPECT_TRUE(slurp(drive / name) == content) << name;
  host.quorctl("remove --all", "", &code);
  EXPECT_EQ(code, 0);
}

// Programs save files through two drives with fsync (dd conv=fsync; nothing else syncs) while a
// third storage is being created and the host is killed at random moments. After each kill every
// storage opens again by its PIN (a creation that quorctl reported done included), every file
// whose fsync returned is there, byte for byte, and at the end fsck.fat finds nothing that loses
// a file on either volume. QUOR_CRASH_ROUNDS sets the number of kills (default 3), QUOR_CRASH_SEED
// the seed; both are printed, with the tally.
TEST_F(DriveTest, FsyncedFilesSurviveTheHostKilledAtRandomMoments) {
  const char* roundsText = std::getenv("QUOR_CRASH_ROUNDS");
  const char* seedText = std::getenv("QUOR_CRASH_SEED");
  const int rounds = roundsText != nullptr ? std::max(1, std::atoi(roundsText)) : 3;
  const unsigned seed = seedText != nullptr ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10))
                                            : static_cast<unsigned>(std::random_device{}());
  std::printf("crash test: %d rounds, QUOR_CRASH_SEED=%u\n", rounds, seed);
  std::mt19937 random(seed);
  const fs::path base = RealHost::instance().scratch() / "crash";
  fs::remove_all(base);
  const fs::path sources = base / "sources";
  const fs::path containers[2] = {base / "crashA.vol", base / "crashB.vol"};
  fs::create_directories(sources);
  constexpr int kSources = 6;
  for (int k = 0; k < kSources; ++k) {
    std::string content(1 + random() % (200 * 1024), '\0');
    for (char& c : content) c = static_cast<char>(random());
    spill(sources / (std::to_string(k) + ".bin"), content);
  }
  // The writer: file after file, each copied with an fsync; its name goes into the log only
  // once dd returned.
  const std::string writer =
      "i=0; while :; do i=$((i+1)); k=$((i % " + std::to_string(kSources) +
      ")); dd if=\"$1/$k.bin\" of=\"$2/$3-$i.bin\" bs=64k conv=fsync status=none 2>/dev/null || exit 0; "
      "echo \"$3-$i.bin $k\" >>\"$4\"; done";
  auto spawnWriter = [&](const fs::path& drive, const std::string& roundName, const fs::path& log) {
    pid_t pid = -1;
    std::string shell = "/bin/sh", sourceText = sources.string(), driveText = drive.string(), logText = log.string(),
                name = roundName;
    std::vector<char*> argv{shell.data(),
                            const_cast<char*>("-c"),
                            const_cast<char*>(writer.c_str()),
                            const_cast<char*>("writer"),
                            sourceText.data(),
                            driveText.data(),
                            name.data(),
                            logText.data(),
                            nullptr};
    EXPECT_EQ(posix_spawn(&pid, shell.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  };

  int code = 0, opened = 0, checked = 0, lost = 0, createdDone = 0, createdOpened = 0;
  std::string output;
  for (int round = 0; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", QUOR_CRASH_SEED=" + std::to_string(seed));
    const fs::path hostRoot = base / ("host" + std::to_string(round));
    OwnHost host(hostRoot);
    fs::path drives[2];
    for (int d = 0; d < 2; ++d) {
      output = round == 0
                   ? host.quorctl("create --name Crash" + std::to_string(d) + " --size 24M --pin-stdin " +
                                      shellWord(containers[d]),
                                  std::string(kPin) + "\n", &code)
                   : host.quorctl("open --pin-stdin " + shellWord(containers[d]), std::string(kPin) + "\n", &code);
      ASSERT_EQ(code, 0) << output;
      if (round > 0) ++opened;
      drives[d] = valueOf(output, "folder");
      ASSERT_TRUE(waitForMount(drives[d])) << output;
      if (round > 0) {
        // What the last round's writer saw saved is there; then it goes, to keep room.
        std::ifstream log(base / ("saved" + std::to_string(round - 1) + "-" + std::to_string(d)));
        for (std::string name, k; log >> name >> k; ++checked) {
          const bool same = slurp(drives[d] / name) == slurp(sources / (k + ".bin"));
          EXPECT_TRUE(same) << name << " lost or changed";
          if (!same) ++lost;
        }
        ASSERT_EQ(sh("rm -f " + shellWord(drives[d]) + "/*.bin"), 0);
      }
    }
    if (round > 0) {
      // A storage whose creation quorctl reported done opens by its PIN; quorctl removes one
      // whose creation failed, so a file left behind is only counted when it opens.
      const fs::path made = base / ("made" + std::to_string(round - 1) + ".vol");
      const bool done = slurp(base / ("made" + std::to_string(round - 1) + ".code")) == "0";
      if (done) ++createdDone;
      if (fs::exists(made)) {
        output = host.quorctl("open --readonly --pin-stdin " + shellWord(made), std::string(kPin) + "\n", &code);
        if (done) {
          EXPECT_EQ(code, 0) << "a storage whose creation was reported done does not open\n" << output;
        }
        if (code == 0) {
          ++opened;
          ++createdOpened;
          host.quorctl("remove " + valueOf(output, "disk"), "", &code);
          EXPECT_EQ(code, 0);
        }
        fs::remove(made);
      } else {
        EXPECT_FALSE(done) << "a storage whose creation was reported done is gone";
      }
    }
    if (round == rounds) break;
    pid_t writers[2];
    for (int d = 0; d < 2; ++d) {
      writers[d] = spawnWriter(drives[d], "r" + std::to_string(round),
                               base / ("saved" + std::to_string(round) + "-" + std::to_string(d)));
    }
    const fs::path made = base / ("made" + std::to_string(round) + ".vol");
    const fs::path madeCode = base / ("made" + std::to_string(round) + ".code");
    auto creating = std::async(std::launch::async, [&, made, madeCode] {
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 800));
      int result = 0;
      host.quorctl("create --name Made --size 8M --pin-stdin " + shellWord(made), std::string(kPin) + "\n", &result);
      spill(madeCode, std::to_string(result));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 2000));
    host.stop(SIGKILL);
    // The writers end on their first failed write to the dead drives. They must be gone before
    // the dead mounts are detached: after that their writes would be refused by the bare folder
    // underneath, but a writer that got one through would have it logged as saved.
    for (pid_t writerPid : writers) {
      int status = 0;
      for (int i = 0; i < 100 && waitpid(writerPid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
      if (waitpid(writerPid, &status, WNOHANG) == 0) {
        kill(writerPid, SIGKILL);
        waitpid(writerPid, &status, 0);
      }
    }
    creating.wait();
    cleanUpAfterKill(hostRoot);
  }
  std::printf(
      "crash test: %d kills, %d storages opened again by PIN (%d of %d creations reported done), "
      "%d synced files checked, %d lost or changed\n",
      rounds, opened, createdOpened, createdDone, checked, lost);

  // The volumes as the last host left them, checked without repairs.
  for (int d = 0; d < 2; ++d) {
    OwnHost host(base / ("check" + std::to_string(d)));
    output = host.quorctl("open --readonly --pin-stdin " + shellWord(containers[d]), std::string(kPin) + "\n", &code);
    ASSERT_EQ(code, 0) << output;
    const fs::path exported =
        base / ("check" + std::to_string(d)) / "run" / "disks" / ("QuorvaneDisk" + valueOf(output, "disk"));
    const fs::path image = base / "crash.img", report = base / "fsck.txt";
    ASSERT_EQ(sh("cp " + shellWord(exported) + " " + shellWord(image)), 0);
    host.quorctl("remove --all", "", &code);
    const int fsckCode = sh("fsck.fat -n " + shellWord(image) + " >" + shellWord(report) + " 2>&1");
    const std::string findings = slurp(report);
    std::printf("crash test: volume %d: fsck.fat -n exit %d\n%s", d, fsckCode, findings.c_str());
    // Space that an interrupted copy had taken and no file holds any more is not a lost file.
    std::istringstream lines(findings);
    for (std::string line; std::getline(lines, line);) {
      for (const char* loss : {"Truncat", "ross-link", "shared", "Drop", "Delet", "bad", "Bad", "invalid", "Invalid"}) {
        EXPECT_EQ(line.find(loss), std::string::npos) << "fsck.fat exit " << fsckCode << ":\n" << findings;
      }
    }
  }
}

// A container on a file system that fills up: its holes cannot be filled any more. The program
// whose writes land there gets the error from fsync, a file synced before stays readable, and the
// same host goes on serving another storage.
TEST_F(DriveTest, FullFileSystemUnderAContainerFailsTheWriterAndLosesNothingSaved) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const fs::path base = RealHost::instance().scratch() / "full";
  fs::remove_all(base);
  const fs::path small = base / "small", container = small / "full.vol", other = base / "other.vol";
  fs::create_directories(small);
  ASSERT_EQ(sh("mount -t tmpfs -o size=6m qcampfull " + shellWord(small)), 0);
  struct Unmount {
    fs::path point;
    ~Unmount() { sh("umount -l " + shellWord(point) + " >/dev/null 2>&1"); }
  } unmount{small};
  OwnHost host(base / "host");
  int code = 0;
  std::string output =
      host.quorctl("create --name Full --size 4M --pin-stdin " + shellWord(container), std::string(kPin) + "\n", &code);
  ASSERT_EQ(code, 0) << output;
  fs::path drive = valueOf(output, "folder");
  ASSERT_TRUE(waitForMount(drive)) << output;
  std::string saved(150 * 1024, '\0');
  for (std::size_t i = 0; i < saved.size(); ++i) saved[i] = static_cast<char>(i * 7 + i / 251);
  spill(base / "saved.bin", saved);
  ASSERT_EQ(sh("dd if=" + shellWord(base / "saved.bin") + " of=" + shellWord(drive / "saved.bin") +
               " bs=64k conv=fsync status=none"),
            0);
  host.quorctl("remove --all", "", &code);
  ASSERT_EQ(code, 0);
  // The container's last 3 MiB become holes and the file system is filled up to the last block.
  ASSERT_EQ(sh("fallocate -p -o 1048576 -l 3145728 " + shellWord(container)), 0);
  sh("head -c 8000000 /dev/zero > " + shellWord(small / "filler") + " 2>/dev/null");

  output = host.quorctl("open --pin-stdin " + shellWord(container), std::string(kPin) + "\n", &code);
  ASSERT_EQ(code, 0) << output;
  drive = valueOf(output, "folder");
  ASSERT_TRUE(waitForMount(drive)) << output;
  const std::string secondOutput =
      host.quorctl("create --name Other --size 4M --pin-stdin " + shellWord(other), std::string(kPin) + "\n", &code);
  ASSERT_EQ(code, 0) << secondOutput;
  const fs::path otherDrive = valueOf(secondOutput, "folder");
  ASSERT_TRUE(waitForMount(otherDrive)) << secondOutput;

  ASSERT_EQ(sh("head -c 1500000 /dev/urandom > " + shellWord(base / "big.bin")), 0);
  const int written = sh("dd if=" + shellWord(base / "big.bin") + " of=" + shellWord(drive / "big.bin") +
                         " bs=64k conv=fsync status=none 2>" + shellWord(base / "dd.txt"));
  const std::string said = slurp(base / "dd.txt");
  std::printf("full file system: dd exit %d: %s", written, said.c_str());
  EXPECT_NE(written, 0) << "a write that cannot reach the container was reported done";
  EXPECT_NE(said.find("No space left on device"), std::string::npos) << said;
  EXPECT_TRUE(slurp(drive / "saved.bin") == saved);
  // The other storage of the same host is served as before.
  ASSERT_EQ(sh("dd if=" + shellWord(base / "big.bin") + " of=" + shellWord(otherDrive / "big.bin") +
               " bs=64k conv=fsync status=none"),
            0);
  EXPECT_TRUE(slurp(otherDrive / "big.bin") == slurp(base / "big.bin"));
  host.quorctl("remove --all", "", &code);

  fs::remove(small / "filler");
  output = host.quorctl("open --readonly --pin-stdin " + shellWord(container), std::string(kPin) + "\n", &code);
  ASSERT_EQ(code, 0) << output;
  drive = valueOf(output, "folder");
  ASSERT_TRUE(waitForMount(drive)) << output;
  EXPECT_TRUE(slurp(drive / "saved.bin") == saved) << "a file synced before the file system filled up changed";
  host.quorctl("remove --all", "", &code);
}

// A container on a device that starts failing: a FUSE file of the test's own (failing_file) that
// fails writes, then reads, from 1 MiB on. The writer gets the error, a file stored below that
// offset stays readable, a file above it reports the read error instead of wrong bytes, and the
// host goes on serving another storage.
TEST_F(DriveTest, DeviceFailingAtAnOffsetFailsTheProgramAndKeepsTheRestReadable) {
  const fs::path base = RealHost::instance().scratch() / "failing";
  fs::remove_all(base);
  fs::create_directories(base);
  const fs::path backing = base / "backing.vol", device = base / "device.vol", control = base / "control";
  OwnHost host(base / "host");
  int code = 0;
  std::string output = host.quorctl("create --name Failing --size 4M --pin-stdin " + shellWord(backing),
                                    std::string(kPin) + "\n", &code);
  ASSERT_EQ(code, 0) << output;
  fs::path drive = valueOf(output, "folder");
  ASSERT_TRUE(waitForMount(drive)) << output;
  std::string near(150 * 1024, '\0'), far(1800 * 1024, '\0');
  std::mt19937 random(7);
  for (char& c : near) c = static_cast<char>(random());
  for (char& c : far) c = static_cast<char>(random());
  spill(base / "near.bin", near);
  spill(base / "far.bin", far);
  for (const char* name : {"near.bin", "far.bin"}) {
    ASSERT_EQ(
        sh("dd if=" + shellWord(base / name) + " of=" + shellWord(drive / name) + " bs=64k conv=fsync status=none"), 0);
  }
  host.quorctl("remove --all", "", &code);
  ASSERT_EQ(code, 0);

  const FailingFile failing(backing, device, control);
  ASSERT_TRUE(failing.served()) << "the failing file did not come up";

  auto open = [&](bool readOnly) {
    output = host.quorctl(std::string("open ") + (readOnly ? "--readonly " : "") + "--pin-stdin " + shellWord(device),
                          std::string(kPin) + "\n", &code);
    EXPECT_EQ(code, 0) << output;
    drive = valueOf(output, "folder");
    EXPECT_TRUE(waitForMount(drive)) << output;
  };
  ASSERT_NO_FATAL_FAILURE(open(false));
  const std::string failingDisk = valueOf(output, "disk");
  const std::string otherOutput =
      host.quorctl("create --name Healthy --size 4M --pin-stdin " + shellWord(base / "healthy.vol"),
                   std::string(kPin) + "\n", &code);
  ASSERT_EQ(code, 0) << otherOutput;
  const fs::path healthy = valueOf(otherOutput, "folder");
  ASSERT_TRUE(waitForMount(healthy)) << otherOutput;

  // Writes fail from 1 MiB on.
  spill(control, "write 1048576\n");
  ASSERT_EQ(sh("head -c 1500000 /dev/urandom > " + shellWord(base / "new.bin")), 0);
  const int written = sh("dd if=" + shellWord(base / "new.bin") + " of=" + shellWord(drive / "new.bin") +
                         " bs=64k conv=fsync status=none 2>" + shellWord(base / "dd.txt"));
  std::printf("failing writes: dd exit %d: %s", written, slurp(base / "dd.txt").c_str());
  EXPECT_NE(written, 0) << "a write the device refused was reported done";
  EXPECT_NE(slurp(base / "dd.txt").find("Input/output error"), std::string::npos) << slurp(base / "dd.txt");
  ASSERT_EQ(sh("dd if=" + shellWord(base / "new.bin") + " of=" + shellWord(healthy / "new.bin") +
               " bs=64k conv=fsync status=none"),
            0);
  EXPECT_TRUE(slurp(healthy / "new.bin") == slurp(base / "new.bin"));
  host.quorctl("remove " + failingDisk, "", &code);

  // Reads fail from 1 MiB on: opened afresh, so that nothing comes from a cache.
  spill(control, "read 1048576\n");
  ASSERT_NO_FATAL_FAILURE(open(true));
  EXPECT_TRUE(slurp(drive / "near.bin") == near) << "a file below the failing offset is not readable";
  const int read = sh("cat " + shellWord(drive / "far.bin") + " >" + shellWord(base / "far.out") + " 2>" +
                      shellWord(base / "cat.txt"));
  std::printf("failing reads: cat exit %d: %s", read, slurp(base / "cat.txt").c_str());
  EXPECT_NE(read, 0) << "a read the device refused was answered";
  EXPECT_TRUE(far.compare(0, slurp(base / "far.out").size(), slurp(base / "far.out")) == 0)
      << "the bytes given before the error are not the file's";
  EXPECT_TRUE(slurp(healthy / "new.bin") == slurp(base / "new.bin")) << "the other storage stopped being served";

  // With the faults gone, the saved files are all there.
  spill(control, "");
  host.quorctl("remove --all", "", &code);
  ASSERT_NO_FATAL_FAILURE(open(true));
  EXPECT_TRUE(slurp(drive / "near.bin") == near);
  EXPECT_TRUE(slurp(drive / "far.bin") == far);
  host.quorctl("remove --all", "", &code);
}

// errno of a call that returns -1 on failure; 0 when it succeeded.
int errnoOf(long result) { return result < 0 ? errno : 0; }

// Every call at one of FAT's limits on a real drive, with the error the kernel's own FAT driver
// gives (vfat, mounted with the drive's owner as uid): the file it concerns keeps what it had.
TEST_F(DriveTest, CallsAtFatsLimitsFailWithTheKernelFatDriversErrors) {
  const fs::path base = RealHost::instance().scratch() / "limits";
  fs::remove_all(base);
  OwnHost host(base / "host");
  fs::path drive;
  std::string output;
  ASSERT_NO_FATAL_FAILURE(
      host.openDrive("create --name Limits --size 4M --pin-stdin " + shellWord(base / "limits.vol"), &drive, &output));
  const std::string kept = "kept bytes";
  spill(drive / "kept.bin", kept);
  const int fd = ::open((drive / "kept.bin").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string p = (drive / "kept.bin").string();
  constexpr off_t kLimit = 0xFFFFFFFFll;  // 4 GiB - 1, the largest FAT file
  auto created = [](const fs::path& path) -> long {
    const int f = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (f >= 0) ::close(f);
    return f < 0 ? -1 : 0;
  };
  struct Call {
    const char* what;
    std::function<long()> call;
    int error;
  };
  const std::vector<Call> calls = {
      {"pwrite at 4 GiB - 1", [&] { return ::pwrite(fd, "x", 1, kLimit); }, EFBIG},
      {"pwrite beyond 4 GiB", [&] { return ::pwrite(fd, "x", 1, kLimit + 4096); }, EFBIG},
      {"ftruncate to 4 GiB", [&] { return ::ftruncate(fd, kLimit + 1); }, EFBIG},
      {"fallocate to 4 GiB", [&] { return ::fallocate(fd, 0, 0, kLimit + 1); }, EFBIG},
      {"fallocate keeping the size", [&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 1 << 20); }, EOPNOTSUPP},
      {"ftruncate to 4 GiB - 1 on a 4 MiB volume", [&] { return ::ftruncate(fd, kLimit); }, ENOSPC},
      {"fallocate past the room", [&] { return ::fallocate(fd, 0, 0, 64 << 20); }, ENOSPC},
      {"pwrite at 4 GiB - 512 on a 4 MiB volume", [&] { return ::pwrite(fd, "x", 1, kLimit + 1 - 512); }, ENOSPC},
      {"a name of 256 units", [&] { return ::mkdir((drive / std::string(256, 'n')).c_str(), 0700); }, ENAMETOOLONG},
      {"a file named with 256 units", [&] { return created(drive / std::string(256, 'f')); }, ENAMETOOLONG},
      {"a name with a colon", [&] { return created(drive / "a:b"); }, EINVAL},
      {"a name with a question mark", [&] { return ::mkdir((drive / "why?").c_str(), 0700); }, EINVAL},
      {"the same name in other case, exclusive", [&] { return created(drive / "KEPT.BIN"); }, EEXIST},
      {"a folder under another case of a file's name", [&] { return ::mkdir((drive / "Kept.Bin").c_str(), 0700); },
       EEXIST},
      {"symbolic link", [&] { return ::symlink("kept.bin", (drive / "link").c_str()); }, EPERM},
      {"hard link", [&] { return ::link(p.c_str(), (drive / "hard").c_str()); }, EPERM},
      {"fifo", [&] { return ::mkfifo((drive / "fifo").c_str(), 0600); }, EPERM},
      {"chown to another user", [&] { return ::chown(p.c_str(), 4321, static_cast<gid_t>(-1)); }, EPERM},
      {"chown to the drive's owner", [&] { return ::chown(p.c_str(), geteuid(), getegid()); }, 0},
      {"setxattr", [&] { return ::setxattr(p.c_str(), "user.note", "x", 1, 0); }, EOPNOTSUPP},
      {"getxattr", [&] { return ::getxattr(p.c_str(), "user.note", nullptr, 0); }, EOPNOTSUPP},
      {"listxattr (an empty list)", [&] { return ::listxattr(p.c_str(), nullptr, 0); }, 0},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.what);
    errno = 0;
    const long result = c.call();
    EXPECT_EQ(result < 0 ? errno : 0, c.error) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(kept.size()));
  }
  ::close(fd);
  EXPECT_EQ(slurp(drive / "kept.bin"), kept);
  // Another spelling opens the same file; a name of 255 units is the longest that is taken.
  EXPECT_EQ(slurp(drive / "KEPT.BIN"), kept);
  spill(drive / std::string(255, 'n'), "long");
  EXPECT_EQ(slurp(drive / std::string(255, 'n')), "long");
  // Growth by fallocate is zero-filled and reported at once.
  ASSERT_EQ(::truncate((drive / "kept.bin").c_str(), 4), 0);
  const int grow = ::open((drive / "kept.bin").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(grow, 0);
  EXPECT_EQ(::fallocate(grow, 0, 0, 10000), 0);
  ::close(grow);
  EXPECT_TRUE(slurp(drive / "kept.bin") == "kept" + std::string(9996, '\0'));

  // The root folder of a small FAT12/16 volume is full after its fixed number of entries.
  int made = 0;
  int error = 0;
  for (; made < 4096; ++made) {
    const int f = ::open((drive / ("F" + std::to_string(made))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (f < 0) {
      error = errno;
      break;
    }
    ::close(f);
  }
  std::printf("root folder full after %d new files: %s\n", made, std::strerror(error));
  EXPECT_EQ(error, ENOSPC);
  EXPECT_GT(made, 100);
  int code = 0;
  output = host.quorctl("remove --all", "", &code);
  EXPECT_EQ(code, 0) << output;
}

// A volume filled by one writer, then by several at once: each write that was answered is on the
// storage after removal and reopening, the write that found no room heard ENOSPC at once, df said
// the volume was full, fsck.fat finds nothing, and the read-only storage refuses every change
// with EROFS at the call.
TEST_F(DriveTest, VolumeFilledByOneAndBySeveralWritersKeepsEveryAnsweredWrite) {
  const fs::path base = RealHost::instance().scratch() / "filled";
  fs::remove_all(base);
  OwnHost host(base / "host");
  const fs::path container = base / "filled.vol";
  fs::path drive;
  std::string output;
  ASSERT_NO_FATAL_FAILURE(
      host.openDrive("create --name Filled --size 4M --pin-stdin " + shellWord(container), &drive, &output));
  // Writes `name` in pieces of `piece` bytes until one fails; the bytes answered, and the errno.
  auto fill = [&](const std::string& name, std::size_t piece, unsigned seed, std::string* answered, int* error) {
    std::mt19937 random(seed);
    const int f = ::open((drive / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (f < 0) {
      *error = errno;
      return;
    }
    std::string chunk(piece, '\0');
    for (;;) {
      for (char& c : chunk) c = static_cast<char>(random());
      const ssize_t n = ::write(f, chunk.data(), chunk.size());
      if (n < 0) {
        *error = errno;
        break;
      }
      answered->append(chunk, 0, static_cast<std::size_t>(n));
    }
    ::close(f);
  };
  auto check = [&](const std::map<std::string, std::string>& files, const char* round) {
    SCOPED_TRACE(round);
    struct statvfs st {};
    ASSERT_EQ(::statvfs(drive.c_str(), &st), 0);
    EXPECT_EQ(st.f_bavail, 0u) << "df does not show the full volume";
    int code = 0;
    output = host.quorctl("remove --all", "", &code);
    ASSERT_EQ(code, 0) << output;
    ASSERT_NO_FATAL_FAILURE(host.openDrive("open --readonly --pin-stdin " + shellWord(container), &drive, &output));
    for (const auto& [name, content] : files) {
      EXPECT_EQ(fs::file_size(drive / name), content.size()) << name;
      EXPECT_TRUE(slurp(drive / name) == content) << name << ": an answered write is missing";
    }
    const fs::path exported = base / "host" / "run" / "disks" / ("QuorvaneDisk" + valueOf(output, "disk"));
    const int fsck = sh("fsck.fat -n " + shellWord(exported) + " >" + shellWord(base / "fsck.txt") + " 2>&1");
    EXPECT_EQ(fsck, 0) << slurp(base / "fsck.txt");
    const std::string any = (drive / files.begin()->first).string();
    errno = 0;
    EXPECT_LT(::open(any.c_str(), O_WRONLY | O_CLOEXEC), 0);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(errnoOf(::truncate(any.c_str(), 0)), EROFS);
    EXPECT_EQ(errnoOf(::mkdir((drive / "new").c_str(), 0700)), EROFS);
    EXPECT_EQ(errnoOf(::unlink(any.c_str())), EROFS);
    output = host.quorctl("remove --all", "", &code);
    ASSERT_EQ(code, 0) << output;
  };

  std::string one;
  int error = 0;
  fill("one.bin", 64 * 1024 + 3, 1, &one, &error);
  EXPECT_EQ(error, ENOSPC) << std::strerror(error);
  EXPECT_GT(one.size(), 3u << 20);
  ASSERT_NO_FATAL_FAILURE(check({{"one.bin", one}}, "one writer"));

  ASSERT_NO_FATAL_FAILURE(host.openDrive("open --pin-stdin " + shellWord(container), &drive, &output));
  fs::remove(drive / "one.bin");
  constexpr int kWriters = 4;
  std::string answered[kWriters];
  int errors[kWriters] = {};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back(fill, "w" + std::to_string(i) + ".bin", 4096 * (i + 1) + i, 100 + i, &answered[i], &errors[i]);
  }
  for (std::thread& w : writers) w.join();
  std::map<std::string, std::string> files;
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(errors[i], ENOSPC) << i << ": " << std::strerror(errors[i]);
    files["w" + std::to_string(i) + ".bin"] = answered[i];
  }
  ASSERT_NO_FATAL_FAILURE(check(files, "several writers"));
}

// fio's random writes of mixed sizes into a drive, each block carrying its own checksum, with no
// sync but the removal's: fio verifies them at once, and again after removal and reopening.
TEST_F(DriveTest, RandomWritesVerifiedByFioSurviveRemovalAndReopening) {
  if (sh("command -v fio >/dev/null") != 0) GTEST_SKIP() << "fio is not installed (scripts/install-deps)";
  const fs::path base = RealHost::instance().scratch() / "fio";
  fs::remove_all(base);
  OwnHost host(base / "host");
  const fs::path container = base / "fio.vol";
  fs::path drive;
  std::string output;
  ASSERT_NO_FATAL_FAILURE(
      host.openDrive("create --name Fio --size 8M --pin-stdin " + shellWord(container), &drive, &output));
  auto fio = [&](const fs::path& folder, const std::string& extra) {
    return sh("fio --name=random --filename=" + shellWord(folder / "random.bin") +
              " --rw=randwrite --bsrange=512-65536 --size=5m --ioengine=psync --randseed=27 --verify=crc32c" +
              " --do_verify=1 --verify_state_save=0 " + extra + " >" + shellWord(base / "fio.txt") + " 2>&1");
  };
  ASSERT_EQ(fio(drive, ""), 0) << slurp(base / "fio.txt");
  int code = 0;
  output = host.quorctl("remove --all", "", &code);
  ASSERT_EQ(code, 0) << output;
  // fio opens its file for writing even to verify it only.
  ASSERT_NO_FATAL_FAILURE(host.openDrive("open --pin-stdin " + shellWord(container), &drive, &output));
  EXPECT_EQ(fio(drive, "--verify_only"), 0) << slurp(base / "fio.txt");
  output = host.quorctl("remove --all", "", &code);
  EXPECT_EQ(code, 0) << output;
}

// A removal whose last write-back fails: the device under the container refuses writes to the
// volume's root folder (EIO), or answers them as a full file system would (ENOSPC), while a new
// file's folder entry is still in the drive's cache. The removal must fail and say why, the drive
// must stay with what it holds, and once the fault is gone a second removal writes it: the file
// is there after reopening. Taken down regardless, the file's entry would be lost.
TEST_F(DriveTest, RemovalWhoseWriteBackFailsKeepsTheDriveUntilTheFaultIsGone) {
  struct Fault {
    const char* kind;
    const char* said;
    const char* remedy;
    bool all;  // removed by `remove --all` rather than by number
  };
  for (const Fault fault : {Fault{"write", "I/O device error", "Repair or reconnect the device", false},
                            Fault{"full", "not enough space on the disk", "Make room on the disk", true}}) {
    SCOPED_TRACE(fault.kind);
    const fs::path base = RealHost::instance().scratch() / (std::string("unsaved-") + fault.kind);
    fs::remove_all(base);
    fs::create_directories(base);
    const fs::path backing = base / "backing.vol", device = base / "device.vol", control = base / "control";
    OwnHost host(base / "host");
    int code = 0;
    std::string output;
    fs::path drive;
    ASSERT_NO_FATAL_FAILURE(
        host.openDrive("create --name Unsaved --size 4M --pin-stdin " + shellWord(backing), &drive, &output));
    host.quorctl("remove --all", "", &code);
    ASSERT_EQ(code, 0);

    const FailingFile failing(backing, device, control);
    ASSERT_TRUE(failing.served()) << "the failing file did not come up";
    ASSERT_NO_FATAL_FAILURE(host.openDrive("open --pin-stdin " + shellWord(device), &drive, &output));
    const std::string disk = valueOf(output, "disk");

    // Where the root folder lies in the container: the volume's data begins after the 4096-byte
    // header, and the boot sector (read through the disk's export) places the folder.
    const std::string boot = slurp(base / "host" / "run" / "disks" / ("QuorvaneDisk" + disk)).substr(0, 512);
    ASSERT_EQ(boot.size(), 512u);
    auto le16 = [&](std::size_t at) {
      return static_cast<std::uint32_t>(static_cast<std::uint8_t>(boot[at]) | static_cast<std::uint8_t>(boot[at + 1])
                                                                                  << 8);
    };
    const std::uint32_t sectorBytes = le16(11), rootEntries = le16(17), fatSectors = le16(22);
    ASSERT_GT(rootEntries, 0u) << "a FAT32 volume has no fixed root folder";
    const std::uint64_t rootFrom =
        4096 + std::uint64_t{sectorBytes} * (le16(14) + static_cast<std::uint8_t>(boot[16]) * fatSectors);
    spill(control, std::string(fault.kind) + " " + std::to_string(rootFrom) + " " +
                       std::to_string(rootFrom + 32 * rootEntries) + "\n");

    std::string note(40 * 1024, '\0');
    for (std::size_t i = 0; i < note.size(); ++i) note[i] = static_cast<char>(i * 13 + i / 509);
    spill(drive / "note.bin", note);
    // Removing all, a healthy storage beside it goes as usual.
    std::string healthyDisk;
    if (fault.all) {
      fs::path healthy;
      ASSERT_NO_FATAL_FAILURE(host.openDrive(
          "create --name Healthy --size 4M --pin-stdin " + shellWord(base / "healthy.vol"), &healthy, &output));
      healthyDisk = valueOf(output, "disk");
    }
    const std::string removal = fault.all ? std::string("remove --all") : "remove " + disk;
    output = host.quorctl(removal, "", &code);
    std::printf("%s under the root folder, %s: exit %d: %s", fault.kind, removal.c_str(), code, output.c_str());
    EXPECT_NE(code, 0) << "a removal that could not write the drive's files back was reported done";
    EXPECT_NE(output.find("write all its files to its storage"), std::string::npos) << output;
    EXPECT_NE(output.find("stay"), std::string::npos) << output;
    EXPECT_NE(output.find(fault.said), std::string::npos) << output;
    EXPECT_NE(output.find(fault.remedy), std::string::npos) << output;
    // The host's standard error names the cause and the file whose entry did not reach the storage.
    const std::string log = slurp(base / "host" / "host.log");
    std::printf("host's standard error: %s", log.c_str());
    EXPECT_NE(log.find("could not write its files back to its storage: "), std::string::npos) << log;
    EXPECT_NE(log.find("/note.bin"), std::string::npos) << log;
    EXPECT_EQ(output.find("removed disk " + disk + " "), std::string::npos) << output;
    EXPECT_TRUE(slurp(drive / "note.bin") == note) << "the drive did not stay";
    if (fault.all) {
      EXPECT_NE(output.find("removed disk " + healthyDisk), std::string::npos) << output;
    }

    spill(control, "");
    output = host.quorctl(removal, "", &code);
    EXPECT_EQ(code, 0) << output;
    ASSERT_NO_FATAL_FAILURE(host.openDrive("open --readonly --pin-stdin " + shellWord(device), &drive, &output));
    EXPECT_TRUE(slurp(drive / "note.bin") == note) << "the file whose entry waited in the cache is lost";
    host.quorctl("remove --all", "", &code);
  }
}

// A drive whose file system cannot be mounted (its boot sector wiped through the disk's export) is
// told on the host's standard error with the reason, for whoever runs the host in a terminal, and
// the host gives quorctl the same reason through its protocol.
TEST_F(DriveTest, ADriveThatCannotBeMountedIsToldOnTheHostsStandardError) {
  const fs::path base = RealHost::instance().scratch() / "unmountable";
  fs::remove_all(base);
  OwnHost host(base / "host");
  fs::path drive;
  std::string output;
  ASSERT_NO_FATAL_FAILURE(
      host.openDrive("create --name Wiped --size 4M --pin-stdin " + shellWord(base / "wiped.vol"), &drive, &output));
  const fs::path exported = base / "host" / "run" / "disks" / ("QuorvaneDisk" + valueOf(output, "disk"));
  ASSERT_EQ(sh("dd if=/dev/zero of=" + shellWord(exported) + " bs=512 count=1 conv=notrunc,fsync status=none"), 0);
  int code = 0;
  host.quorctl("remove --all", "", &code);
  ASSERT_EQ(code, 0);
  output = host.quorctl("open --pin-stdin " + shellWord(base / "wiped.vol"), std::string(kPin) + "\n", &code);
  const std::string log = slurp(base / "host" / "host.log");
  std::printf("open of a wiped volume: quorctl exit %d; host's standard error:\n%s", code, log.c_str());
  EXPECT_NE(log.find("cannot be mounted at " + (base / "host" / "run" / "drives").string()), std::string::npos) << log;
  EXPECT_NE(log.find("no FAT file system"), std::string::npos) << log;
  // quorctl names no folder for the drive and says why it has none; the storage is open all the same.
  EXPECT_EQ(code, 0) << output;
  EXPECT_TRUE(valueOf(output, "folder").empty()) << output;
  EXPECT_NE(output.find("but its files have no folder: the driver host could not mount its file system: no FAT file "
                        "system that can be read on the volume (Invalid argument)."),
            std::string::npos)
      << output;
  host.quorctl("remove --all", "", &code);
}
#endif

}  // namespace
