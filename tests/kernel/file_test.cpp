#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kernel/file.h"
#include "kernel/kernel.h"
#include "kernel/security.h"
#include "kernel/sync.h"

using namespace quor::kernel;
namespace fs = std::filesystem;

namespace {

// GoogleTest builds a new fixture object for each test, so the kernel starts without opens, links
// or resolvers left over from another test.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quor-kernel-file-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    path = dir / "container.bin";
    std::ofstream(path, std::ios::binary) << std::string(1000, 'x');
  }
  // This also runs after a SetUp that skipped or failed early. dir is then still empty, and
  // remove_all finds nothing to delete.
  void TearDown() override { fs::remove_all(dir); }
  std::string native(const fs::path& p) const { return "\\??\\" + p.string(); }

  Kernel kernel;
  fs::path dir, path;
};

TEST_F(FileTest, ReadWriteSizeAndEndOfFile) {
  std::unique_ptr<File> file;
  ASSERT_EQ(File::open(kernel, native(path), {FileAccess::ReadWrite, FILE_SHARE_READ}, &file), STATUS_SUCCESS);
  std::int64_t size = 0;
  ASSERT_EQ(file->size(&size), STATUS_SUCCESS);
  EXPECT_EQ(size, 1000);
  EXPECT_EQ(file->alignmentRequirement(), 0u);
  EXPECT_FALSE(file->isBlockDevice());
  EXPECT_EQ(file->isWritable(), STATUS_SUCCESS);

  std::vector<std::uint8_t> data{1, 2, 3, 4};
  std::size_t done = 0;
  // The write starts two bytes before the end, so it replaces the last two x's and adds two bytes,
  // and the size becomes 1002.
  ASSERT_EQ(file->write(998, data, &done), STATUS_SUCCESS);
  EXPECT_EQ(done, 4u);
  ASSERT_EQ(file->flush(), STATUS_SUCCESS);
  ASSERT_EQ(file->size(&size), STATUS_SUCCESS);
  EXPECT_EQ(size, 1002);

  std::vector<std::uint8_t> buf(10);
  // Ten bytes are asked for, but only 1002 - 996 = 6 are left. A read that gets at least some
  // bytes is a success, and done tells how many.
  ASSERT_EQ(file->read(996, buf, &done), STATUS_SUCCESS);
  EXPECT_EQ(done, 6u);  // short read at the end
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 6), (std::vector<std::uint8_t>{'x', 'x', 1, 2, 3, 4}));
  // A read that starts exactly at the end has nothing to give and reports end of file with done
  // set to 0, unlike the short read above.
  EXPECT_EQ(file->read(1002, buf, &done), STATUS_END_OF_FILE);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(file->read(-1, buf, &done), STATUS_INVALID_PARAMETER);

  std::unique_ptr<File> reader;
  // The writing handle is still open, so this reader has to share writing, and the first open has
  // to have shared reading.
  ASSERT_EQ(File::open(kernel, native(path), {FileAccess::Read, FILE_SHARE_READ | FILE_SHARE_WRITE}, &reader),
            STATUS_SUCCESS);
  EXPECT_EQ(reader->isWritable(), STATUS_MEDIA_WRITE_PROTECTED);
  // The handle was opened for reading, so a write is denied, while isWritable answers the same
  // situation with the write-protected status.
  EXPECT_EQ(reader->write(0, data, &done), STATUS_ACCESS_DENIED);
}

TEST_F(FileTest, OpenFailuresMapToStatuses) {
  std::unique_ptr<File> file;
  // A FIFO without a writer would block a blocking open for ever.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    FileOpenOptions options;
    NtStatus status;
  };
  const FileOpenOptions read{FileAccess::Read, FILE_SHARE_READ | FILE_SHARE_WRITE};
  // A missing parent folder gives the same status as a missing file, but a path that goes through
  // a regular file gives the path status. A name without the prefix and a relative one are syntax
  // errors. The drive form is well formed and fails because no resolver is set, and Create refuses
  // a file that is already there.
  for (const Case& c : {Case{native(dir / "missing"), read, STATUS_OBJECT_NAME_NOT_FOUND},
                        Case{native(dir / "missing" / "x"), read, STATUS_OBJECT_NAME_NOT_FOUND},
                        Case{native(path / "x"), read, STATUS_OBJECT_PATH_NOT_FOUND},
                        Case{native(dir), read, STATUS_FILE_IS_A_DIRECTORY},
                        Case{native(dir / "fifo"), read, STATUS_INVALID_DEVICE_REQUEST},
                        Case{"\\??\\/dev/null", read, STATUS_INVALID_DEVICE_REQUEST},
                        Case{path.string(), read, STATUS_OBJECT_PATH_SYNTAX_BAD},
                        Case{"\\??\\relative/path", read, STATUS_OBJECT_PATH_SYNTAX_BAD},
                        Case{"\\??\\C:\\Quorvane.log", read, STATUS_OBJECT_PATH_NOT_FOUND},
                        Case{native(path),
                             {FileAccess::ReadWrite, FILE_SHARE_READ, CreateDisposition::Create},
                             STATUS_OBJECT_NAME_COLLISION}}) {
    EXPECT_EQ(File::open(kernel, c.path, c.options, &file), c.status) << c.path;
  }
}

