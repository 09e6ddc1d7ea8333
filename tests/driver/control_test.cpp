// The control device: version, the buffer checks of its requests, routing of codes to the wrong
// device, creating, listing and removing disks, the probe requests, the log file and a clean
// unload.
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "crypto/sector_cipher.h"
#include "driver/control_device_state.h"
#include "driver_test_support.h"

namespace quor::driver::test {
namespace {

using namespace quor::kernel;

// Adds nothing to DriverTest; it gives these tests a group name of their own. The loaded driver,
// the clients and the temporary root come from the base class.
class ControlTest : public DriverTest {};

TEST_F(ControlTest, VersionAnswerAndItsBufferCheck) {
  Client& c = client();
  auto ctl = c.openControl();
  ASSERT_NE(ctl, nullptr);
  RequestResult ok = c.control(ctl, IOCTL_CTL_GET_VERSION, {}, 8);
  EXPECT_EQ(ok.status, STATUS_SUCCESS);
  EXPECT_EQ(ok.information, 8u);
  // The full answer is fixed byte for byte, because clients read it by position.
  EXPECT_EQ(ok.output, (Bytes{0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00}));
  // One byte less than the answer needs must be refused and not cut short.
  EXPECT_EQ(c.control(ctl, IOCTL_CTL_GET_VERSION, {}, 7).status, STATUS_BUFFER_TOO_SMALL);
}

TEST_F(ControlTest, EmptyDiskListIsCountZeroAndAllOnes) {
  Client& c = client();
  auto ctl = c.openControl();
  RequestResult r = c.control(ctl, IOCTL_CTL_LIST_DISKS, {}, 16);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  ASSERT_EQ(r.information, 16u);
  // The count sits at offset 0 and the first disk number at offset 8. Since 0 is a valid disk
  // number, an empty list marks the entry with all ones.
  EXPECT_EQ(readLe32(r.output), 0u);
  EXPECT_EQ(readLe64(r.output, 8), ~std::uint64_t{0});
}

TEST_F(ControlTest, BufferAndInputChecks) {
  Client& c = client();
  auto ctl = c.openControl();
  // Starts as a well-formed probe, so the changed length field is the only thing wrong with it.
  Bytes probeClaimingLongPath = volumeProbe("\\??\\/x");
  probeClaimingLongPath[8] = 40;  // PathLength beyond the input
  struct Case {
    const char* what;
    std::uint32_t code;
    Bytes input;
    std::uint32_t output;
    NtStatus expected;
  } cases[] = {
      {"list 15", IOCTL_CTL_LIST_DISKS, {}, 15, STATUS_BUFFER_TOO_SMALL},
      {"count 3", IOCTL_CTL_COUNT_DELETED_DISKS, {}, 3, STATUS_BUFFER_TOO_SMALL},
      {"remove all 3", IOCTL_CTL_REMOVE_ALL_DISKS, {}, 3, STATUS_BUFFER_TOO_SMALL},
      {"create 7", IOCTL_CTL_CREATE_DISK, {}, 7, STATUS_BUFFER_TOO_SMALL},
      {"probe input 15", IOCTL_CTL_PROBE_VOLUME, Bytes(15, 0), 1, STATUS_INVALID_PARAMETER},
      {"probe path past input", IOCTL_CTL_PROBE_VOLUME, probeClaimingLongPath, 1, STATUS_INVALID_PARAMETER},
      {"probe output 0", IOCTL_CTL_PROBE_VOLUME, volumeProbe("\\??\\/x"), 0, STATUS_BUFFER_TOO_SMALL},
      {"user data 3071", IOCTL_CTL_READ_USER_DATA, volumeProbe("\\??\\/x"), 3071, STATUS_BUFFER_TOO_SMALL},
      {"volume id 15", IOCTL_CTL_READ_VOLUME_ID, volumeProbe("\\??\\/x"), 15, STATUS_BUFFER_TOO_SMALL},
      {"key agreement input 127", IOCTL_CTL_KEY_AGREEMENT, Bytes(127, 1), 128, STATUS_INVALID_PARAMETER},
      {"key agreement output 127", IOCTL_CTL_KEY_AGREEMENT, Bytes(128, 1), 127, STATUS_INVALID_PARAMETER},
  };
  for (const auto& k : cases) {
    RequestResult r = c.control(ctl, k.code, k.input, k.output);
    EXPECT_EQ(r.status, k.expected) << k.what << ": " << ntStatusName(r.status);
    // A refused request reports no bytes, so a caller that looks only at the length copies
    // nothing.
    EXPECT_EQ(r.information, 0u) << k.what;
  }
}

TEST_F(ControlTest, CodesOnTheWrongDevice) {
  Client& c = client();
  auto ctl = c.openControl();
  for (std::uint32_t code : {IOCTL_VD_GET_INFO, IOCTL_VD_ATTACH, IOCTL_VD_OPEN_PIN, IOCTL_DISK_GET_LENGTH_INFO,
                             0x8383601Du, 0x83836FFCu, kEventItemCode}) {
    // Input and output are 64 bytes, so the refusal is about the code itself and not about a short
    // buffer.
    EXPECT_EQ(c.control(ctl, code, Bytes(64, 0), 64).status, STATUS_NOT_SUPPORTED) << std::hex << code;
  }
  EXPECT_EQ(c.read(ctl, 0, 512).status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(c.write(ctl, 0, Bytes(512, 0)).status, STATUS_NOT_SUPPORTED);
  // A flush has nothing to write here but still succeeds, unlike the read and write above.
  EXPECT_EQ(kernel_->sendAndWait(ctl, Request::flush()).status, STATUS_SUCCESS);

  // A control code on an open disk is unknown there.
  TempDir dir;
  writeFile(dir.path() / "raw.img", Bytes(8192, 0));
  std::uint64_t n = c.createDisk(ctl);
  auto disk = c.openDisk(n);
  ASSERT_EQ(c.control(disk, IOCTL_VD_ATTACH, attachInfo(nativePath(dir.path() / "raw.img"))).status, STATUS_SUCCESS);
  // The disk is opened first, so the refusal below is about the code and not about missing media.
  ASSERT_EQ(c.control(disk, IOCTL_VD_OPEN_RAW).status, STATUS_SUCCESS);
  EXPECT_EQ(c.control(disk, IOCTL_CTL_LIST_DISKS, {}, 16).status, STATUS_INVALID_DEVICE_REQUEST);
  // Without a mount manager there is nobody to announce the disk to: no letter.
  EXPECT_EQ(c.control(disk, IOCTL_VD_ASSIGN_LETTER, Bytes{'E', 0}).status, STATUS_OBJECT_NAME_NOT_FOUND);
  RequestResult info = c.control(disk, IOCTL_VD_GET_INFO, {}, 256);
  ASSERT_EQ(info.status, STATUS_SUCCESS);
  // Bytes 50 and 51 of the answer are still zero, so the failed request left no letter recorded on
  // the disk.
  EXPECT_EQ(readLe32(info.output, 48) >> 16, 0u);
  std::string target;
  EXPECT_EQ(kernel_->objects().querySymbolicLink("\\DosDevices\\E:", &target), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(ControlTest, CreateListRemoveAndNumbersNeverReused) {
  Client& c = client();
  auto ctl = c.openControl();
  // The remove requests below go through secure(), which relies on an agreed key; creating and
  // listing do not use it.
  ASSERT_EQ(c.agreeKey(ctl), STATUS_SUCCESS);
  std::uint64_t first = c.createDisk(ctl);
  std::uint64_t second = c.createDisk(ctl);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 1u);

  // 24 bytes are the 8-byte head and two 8-byte numbers, an exact fit for two disks.
  RequestResult list = c.control(ctl, IOCTL_CTL_LIST_DISKS, {}, 24);
  ASSERT_EQ(list.status, STATUS_SUCCESS);
  EXPECT_EQ(list.information, 24u);
  EXPECT_EQ(readLe32(list.output), 2u);
  EXPECT_EQ(readLe64(list.output, 8), second);  // newest first
  EXPECT_EQ(readLe64(list.output, 16), first);

  RequestResult tooSmall = c.control(ctl, IOCTL_CTL_LIST_DISKS, {}, 16);
  // 16 bytes hold one number, and there are two disks. The answer still carries the full count, so
  // the caller can compute the size for a second try (8 + 2 * 8), but the entry is all ones and
  // not a partial list.
  EXPECT_EQ(tooSmall.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(tooSmall.information, 16u);
  EXPECT_EQ(readLe32(tooSmall.output), 2u);
  EXPECT_EQ(readLe64(tooSmall.output, 8), ~std::uint64_t{0});

  EXPECT_EQ(c.secure(ctl, IOCTL_CTL_REMOVE_DISK, le64(first)).status, STATUS_SUCCESS);
  list = c.control(ctl, IOCTL_CTL_LIST_DISKS, {}, 24);
  EXPECT_EQ(readLe32(list.output), 1u);
  EXPECT_EQ(readLe64(list.output, 8), second);
  EXPECT_EQ(c.secure(ctl, IOCTL_CTL_REMOVE_DISK, le64(first)).status, STATUS_NO_SUCH_DEVICE);
  // A disk number takes eight bytes; seven are refused as a bad parameter and not looked up as a
  // number.
  EXPECT_EQ(c.secure(ctl, IOCTL_CTL_REMOVE_DISK, Bytes(7, 0)).status, STATUS_INVALID_PARAMETER);
  // Number 0 is free again, yet the new disk gets 2. An old number kept by a client therefore
  // cannot come to mean a different disk.
  EXPECT_EQ(c.createDisk(ctl), 2u);
}

// A disk that never got a container goes when the control handle that made it closes, as when
// its program ends or is killed before it opens a storage; a disk with a storage stays. One user
// may have only so many disks (QUORVANE_DISKS_PER_USER), and another user still gets theirs.
TEST_F(ControlTest, EmptyDisksGoWithTheHandleThatMadeThemAndEachUserHasADiskCap) {
  unload();
  // The limit has to be in the environment when load() runs, hence the unload before it. It is
  // removed right after the load so that drivers loaded by later tests keep their default.
  setenv("QUORVANE_DISKS_PER_USER", "3", 1);
  load();
  unsetenv("QUORVANE_DISKS_PER_USER");
  Client& user = client();
  Client& other = clientAs(4343, UserIdentity{54321, 54321, {}});
  auto userControl = user.openControl(), otherControl = other.openControl();
  ASSERT_EQ(user.agreeKey(userControl), STATUS_SUCCESS);
  // Asks through the other user's handle, because the first user's handle is closed halfway. A
  // 16-byte buffer is enough: the count is filled in even when the list does not fit.
  const auto diskCount = [&] { return readLe32(other.control(otherControl, IOCTL_CTL_LIST_DISKS, {}, 16).output); };
  std::shared_ptr<FileObject> kept;
  writeFile(root_.path() / "kept.img", Bytes(64 * 1024, 0));
  const std::uint64_t open = createVolume(user, userControl, root_.path() / "kept.img", "a1", &kept);
  // With the volume above, these two make three disks and reach the cap.
  user.createDisk(userControl);
  user.createDisk(userControl);
  EXPECT_EQ(user.control(userControl, IOCTL_CTL_CREATE_DISK, {}, 8).status, STATUS_QUOTA_EXCEEDED);
  auto secondControl = user.openControl();
  // A second handle of the same user is refused as well, so the cap counts by user and not by
  // handle.
  EXPECT_EQ(user.control(secondControl, IOCTL_CTL_CREATE_DISK, {}, 8).status, STATUS_QUOTA_EXCEEDED);
  EXPECT_EQ(other.control(otherControl, IOCTL_CTL_CREATE_DISK, {}, 8).status, STATUS_SUCCESS);
  // Three disks of the first user and one of the other.
  EXPECT_EQ(diskCount(), 4u);

  // The two empty disks go. What stays is the disk with the volume, which was made through the
  // same handle, and the other user's empty disk, whose handle is still open.
  user.close(userControl);
  EXPECT_EQ(diskCount(), 2u) << "the empty disks outlived the handle that made them";
  RequestResult list = other.control(otherControl, IOCTL_CTL_LIST_DISKS, {}, 24);
  // The check accepts either position, since only the presence of the disk matters here.
  EXPECT_TRUE(readLe64(list.output, 8) == open || readLe64(list.output, 16) == open) << "the open disk went";
  // The user now has one disk, so the removed ones no longer count towards the cap of three.
  EXPECT_EQ(user.control(secondControl, IOCTL_CTL_CREATE_DISK, {}, 8).status, STATUS_SUCCESS);
}

TEST_F(ControlTest, RemovedDiskHeldOpenCountsAsDeletedUntilClosed) {
  Client& c = client();
  auto ctl = c.openControl();
  ASSERT_EQ(c.agreeKey(ctl), STATUS_SUCCESS);
  std::uint64_t n = c.createDisk(ctl);
  auto disk = c.openDisk(n);
  ASSERT_NE(disk, nullptr);
  // Closed first: removing a closed disk still succeeds.
  TempDir dir;
  writeFile(dir.path() / "raw.img", Bytes(8192, 0));
  ASSERT_EQ(c.control(disk, IOCTL_VD_ATTACH, attachInfo(nativePath(dir.path() / "raw.img"))).status, STATUS_SUCCESS);
  ASSERT_EQ(c.control(disk, IOCTL_VD_OPEN_RAW).status, STATUS_SUCCESS);
  ASSERT_EQ(c.control(disk, IOCTL_VD_CLOSE).status, STATUS_SUCCESS);
  // The first close took the media away, so a second one has nothing to close and says so.
  EXPECT_EQ(c.control(disk, IOCTL_VD_CLOSE).status, STATUS_NO_MEDIA_IN_DEVICE);
  EXPECT_EQ(c.secure(ctl, IOCTL_CTL_REMOVE_DISK, le64(n)).status, STATUS_SUCCESS);

  RequestResult count = c.control(ctl, IOCTL_CTL_COUNT_DELETED_DISKS, {}, 4);
  ASSERT_EQ(count.status, STATUS_SUCCESS);
  // The disk is out of the list, but the open handle keeps its object alive, and that is what this
  // count reports.
  EXPECT_EQ(readLe32(count.output), 1u);
  // The handle stays valid for closing only; requests through it fail as if the device were gone.
  EXPECT_EQ(c.control(disk, IOCTL_VD_GET_INFO, {}, 256).status, STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(c.read(disk, 0, 512).status, STATUS_NO_SUCH_DEVICE);
  // Closing the last handle releases the object, so the count drops back to zero.
  c.close(disk);
  count = c.control(ctl, IOCTL_CTL_COUNT_DELETED_DISKS, {}, 4);
  EXPECT_EQ(readLe32(count.output), 0u);
  EXPECT_EQ(c.openDisk(n), nullptr);
}

TEST_F(ControlTest, RemoveAllTakesEveryDiskAndAnswersTheDeletedCount) {
  Client& c = client();
  auto ctl = c.openControl();
  c.createDisk(ctl);
  std::uint64_t held = c.createDisk(ctl);
  // Keeps one of the two disks open during the removal. Its handle is the reason for the count of
  // 1 below; the other disk goes at once.
  auto disk = c.openDisk(held);
  RequestResult r = c.control(ctl, IOCTL_CTL_REMOVE_ALL_DISKS, {}, 4);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 4u);
  EXPECT_EQ(readLe32(r.output), 1u);
  // The held disk is missing from the list too, although its handle is still open.
  EXPECT_EQ(readLe32(c.control(ctl, IOCTL_CTL_LIST_DISKS, {}, 16).output), 0u);
}

TEST_F(ControlTest, OtherUsersCanNeitherOpenNorRemoveADisk) {
  UserIdentity stranger{54321, 54321, {}};
  // The test means nothing if it happens to run as the stranger's own user, so that is ruled out
  // first.
  ASSERT_NE(UserIdentity::ofCurrentProcess().uid, stranger.uid);
  Client& owner = client(100);
  Client& other = clientAs(200, stranger);
  auto ctl = owner.openControl();
  std::uint64_t n = owner.createDisk(ctl);

  NtStatus status = STATUS_SUCCESS;
  EXPECT_EQ(other.openDisk(n, &status), nullptr);
  EXPECT_EQ(status, STATUS_ACCESS_DENIED);

  auto otherCtl = other.openControl();
  // With a key agreed, the refusal below comes from the ownership check and not from a missing
  // key.
  ASSERT_EQ(other.agreeKey(otherCtl), STATUS_SUCCESS);
  EXPECT_EQ(other.secure(otherCtl, IOCTL_CTL_REMOVE_DISK, le64(n)).status, STATUS_ACCESS_DENIED);
  // Succeeds although it removes nothing: another user's disks are passed over without an error,
  // and the owner's count below is still 1.
  EXPECT_EQ(other.control(otherCtl, IOCTL_CTL_REMOVE_ALL_DISKS, {}, 4).status, STATUS_SUCCESS);
  EXPECT_EQ(readLe32(owner.control(ctl, IOCTL_CTL_LIST_DISKS, {}, 16).output), 1u);
}

TEST_F(ControlTest, ProbeReadUserDataAndVolumeIdAtAPath) {
  TempDir dir;
  const auto container = dir.path() / "vol.qvz";
  writeFile(container, Bytes(64 * 1024, 0));
  const auto plain = dir.path() / "plain.bin";
  writeFile(plain, randomBytes(8192, 3));

  Client& c = client();
  auto ctl = c.openControl();
  std::shared_ptr<FileObject> disk;
  createVolume(c, ctl, container, "a1", &disk);
  // Four characters as UTF-16 in little-endian order, eight bytes in all.
  const Bytes userData = {'n', 0, 'a', 0, 'm', 0, 'e', 0};
  ASSERT_EQ(c.control(disk, IOCTL_VD_SET_USER_DATA, userData).status, STATUS_SUCCESS);
  // Taken while the volume is open, to compare its identifier later with the one read from the
  // closed file.
  RequestResult info = c.control(disk, IOCTL_VD_GET_INFO, {}, 512);
  ASSERT_EQ(info.status, STATUS_SUCCESS);
  // The attached disk holds its container without sharing; closing it lets others read.
  EXPECT_EQ(c.control(ctl, IOCTL_CTL_PROBE_VOLUME, volumeProbe(nativePath(container)), 1).status,
            STATUS_SHARING_VIOLATION);
  ASSERT_EQ(c.control(disk, IOCTL_VD_CLOSE).status, STATUS_SUCCESS);

  RequestResult probe = c.control(ctl, IOCTL_CTL_PROBE_VOLUME, volumeProbe(nativePath(container)), 1);
  EXPECT_EQ(probe.status, STATUS_SUCCESS);
  EXPECT_EQ(probe.output, Bytes{1});
  probe = c.control(ctl, IOCTL_CTL_PROBE_VOLUME, volumeProbe(nativePath(plain)), 1);
  // A file that is no volume is a successful probe with the answer 0, not an error.
  EXPECT_EQ(probe.output, Bytes{0});
  // The second argument is the offset of the probe. The container's header is at 0, so looking 512
  // bytes further finds none.
  probe = c.control(ctl, IOCTL_CTL_PROBE_VOLUME, volumeProbe(nativePath(container), 512), 1);
  EXPECT_EQ(probe.output, Bytes{0});
  // 1 MiB lies beyond the 64 KiB file. Reading nothing is reported as an error, so it cannot be
  // mistaken for the answer 0.
  EXPECT_EQ(c.control(ctl, IOCTL_CTL_PROBE_VOLUME, volumeProbe(nativePath(container), 1 << 20), 1).status,
            STATUS_END_OF_FILE);
  EXPECT_EQ(c.control(ctl, IOCTL_CTL_PROBE_VOLUME, volumeProbe(nativePath(dir.path() / "missing")), 1).status,
            STATUS_OBJECT_NAME_NOT_FOUND);

  RequestResult data = c.control(ctl, IOCTL_CTL_READ_USER_DATA, volumeProbe(nativePath(container)), 3072);
  EXPECT_EQ(data.status, STATUS_SUCCESS);
  // The buffer has to hold 3072 bytes, but the answer is just the eight that were stored.
  EXPECT_EQ(data.output, userData);
  // Unlike the probe, this request has no way to answer "not a volume" in its output, so it fails.
  EXPECT_EQ(c.control(ctl, IOCTL_CTL_READ_USER_DATA, volumeProbe(nativePath(plain)), 3072).status, STATUS_UNSUCCESSFUL);

  RequestResult id = c.control(ctl, IOCTL_CTL_READ_VOLUME_ID, volumeProbe(nativePath(container)), 16);
  ASSERT_EQ(id.status, STATUS_SUCCESS);
  // Bytes 32 to 47 of the disk information are the same 16-byte identifier, read there from the
  // open disk and here from the file.
  EXPECT_EQ(id.output, Bytes(info.output.begin() + 32, info.output.begin() + 48));
  EXPECT_EQ(id.output[6] >> 4, 4) << "a version-4 UUID";
  EXPECT_EQ(c.control(ctl, IOCTL_CTL_READ_VOLUME_ID, volumeProbe(nativePath(plain)), 16).status, STATUS_UNSUCCESSFUL);

  // A disk's link names a device: the probe reads its first sector through the disk, which in raw
  // mode is the container's header.
  std::uint64_t rawNumber = c.createDisk(ctl);
  auto raw = c.openDisk(rawNumber);
  ASSERT_EQ(c.control(raw, IOCTL_VD_ATTACH, attachInfo(nativePath(container), 0, 0, true)).status, STATUS_SUCCESS);
  ASSERT_EQ(c.control(raw, IOCTL_VD_OPEN_RAW).status, STATUS_SUCCESS);
  probe = c.control(ctl, IOCTL_CTL_PROBE_VOLUME, volumeProbe("\\??\\QuorvaneDisk" + std::to_string(rawNumber)), 1);
  EXPECT_EQ(probe.status, STATUS_SUCCESS);
  EXPECT_EQ(probe.output, Bytes{1});
}

TEST_F(ControlTest, ClientCannotProbeAFileItCannotRead) {
  // Switching to another user's rights takes root. Without it the file would be opened as the
  // host's own user and the refusal could not be seen.
  if (geteuid() != 0) GTEST_SKIP() << "impersonation needs a root host";
  TempDir dir;
  const auto secret = dir.path() / "secret.bin";
  writeFile(secret, Bytes(8192, 0));
  // Readable by its owner alone, so the driver's rights would allow the open and the client's do
  // not.
  std::filesystem::permissions(secret, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Client& stranger = clientAs(300, UserIdentity{54321, 54321, {}});
  auto ctl = stranger.openControl();
  EXPECT_EQ(stranger.control(ctl, IOCTL_CTL_PROBE_VOLUME, volumeProbe(nativePath(secret)), 1).status,
            STATUS_ACCESS_DENIED);
  std::uint64_t n = stranger.createDisk(ctl);
  auto disk = stranger.openDisk(n);
  ASSERT_NE(disk, nullptr);
  // Attaching opens the file by another request, and the client's rights must apply there as well.
  EXPECT_EQ(stranger.control(disk, IOCTL_VD_ATTACH, attachInfo(nativePath(secret))).status, STATUS_ACCESS_DENIED);
}

// The log's one line per driver run names the sector cipher path in use; it reaches the file
// while the driver starts, after whatever the file held.
TEST_F(ControlTest, EachRunLogsItsSectorCipherPathOnce) {
  const auto log = root_.path() / "run" / "Quorvane.log";
  // UTF-8 text with a line feed, as a terminal or grep reads it.
  const std::string text = std::string("Sector cipher: ") + crypto::describe(crypto::activeAesPath()) + "\n";
  const Bytes line(text.begin(), text.end());
  unload();
  ASSERT_TRUE(std::filesystem::exists(log));
  // Equality with the whole file shows that the run wrote this line and nothing else.
  EXPECT_EQ(readFile(log), line);

  Bytes expected = {'x', 'y', '\n'};
  // Replaces the log with three known bytes, so that appending can be told apart from starting the
  // file anew.
  writeFile(log, expected);
  expected.insert(expected.end(), line.begin(), line.end());
  load();
  // The line may reach the file a little after load() returns. The loop waits up to 500 * 10 ms,
  // or five seconds, and stops as soon as the content matches.
  for (int i = 0; i < 500 && readFile(log) != expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(readFile(log), expected) << "the line is written at start, not at unload";
  Client& c = client();
  auto ctl = c.openControl();
  // Ordinary use and the unload that follows must not add a line.
  c.createDisk(ctl);
  clients_.clear();
  unload();
  EXPECT_EQ(readFile(log), expected);
}

// The log tells of every user's disks: only the host's user may read it, also when an older
// host left it open to others.
TEST_F(ControlTest, LogFileIsTheHostUsersAlone) {
  const auto log = root_.path() / "run" / "Quorvane.log";
  unload();
  ASSERT_TRUE(std::filesystem::exists(log));
  const auto others = std::filesystem::perms::group_all | std::filesystem::perms::others_all;
  // The mask keeps the group and other bits, so the owner's own rights do not matter to the check.
  EXPECT_EQ(std::filesystem::status(log).permissions() & others, std::filesystem::perms::none);
  // Opens the existing file to group and others. Creating it with tight rights is then not enough:
  // the next run has to narrow a file that is already there.
  std::filesystem::permissions(log, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                        std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  load();
  unload();
  EXPECT_EQ(std::filesystem::status(log).permissions() & others, std::filesystem::perms::none);
}

TEST_F(ControlTest, LoadsAndUnloadsWithoutALogDirectory) {
  unload();
  // The log cannot be created where it belongs, and the driver must start and answer requests all
  // the same.
  std::filesystem::remove_all(root_.path() / "run");
  load();
  Client& c = client();
  EXPECT_EQ(c.control(c.openControl(), IOCTL_CTL_GET_VERSION, {}, 8).status, STATUS_SUCCESS);
}

TEST_F(ControlTest, HandlesOutliveTheUnload) {
  Client& c = client();
  auto ctl = c.openControl();
  std::uint64_t n = c.createDisk(ctl);
  auto disk = c.openDisk(n);
  // Both handles are still open here, so the unload must not wait for them or free what they refer
  // to.
  unload();
  // A request on such a handle gets an error status, for the control device and for the disk
  // alike.
  EXPECT_EQ(c.control(ctl, IOCTL_CTL_GET_VERSION, {}, 8).status, STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(c.control(disk, IOCTL_VD_GET_INFO, {}, 64).status, STATUS_NO_SUCH_DEVICE);
  // The clients go after the driver has, so their cleanup runs with no driver loaded, and a new
  // start must still work afterwards.
  clients_.clear();
  load();
}

}  // namespace
}  // namespace quor::driver::test