TEST_F(FileTest, DriveFormsGoThroughTheResolverAndCreateDispositions) {
  kernel.setDrivePathResolver([&](char letter, std::string_view rest, std::string* out) {
    if (letter != 'C') return false;
    std::string tail(rest);
    for (char& ch : tail) {
      if (ch == '\\') ch = '/';
    }
    *out = dir.string() + tail;
    return true;
  });
  std::unique_ptr<File> log;
  // OpenIf creates the file if it is missing, which the check after closing the handle confirms.
  FileOpenOptions openIf{FileAccess::ReadWrite, FILE_SHARE_READ, CreateDisposition::OpenIf};
  ASSERT_EQ(File::open(kernel, "\\??\\c:\\Quorvane.log", openIf, &log), STATUS_SUCCESS);
  EXPECT_EQ(log->posixPath(), (dir / "Quorvane.log").string());
  log.reset();
  EXPECT_TRUE(fs::exists(dir / "Quorvane.log"));
  std::unique_ptr<File> d;
  // The resolver returns false for any letter but C, and the open reports that as a path not
  // found.
  EXPECT_EQ(File::open(kernel, "\\??\\D:\\x", openIf, &d), STATUS_OBJECT_PATH_NOT_FOUND);

  FileOpenOptions overwrite{FileAccess::ReadWrite, FILE_SHARE_READ, CreateDisposition::OverwriteIf};
  std::unique_ptr<File> truncated;
  ASSERT_EQ(File::open(kernel, native(path), overwrite, &truncated), STATUS_SUCCESS);
  // Starting at -1 makes sure that the 0 expected below was stored by the call.
  std::int64_t size = -1;
  ASSERT_EQ(truncated->size(&size), STATUS_SUCCESS);
  EXPECT_EQ(size, 0);
}

// Names in the object namespace reach a file through their device: the links are followed, and
// the resolver says which file stands behind the device it ended at.
TEST_F(FileTest, ObjectNamesGoThroughTheirDeviceToTheResolver) {
  std::shared_ptr<DeviceObject> stick, control;
  // The second device is created only if the first one succeeded, and the status of the last
  // attempt is what the driver's entry returns.
  ASSERT_EQ(kernel.loadDriver("paths",
                              [&](DriverObject& d) {
                                NtStatus s = kernel.createDevice(d, "\\Device\\Stick", FILE_DEVICE_DISK, 0, false,
                                                                 nullptr, &stick);
                                return ntSuccess(s) ? kernel.createDevice(d, "\\Device\\Control", FILE_DEVICE_UNKNOWN,
                                                                          0, false, nullptr, &control)
                                                    : s;
                              }),
            STATUS_SUCCESS);
  const std::string iface = "\\??\\VIDAVEZ#stick#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  // Two links are chained here: the interface name leads to StickAlias, which leads to the device.
  // The lookup has to follow both before the resolver is asked.
  ASSERT_EQ(kernel.objects().createSymbolicLink("\\DosDevices\\StickAlias", "\\Device\\Stick"), STATUS_SUCCESS);
  ASSERT_EQ(kernel.objects().createSymbolicLink(iface, "\\DosDevices\\StickAlias"), STATUS_SUCCESS);
  ASSERT_EQ(kernel.objects().createSymbolicLink("\\DosDevices\\Ctl", "\\Device\\Control"), STATUS_SUCCESS);

  std::string posix;
  EXPECT_EQ(kernel.nativeToPosixPath(iface, &posix), STATUS_OBJECT_PATH_NOT_FOUND) << "no resolver yet";
  kernel.setDevicePathResolver([&](const DeviceObject& device, std::string* out) {
    // The resolver knows the device by its address, so the control device gets false although its
    // name resolves properly.
    if (&device != stick.get()) return false;
    *out = path.string();
    return true;
  });
  ASSERT_EQ(kernel.nativeToPosixPath(iface, &posix), STATUS_SUCCESS);
  EXPECT_EQ(posix, path.string());
  std::unique_ptr<File> file;
  // Upper and lower case are swapped against the name that was registered, so this open also shows
  // that object names are compared without regard to case.
  ASSERT_EQ(File::open(kernel, "\\??\\vidavez#STICK#{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}",
                       {FileAccess::Read, FILE_SHARE_READ | FILE_SHARE_WRITE}, &file),
            STATUS_SUCCESS);
  std::int64_t size = 0;
  ASSERT_EQ(file->size(&size), STATUS_SUCCESS);
  EXPECT_EQ(size, 1000);
  file.reset();

  struct Case {
    std::string name;
    NtStatus status;
  };
  for (const Case& c :
       {Case{"\\??\\VIDAVEZ#gone#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", STATUS_OBJECT_NAME_NOT_FOUND},
        Case{iface + "\\file.txt", STATUS_OBJECT_PATH_NOT_FOUND}, Case{"\\??\\Ctl", STATUS_OBJECT_PATH_NOT_FOUND},
        Case{"\\??\\relative/path", STATUS_OBJECT_PATH_SYNTAX_BAD}}) {
    EXPECT_EQ(kernel.nativeToPosixPath(c.name, &posix), c.status) << c.name;
  }
  // The kernel belongs to the fixture and outlives this function, while the resolver refers to the
  // local stick, so it is taken out before that reference dangles.
  kernel.setDevicePathResolver(nullptr);
}

// Share rules among this kernel's own opens, as the reference platform applies them.
TEST_F(FileTest, ShareRulesBetweenOpensOfThisKernel) {
  struct Case {
    FileOpenOptions first, second;
    NtStatus status;
  };
  // The access is what an open wants for itself, and the share flags are what it allows others.
  // Two opens can coexist only if each one's access is covered by the other's flags, whichever
  // came first.
  const FileOpenOptions rwExclusive{FileAccess::ReadWrite, FILE_SHARE_NONE};
  const FileOpenOptions rwShareRead{FileAccess::ReadWrite, FILE_SHARE_READ};
  const FileOpenOptions rwShareAll{FileAccess::ReadWrite, FILE_SHARE_READ | FILE_SHARE_WRITE};
  const FileOpenOptions readShareRead{FileAccess::Read, FILE_SHARE_READ};
  const FileOpenOptions readShareAll{FileAccess::Read, FILE_SHARE_READ | FILE_SHARE_WRITE};
  const Case cases[] = {
      {rwExclusive, readShareAll, STATUS_SHARING_VIOLATION},   // first shares nothing
      {readShareRead, readShareRead, STATUS_SUCCESS},          // two readers that share reading
      {readShareRead, rwShareAll, STATUS_SHARING_VIOLATION},   // first denies writers
      {rwShareRead, readShareRead, STATUS_SHARING_VIOLATION},  // second denies the existing writer
      {rwShareRead, readShareAll, STATUS_SUCCESS},
      {rwShareAll, rwShareAll, STATUS_SUCCESS},
      {readShareAll, rwExclusive, STATUS_SHARING_VIOLATION},  // second denies the existing reader
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Both handles close at the end of each round, so one case leaves no share behind for the
    // next.
    std::unique_ptr<File> a, b;
    ASSERT_EQ(File::open(kernel, native(path), cases[i].first, &a), STATUS_SUCCESS) << i;
    EXPECT_EQ(File::open(kernel, native(path), cases[i].second, &b), cases[i].status) << "case " << i;
  }
  // Closing releases the share: an exclusive open succeeds afterwards.
  std::unique_ptr<File> last;
  EXPECT_EQ(File::open(kernel, native(path), rwExclusive, &last), STATUS_SUCCESS);
}

// Another process holding the file open for writing is seen by opens that deny writers; one
// holding it only for reading is not in the way.
TEST_F(FileTest, AnotherProcessWritingBlocksOpensThatDenyWriters) {
  for (int childFlags : {O_WRONLY, O_RDONLY}) {
    // The child uses ready to say that its open is done, and the parent uses release to let it go.
    // Without the first, the parent could probe before the child holds the file; without the
    // second, the child could be gone too soon.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child leaves through _exit on all its paths, so it runs neither the rest of the test
      // nor the fixture's clean-up, which would delete the folder the parent still uses.
      int fd = ::open(path.c_str(), childFlags);
      char c = fd >= 0 ? 'y' : 'n';
      if (write(ready[1], &c, 1) != 1) _exit(2);
      if (read(release[0], &c, 1) < 0) _exit(3);
      _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');

    // Only the child that writes is in the way. The first two opens below do not share writing and
    // so fail against it, while the third shares writing and succeeds in both rounds.
    bool childWrites = childFlags == O_WRONLY;
    std::unique_ptr<File> file;
    EXPECT_EQ(File::open(kernel, native(path), {FileAccess::ReadWrite, FILE_SHARE_NONE}, &file),
              childWrites ? STATUS_SHARING_VIOLATION : STATUS_SUCCESS);
    // Closing first keeps this kernel's own share rules out of the next check, which is about the
    // other process.
    file.reset();
    EXPECT_EQ(File::open(kernel, native(path), {FileAccess::Read, FILE_SHARE_READ}, &file),
              childWrites ? STATUS_SHARING_VIOLATION : STATUS_SUCCESS);
    file.reset();
    EXPECT_EQ(File::open(kernel, native(path), {FileAccess::Read, FILE_SHARE_READ | FILE_SHARE_WRITE}, &file),
              STATUS_SUCCESS);
    file.reset();

    // The byte ends the child's wait. Waiting for its exit makes sure that its descriptor is
    // closed before the next round or the final exclusive open.
    ASSERT_EQ(write(release[1], "x", 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  }
  std::unique_ptr<File> file;
  EXPECT_EQ(File::open(kernel, native(path), {FileAccess::ReadWrite, FILE_SHARE_NONE}, &file), STATUS_SUCCESS);
}

TEST_F(FileTest, CheckVerifyFailsOnceTheFileHasGoneAway) {
  std::unique_ptr<File> file;
  ASSERT_EQ(File::open(kernel, native(path), {FileAccess::ReadWrite, FILE_SHARE_READ}, &file), STATUS_SUCCESS);
  EXPECT_EQ(file->checkVerify(), STATUS_SUCCESS);
  // Linux lets an open file be unlinked and keeps the handle working, so the loss shows only if
  // checkVerify looks for the file itself.
  fs::remove(path);
  EXPECT_EQ(file->checkVerify(), STATUS_NO_MEDIA_IN_DEVICE);
}

// Block devices stand for storage devices: length, sector alignment and write protection come
// from the device. Loop devices over image files serve as the hardware here.
TEST_F(FileTest, LoopDevicesReportLengthAlignmentAndWriteProtection) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "loop devices need the tests to run as root";
  }
  // The image grows to 4 MiB before it is attached, because the loop device takes its length from
  // the file at that moment.
  fs::resize_file(path, 4 << 20);
  // losetup prints the name of the device it picked, and the newline is cut off. On failure
  // nothing is printed, so an empty string means that no device was attached.
  auto attach = [&](const char* options) {
    std::string command = std::string("losetup --find --show ") + options + " " + path.string() + " 2>/dev/null";
    std::string device;
    if (FILE* out = popen(command.c_str(), "r")) {
      char line[256] = {};
      if (fgets(line, sizeof line, out)) device = line;
      pclose(out);
    }
    if (!device.empty() && device.back() == '\n') device.pop_back();
    return device;
  };
  // Detaches in the destructor, so the loop device is also released when an ASSERT or a skip
  // leaves the test early. The File handles live in an inner scope and are closed before this
  // runs.
  struct Detach {
    std::string device;
    ~Detach() {
      if (!device.empty()) std::system(("losetup -d " + device).c_str());
    }
  };
  Detach rwLoop{attach("")}, roLoop{attach("--read-only")};
  const std::string& rw = rwLoop.device;
  const std::string& ro = roLoop.device;
  if (rw.empty() || ro.empty()) {
    GTEST_SKIP() << "no loop devices available";
  }
  {
    std::unique_ptr<File> device;
    ASSERT_EQ(File::open(kernel, "\\??\\" + rw, {FileAccess::ReadWrite, FILE_SHARE_READ | FILE_SHARE_WRITE}, &device),
              STATUS_SUCCESS);
    EXPECT_TRUE(device->isBlockDevice());
    std::int64_t size = 0;
    ASSERT_EQ(device->size(&size), STATUS_SUCCESS);
    EXPECT_EQ(size, 4 << 20);
    // The requirement is a mask, one less than the sector size: 512 - 1 = 511. An ordinary file
    // reports 0, which means no restriction.
    EXPECT_EQ(device->alignmentRequirement(), 511u);
    EXPECT_EQ(device->isWritable(), STATUS_SUCCESS);
    EXPECT_EQ(device->checkVerify(), STATUS_SUCCESS);
    // Offset 4096 and length 512 are both multiples of the sector size, as the alignment mask
    // demands.
    std::vector<std::uint8_t> sector(512, 0x6B), back(512);
    std::size_t done = 0;
    ASSERT_EQ(device->write(4096, sector, &done), STATUS_SUCCESS);
    ASSERT_EQ(device->flush(), STATUS_SUCCESS);
    ASSERT_EQ(device->read(4096, back, &done), STATUS_SUCCESS);
    EXPECT_EQ(back, sector);

    // Opening a write-protected device for writing succeeds, as on the reference platform; the
    // device's own read-only flag is what tells.
    std::unique_ptr<File> protectedDevice;
    ASSERT_EQ(File::open(kernel, "\\??\\" + ro, {FileAccess::ReadWrite, FILE_SHARE_READ | FILE_SHARE_WRITE},
                         &protectedDevice),
              STATUS_SUCCESS);
    EXPECT_EQ(protectedDevice->isWritable(), STATUS_MEDIA_WRITE_PROTECTED);
    // Only the failure is required here, not a particular status.
    EXPECT_NE(protectedDevice->write(0, sector, &done), STATUS_SUCCESS);
  }
}

TEST(ErrnoTest, CommonErrorsMapToTheirStatuses) {
  struct Case {
    int error;
    NtStatus status;
  };
  // Two error numbers may share one status, as EACCES and EPERM do. EXDEV stands for the errors
  // without a status of their own, which come back as STATUS_UNSUCCESSFUL.
  for (const Case& c : {Case{ENOENT, STATUS_OBJECT_NAME_NOT_FOUND}, Case{EACCES, STATUS_ACCESS_DENIED},
                        Case{EPERM, STATUS_ACCESS_DENIED}, Case{ENOSPC, STATUS_DISK_FULL},
                        Case{EROFS, STATUS_MEDIA_WRITE_PROTECTED}, Case{EEXIST, STATUS_OBJECT_NAME_COLLISION},
                        Case{ENOMEDIUM, STATUS_NO_MEDIA_IN_DEVICE}, Case{EXDEV, STATUS_UNSUCCESSFUL}}) {
    EXPECT_EQ(statusFromErrno(c.error), c.status) << c.error;
  }
}

// Impersonation needs root (to switch) and a second real user; created here when missing.
class ImpersonationTest : public FileTest {
 protected:
  static constexpr const char* kUser = "quorkerneltest";
  static constexpr const char* kGroup = "quorkernelgrp";

  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "impersonation needs the tests to run as root";
    }
    // The base set-up comes after the root check, so a skipped run creates no folder.
    FileTest::SetUp();
    // Tests run in parallel processes: whoever comes first creates the account, the others
    // retry until it is there.
    for (int attempt = 0; attempt < 50 && (getgrnam(kGroup) == nullptr || getpwnam(kUser) == nullptr); ++attempt) {
      if (getgrnam(kGroup) == nullptr) std::system((std::string("groupadd ") + kGroup + " 2>/dev/null").c_str());
      if (getpwnam(kUser) == nullptr) {
        // With -N the user gets no group of its own name, and nothing here adds it to kGroup, so
        // access through that group has to be granted by the test.
        std::system((std::string("useradd -M -N -s /usr/sbin/nologin ") + kUser + " 2>/dev/null").c_str());
      }
      // 50 attempts with a pause of 100000 microseconds wait about five seconds at most for
      // another process to finish creating the account.
      if (getgrnam(kGroup) == nullptr || getpwnam(kUser) == nullptr) usleep(100000);
    }
    passwd* pw = getpwnam(kUser);
    group* gr = getgrnam(kGroup);
    ASSERT_TRUE(pw && gr);
    // The supplementary groups stay empty on purpose: access through groupId is refused until a
    // test puts that group in.
    user = UserIdentity{pw->pw_uid, pw->pw_gid, {}};
    groupId = gr->gr_gid;
    // mkdtemp makes the folder accessible to its owner alone. Opening it to others lets the second
    // user reach the files, so a refusal comes from the file's own mode.
    chmod(dir.c_str(), 0755);
  }

  fs::path makeFile(const char* name, uid_t owner, gid_t group, mode_t mode) {
    fs::path p = dir / name;
    std::ofstream(p) << "secret";
    EXPECT_EQ(chown(p.c_str(), owner, group), 0);
    // The mode is set explicitly because the one given at creation is narrowed by the umask.
    EXPECT_EQ(chmod(p.c_str(), mode), 0);
    return p;
  }

  UserIdentity user;
  gid_t groupId = 0;
};

TEST_F(ImpersonationTest, WorkerOpensWithTheClientsRightsAndOnlyOnItsOwnThread) {
  fs::path rootOnly = makeFile("root-only", 0, 0, 0600);
  fs::path users = makeFile("users", user.uid, user.gid, 0600);
  // Mode 0060 leaves the group as the only way in for an ordinary user, so this file tells whether
  // supplementary groups are applied.
  fs::path groupShared = makeFile("group", 0, groupId, 0060);
  const FileOpenOptions read{FileAccess::Read, FILE_SHARE_READ | FILE_SHARE_WRITE};
  // Kept to prove at the end that leaving the impersonation also restores the group list.
  const std::vector<gid_t> groupsBefore = UserIdentity::ofCurrentProcess().groups;
  std::unique_ptr<File> file;
  // A thread that already runs keeps its own identity while this one impersonates (threads
  // started during impersonation would inherit it, as on Linux they inherit credentials).
  Event go(EventType::Notification);
  NtStatus otherThread = STATUS_UNSUCCESSFUL;
  // The thread has to start before the impersonation begins, or it would take over the switched
  // identity.
  std::thread other([&] {
    go.wait();
    std::unique_ptr<File> f;
    otherThread = File::open(kernel, native(rootOnly), read, &f);
  });
  {
    Impersonation as(user);
    ASSERT_EQ(as.status(), STATUS_SUCCESS);
    EXPECT_TRUE(as.active());
    EXPECT_EQ(File::open(kernel, native(rootOnly), read, &file), STATUS_ACCESS_DENIED);
    EXPECT_EQ(File::open(kernel, native(users), read, &file), STATUS_SUCCESS);
    EXPECT_EQ(File::open(kernel, native(groupShared), read, &file), STATUS_ACCESS_DENIED);
    // The other thread is released and joined inside the scope, so its open surely happens while
    // this thread is impersonating. The join also makes otherThread ready to be read.
    go.set();
    other.join();
    EXPECT_EQ(otherThread, STATUS_SUCCESS);
  }
  {
    // The same user is refused above and admitted here, and the added group is the only
    // difference.
    UserIdentity member = user;
    member.groups = {groupId};
    Impersonation as(member);
    ASSERT_EQ(as.status(), STATUS_SUCCESS);
    EXPECT_EQ(File::open(kernel, native(groupShared), read, &file), STATUS_SUCCESS);
  }
  // Reverted: the thread is root again, groups included.
  EXPECT_EQ(File::open(kernel, native(rootOnly), read, &file), STATUS_SUCCESS);
  EXPECT_EQ(UserIdentity::ofCurrentProcess().groups, groupsBefore);
}

// A client that may not read a file is also refused the "open for writing elsewhere" probe:
// the share test must not open the door to files the client cannot open.
TEST_F(ImpersonationTest, ClientCannotOpenForWriteWhatItMayOnlyRead) {
  // Mode 0644 lets the second user read but not write, so the same file has to refuse the first
  // open and allow the second.
  fs::path readable = makeFile("readable", 0, 0, 0644);
  Impersonation as(user);
  std::unique_ptr<File> file;
  EXPECT_EQ(File::open(kernel, native(readable), {FileAccess::ReadWrite, FILE_SHARE_NONE}, &file),
            STATUS_ACCESS_DENIED);
  EXPECT_EQ(File::open(kernel, native(readable), {FileAccess::Read, FILE_SHARE_READ}, &file), STATUS_SUCCESS);
}

}  // namespace
