// Disks: attaching containers, encrypted and raw I/O, the state rules, the header operations
// through the disk, the open delay, the standard storage answers and vanished containers.
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

#include "crypto/sector_cipher.h"
#include "driver/control_device_state.h"
#include "driver_test_support.h"

namespace quor::driver::test {
namespace {

using namespace quor::kernel;

// Exercises the driver's disks end to end over file-backed containers in a temporary directory,
// checking request statuses, returned records and the bytes left in the container. The usual path
// is attached(), then agreeKey(), then a create or open sent through secure(), and only then
// reads, writes and control codes; without an opened container, I/O ends in
// STATUS_NO_MEDIA_IN_DEVICE. Each test works with the fixture's client, control handle and
// directory. Where the stored bytes matter, a test reads the container with plain file calls
// beside the disk and compares them with what the disk accepted or returned.
class DiskTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    c_ = &client();
    ctl_ = c_->openControl();
  }

  // A new disk with the container attached; `status` receives the attach's status.
  std::shared_ptr<FileObject> attached(const std::filesystem::path& container, NtStatus* status = nullptr,
                                       std::int64_t offset = 0, std::int64_t length = 0, bool readOnly = false) {
    // The attach status is not asserted here, because some callers expect a refusal. A caller that
    // passes no `status` notices a failed attach only through its next request.
    auto disk = c_->openDisk(c_->createDisk(ctl_));
    NtStatus s = c_->control(disk, IOCTL_VD_ATTACH, attachInfo(nativePath(container), offset, length, readOnly)).status;
    if (status) *status = s;
    return disk;
  }

  // Closes the disk (releasing its container) and the handle.
  void release(const std::shared_ptr<FileObject>& disk) {
    // The close request must succeed, so this helper suits only a disk that holds an open
    // container; an empty disk answers it with STATUS_NO_MEDIA_IN_DEVICE.
    EXPECT_EQ(c_->control(disk, IOCTL_VD_CLOSE).status, STATUS_SUCCESS);
    c_->close(disk);
  }

  // Asks with 1024 bytes because the record is longer than its 56-byte fixed part: a buffer of
  // exactly 56 gets STATUS_BUFFER_OVERFLOW. The offsets read by the tests are 0 data size, 8 data
  // offset, 16 header size, 24 container offset, 32 volume id (16 bytes) and 48 the read-only
  // flag.
  Bytes info(const std::shared_ptr<FileObject>& disk) {
    RequestResult r = c_->control(disk, IOCTL_VD_GET_INFO, {}, 1024);
    EXPECT_EQ(r.status, STATUS_SUCCESS) << ntStatusName(r.status);
    return r.output;
  }

  // Not owned: it points at a client obtained from the base fixture. A test that calls reload()
  // has to set both this and ctl_ again.
  Client* c_ = nullptr;
  std::shared_ptr<FileObject> ctl_;
  TempDir dir_;
};

// What an independent reader does with the documented format: AES-128-CBC per sector, the vector
// being the sector's disk offset as upper-case hexadecimal text.
Bytes opensslDecryptSector(const Bytes& key, std::uint64_t diskOffset, const std::uint8_t* sector) {
  // Zero-filled so that the text is followed by zero bytes up to the block size. Disk offset 21504
  // gives the characters "5400" and then twelve zeros.
  std::uint8_t iv[16] = {};
  // Sixteen hexadecimal digits are the most a 64-bit offset can need, plus the terminator that
  // snprintf adds. The terminator is not copied, so even the longest text fits the 16-byte vector.
  char text[17];
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(diskOffset));
  std::memcpy(iv, text, std::strlen(text));
  // EVP_DecryptUpdate may write up to one block more than its input, hence the 16 spare bytes; the
  // final resize cuts them off.
  Bytes out(512 + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv);
  // A sector is 32 whole blocks without padding. With padding left on, OpenSSL would hold back the
  // last block and then try to strip padding bytes from real data.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, out.data(), &n, sector, 512);
  EVP_DecryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

// All refusals run against the same disk, so a container kept by one case would also spoil the
// next attach, which would then end in STATUS_INVALID_DEVICE_REQUEST as the last line of the test
// shows.
TEST_F(DiskTest, AttachChecksLeaveNoContainerBehind) {
  const auto file = dir_.path() / "c.img";
  writeFile(file, Bytes(64 * 1024, 0));
  Bytes shortRecord = attachInfo(nativePath(file));
  shortRecord.resize(31);
  Bytes pathPastInput = attachInfo(nativePath(file));
  // Cuts the record in the middle of its path, so the path length it states reaches beyond the
  // bytes supplied.
  pathPastInput.resize(40);
  // The numbers sit just outside the limits of a 65536-byte file. Length 2048 cannot hold the
  // 4096-byte header, 8000 is 15 sectors and 320 bytes, offset 62 KiB plus the header ends at 66
  // KiB, and offset 512 with length 65536 ends 512 bytes too late.
  struct Case {
    const char* what;
    Bytes record;
    NtStatus expected;
  } cases[] = {
      {"offset 100", attachInfo(nativePath(file), 100), STATUS_INVALID_PARAMETER},
      {"length 2048", attachInfo(nativePath(file), 0, 2048), STATUS_INVALID_PARAMETER},
      {"length not whole sectors", attachInfo(nativePath(file), 0, 8000), STATUS_INVALID_PARAMETER},
      {"header past the end", attachInfo(nativePath(file), 62 * 1024), STATUS_INVALID_PARAMETER},
      {"negative offset", attachInfo(nativePath(file), -512), STATUS_INVALID_PARAMETER},
      {"length past the end", attachInfo(nativePath(file), 512, 64 * 1024), STATUS_INVALID_PARAMETER},
      {"record of 31 bytes", shortRecord, STATUS_INVALID_PARAMETER},
      {"path longer than the record", pathPastInput, STATUS_INVALID_PARAMETER},
      {"missing file", attachInfo(nativePath(dir_.path() / "none")), STATUS_OBJECT_NAME_NOT_FOUND},
      {"not a native path", attachInfo("/tmp/x"), STATUS_OBJECT_PATH_SYNTAX_BAD},
  };
  auto disk = c_->openDisk(c_->createDisk(ctl_));
  for (const auto& k : cases) {
    EXPECT_EQ(c_->control(disk, IOCTL_VD_ATTACH, k.record).status, k.expected) << k.what;
    // The status tells the two states apart: an attached container without a header would answer
    // STATUS_INVALID_PARAMETER, while STATUS_NO_MEDIA_IN_DEVICE means nothing is attached.
    EXPECT_EQ(c_->control(disk, IOCTL_VD_GET_USER_DATA, {}, 3072).status, STATUS_NO_MEDIA_IN_DEVICE) << k.what;
  }
  // The disk is still usable after the refusals, and the file that served them is acceptable with
  // default values.
  EXPECT_EQ(c_->control(disk, IOCTL_VD_ATTACH, attachInfo(nativePath(file))).status, STATUS_SUCCESS);
  EXPECT_EQ(c_->control(disk, IOCTL_VD_ATTACH, attachInfo(nativePath(file))).status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(DiskTest, DataSizeFollowsOffsetLengthAndRounding) {
  const auto file = dir_.path() / "c.img";
  writeFile(file, Bytes((1 << 20) + 700, 0));
  // A length of 0 means up to the end of the file. The file has 1049276 bytes, which rounds down
  // to 1049088; less the 4096-byte header that leaves 1044992. With offset 512 and length 8192 the
  // data is 8192 - 4096 = 4096 bytes and starts at 512 + 4096 = 4608. The third case subtracts
  // both its offset and the header from 1049088.
  struct Case {
    std::int64_t offset, length, dataSize, dataOffset;
  } cases[] = {
      {0, 0, (1 << 20) - 3584, 4096},  // size rounded down to 1 MiB + 512, minus the header
      {512, 8192, 4096, 4608},
      {8192, 0, (1 << 20) + 512 - 8192 - 4096, 12288},
  };
  // The cases share one file and each create writes a new header, so the disk is released before
  // the next round attaches the file again.
  for (const auto& k : cases) {
    NtStatus status;
    auto disk = attached(file, &status, k.offset, k.length);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(c_->agreeKey(disk), STATUS_SUCCESS);
    ASSERT_EQ(c_->secure(disk, IOCTL_VD_CREATE_PASSWORD, createFileInfo("a1")).status, STATUS_SUCCESS);
    Bytes i = info(disk);
    EXPECT_EQ(static_cast<std::int64_t>(readLe64(i, 0)), k.dataSize) << k.offset << "/" << k.length;
    EXPECT_EQ(static_cast<std::int64_t>(readLe64(i, 8)), k.dataOffset);
    EXPECT_EQ(readLe64(i, 16), 4096u);
    EXPECT_EQ(static_cast<std::int64_t>(readLe64(i, 24)), k.offset);
    // The standard length request has to agree with the size in the driver's own record.
    RequestResult length = c_->control(disk, IOCTL_DISK_GET_LENGTH_INFO, {}, 8);
    EXPECT_EQ(static_cast<std::int64_t>(readLe64(length.output)), k.dataSize);
    release(disk);
  }
}

// Creates a volume from a chosen key and id rather than random ones, so that the stored sectors
// can be decrypted outside the driver and the id recognised after the restart.
TEST_F(DiskTest, DataSurvivesARestartAndIsReadableByTheDocumentedFormat) {
  const auto file = dir_.path() / "vol.qvz";
  writeFile(file, Bytes(256 * 1024, 0));
  const Bytes key = randomBytes(16, 77);
  const Bytes id = randomBytes(16, 78);
  const Bytes data = randomBytes(64 * 1024, 79);
  const std::int64_t at = 512 * 37;
  {
    NtStatus status;
    auto disk = attached(file, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(c_->agreeKey(disk), STATUS_SUCCESS);
    // The record holds the password length at 0, the password from 1, the volume id at 64 to 79,
    // the key size at 80 and the key from 81. The bytes that are not filled in stay zero.
    Bytes recreate(99, 0);
    const std::string password = "a1b2c3";
    recreate[0] = static_cast<std::uint8_t>(password.size());
    std::copy(password.begin(), password.end(), recreate.begin() + 1);
    std::copy(id.begin(), id.end(), recreate.begin() + 64);
    recreate[80] = 16;
    std::copy(key.begin(), key.end(), recreate.begin() + 81);
    ASSERT_EQ(c_->secure(disk, IOCTL_VD_CREATE_KEY, recreate).status, STATUS_SUCCESS);
    RequestResult w = c_->write(disk, at, data);
    ASSERT_EQ(w.status, STATUS_SUCCESS);
    EXPECT_EQ(w.information, data.size());
    // The flush comes before the reload so that the file read afterwards is expected to hold the
    // written data.
    EXPECT_EQ(kernel_->sendAndWait(disk, Request::flush()).status, STATUS_SUCCESS);
    RequestResult r = c_->read(disk, at, static_cast<std::uint32_t>(data.size()));
    EXPECT_EQ(r.output, data);
  }
  reload();
  // SetUp() took the client and control handle before the reload, so both are obtained afresh
  // before any further request.
  c_ = &client();
  ctl_ = c_->openControl();

  const Bytes stored = readFile(file);
  // Disk offset 0 lies right after the 4096-byte header, since the container was attached at
  // offset 0. The data therefore starts at 4096 + 18944 = 23040 in the file.
  const std::size_t base = 4096 + static_cast<std::size_t>(at);
  EXPECT_NE(Bytes(stored.begin() + static_cast<std::ptrdiff_t>(base),
                  stored.begin() + static_cast<std::ptrdiff_t>(base + data.size())),
            data);
  const std::size_t sector = 5;
  // The vector uses the offset on the disk, not the one in the file: sector 5 of the run is at
  // disk offset 18944 + 2560 = 21504, although its bytes lie at 25600 in the container.
  EXPECT_EQ(
      opensslDecryptSector(key, static_cast<std::uint64_t>(at) + 512 * sector, stored.data() + base + 512 * sector),
      Bytes(data.begin() + 512 * sector, data.begin() + 512 * (sector + 1)));

  NtStatus status;
  auto disk = attached(file, &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  ASSERT_EQ(c_->agreeKey(disk), STATUS_SUCCESS);
  // a1 b2 c3 under the identity layout: keys 1, 2 and 3.
  EXPECT_EQ(c_->secure(disk, IOCTL_VD_OPEN_PIN, openFileInfo("124", kIdentityLayout)).status, STATUS_WRONG_PASSWORD);
  // The wrong PIN before it did not drop the container, so the right one works on the same disk
  // without a new attach.
  ASSERT_EQ(c_->secure(disk, IOCTL_VD_OPEN_PIN, openFileInfo("123", kIdentityLayout)).status, STATUS_SUCCESS);
  EXPECT_EQ(c_->read(disk, at, static_cast<std::uint32_t>(data.size())).output, data);
  const Bytes reopened = info(disk);
  EXPECT_EQ(Bytes(reopened.begin() + 32, reopened.begin() + 48), id);
  // The answer is a 2-byte length followed by the 16-byte id, 18 bytes in all, so the id is
  // compared from byte 2 on.
  RequestResult unique = c_->control(disk, IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, {}, 18);
  EXPECT_EQ(Bytes(unique.output.begin() + 2, unique.output.end()), id);
  release(disk);

  // The volume key itself opens it as well.
  auto byKey = attached(file, &status);
  ASSERT_EQ(c_->agreeKey(byKey), STATUS_SUCCESS);
  // Neither the password nor a PIN is involved here; reading back the original data proves that
  // the supplied key is the one the sectors were encrypted with.
  ASSERT_EQ(c_->secure(byKey, IOCTL_VD_OPEN_KEY, keyInfo(key)).status, STATUS_SUCCESS);
  EXPECT_EQ(c_->read(byKey, at, 4096).output, Bytes(data.begin(), data.begin() + 4096));
}

// The container holds the same bytes whichever sector cipher path wrote it, and every path reads
// what another wrote. The transfer crosses disk offset 2^32, where the vector's text gains a
// digit; the container is sparse.
TEST_F(DiskTest, EverySectorCipherPathWritesTheSameContainerAndReadsTheOthers) {
  std::vector<crypto::AesPath> paths;
  for (crypto::AesPath path : {crypto::AesPath::table, crypto::AesPath::aesNi, crypto::AesPath::vaes512}) {
    if (crypto::aesPathAvailable(path)) paths.push_back(path);
  }
  // With a single path there is nothing to compare it with, so the test is skipped rather than
  // passed.
  if (paths.size() < 2) GTEST_SKIP() << "this processor has no AES instructions";
  // The selected path is shared by the whole process. Restoring it in a destructor also covers the
  // early returns of ASSERT failures and keeps later tests on the path they started with.
  struct RestorePath {
    crypto::AesPath path = crypto::activeAesPath();
    ~RestorePath() { EXPECT_TRUE(crypto::selectAesPath(path)); }
  } restore;

  const auto file = dir_.path() / "big.qvz";
  // Starts 21 sectors below 2^32, so 21 of the 40 sectors lie below the boundary and 19 above. The
  // last one below has the vector text FFFFFE00 and the next one 100000000, nine digits instead of
  // eight.
  const std::int64_t at = (std::int64_t{1} << 32) - 512 * 21;
  const Bytes data = randomBytes(512 * 40, 31);
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), (std::int64_t{1} << 32) + 1024 * 1024), 0);
    std::fclose(f);
  }
  NtStatus status;
  auto disk = attached(file, &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  ASSERT_EQ(c_->agreeKey(disk), STATUS_SUCCESS);
  ASSERT_EQ(c_->secure(disk, IOCTL_VD_CREATE_PASSWORD, createFileInfo("a1")).status, STATUS_SUCCESS);
  // The run in the container, read (and cleared before each writer) beside the disk.
  auto storedRun = [&](bool clear) {
    Bytes stored(data.size());
    const int fd = open(file.c_str(), O_RDWR);
    EXPECT_EQ(pread(fd, stored.data(), stored.size(), 4096 + at), static_cast<ssize_t>(stored.size()));
    if (clear) {
      EXPECT_EQ(pwrite(fd, Bytes(data.size(), 0).data(), data.size(), 4096 + at), static_cast<ssize_t>(data.size()));
    }
    close(fd);
    return stored;
  };

  Bytes reference;
  for (crypto::AesPath writer : paths) {
    // Clearing the run first means that a writer which stores nothing is caught by the comparison
    // with zeros below, instead of passing on the bytes of the previous writer.
    storedRun(true);
    // Selected anew in each round, because the reader loop at the end of the previous round has
    // left another path active.
    ASSERT_TRUE(crypto::selectAesPath(writer));
    ASSERT_EQ(c_->write(disk, at, data).status, STATUS_SUCCESS) << crypto::describe(writer);
    const Bytes stored = storedRun(false);
    EXPECT_NE(stored, data);
    EXPECT_NE(stored, Bytes(data.size(), 0));
    // The first path in the list sets the reference, and each later writer has to match it byte
    // for byte.
    if (reference.empty()) reference = stored;
    EXPECT_EQ(stored, reference) << crypto::describe(writer) << " wrote other bytes";
    for (crypto::AesPath reader : paths) {
      ASSERT_TRUE(crypto::selectAesPath(reader));
      RequestResult r = c_->read(disk, at, static_cast<std::uint32_t>(data.size()));
      EXPECT_EQ(r.status, STATUS_SUCCESS);
      EXPECT_EQ(r.output, data) << crypto::describe(reader) << " reading what " << crypto::describe(writer) << " wrote";
    }
  }
  release(disk);
}

// A transfer that crosses the end is refused as a whole, not shortened. The container is compared
// before and after to show that the part inside the disk was not written either.
TEST_F(DiskTest, WritesPastTheEndFailAndWriteNothing) {
  const auto file = dir_.path() / "c.img";
  writeFile(file, Bytes(64 * 1024, 0));
  NtStatus status;
  auto encrypted = attached(file, &status);
  ASSERT_EQ(c_->agreeKey(encrypted), STATUS_SUCCESS);
  ASSERT_EQ(c_->secure(encrypted, IOCTL_VD_CREATE_PASSWORD, createFileInfo("a1")).status, STATUS_SUCCESS);
  // The file has 65536 bytes, so the encrypted disk has 65536 - 4096 = 61440.
  const std::int64_t size = static_cast<std::int64_t>(readLe64(info(encrypted)));
  // Taken after the create, which has itself changed the file by writing the header.
  const Bytes before = readFile(file);
  // The first 512 bytes would still fit and the second 512 would not.
  EXPECT_EQ(c_->write(encrypted, size - 512, Bytes(1024, 1)).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(c_->write(encrypted, size, Bytes(512, 1)).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(c_->write(encrypted, 100, Bytes(512, 1)).status, STATUS_INVALID_PARAMETER) << "not sector aligned";
  EXPECT_EQ(c_->write(encrypted, 0, Bytes(300, 1)).status, STATUS_INVALID_PARAMETER) << "not whole sectors";
  EXPECT_EQ(c_->read(encrypted, size - 512, 1024).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(readFile(file), before);
  // The last sector itself is writable, which shows that the limit is exact and not one sector too
  // strict.
  RequestResult last = c_->write(encrypted, size - 512, Bytes(512, 1));
  EXPECT_EQ(last.status, STATUS_SUCCESS);
  // A write of no bytes succeeds.
  EXPECT_EQ(c_->write(encrypted, 0, {}).status, STATUS_SUCCESS);
  release(encrypted);

  auto raw = attached(file, &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  ASSERT_EQ(c_->control(raw, IOCTL_VD_OPEN_RAW).status, STATUS_SUCCESS);
  // Read again, since the successful write to the last sector has changed the file since `before`.
  const Bytes rawBefore = readFile(file);
  // A raw disk includes the header area and so has the full 65536 bytes. Offset 65025 plus 512 is
  // 65537, one byte too far.
  EXPECT_EQ(c_->write(raw, 64 * 1024 - 511, Bytes(512, 2)).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(readFile(file), rawBefore);
}

TEST_F(DiskTest, OpenRawShowsTheContainerFromItsStart) {
  const auto file = dir_.path() / "c.img";
  const Bytes content = randomBytes(32 * 1024, 5);
  writeFile(file, content);
  NtStatus status;
  // Offset 4096 and length 16384 put the volume's end at 20480 of the 32768 bytes. The raw disk
  // begins at byte 0 all the same and stops at 20480, leaving out the rest of the file.
  auto disk = attached(file, &status, 4096, 16384);
  ASSERT_EQ(status, STATUS_SUCCESS);
  ASSERT_EQ(c_->control(disk, IOCTL_VD_OPEN_RAW).status, STATUS_SUCCESS);
  Bytes i = info(disk);
  EXPECT_EQ(readLe64(i, 0), 4096u + 16384u) << "from the container's start to the volume's end";
  EXPECT_EQ(readLe64(i, 8), 0u);
  EXPECT_EQ(readLe64(i, 16), 0u);
  EXPECT_EQ(c_->read(disk, 0, 512).output, Bytes(content.begin(), content.begin() + 512));
  // Once a disk is open, a second open is refused, and so is a create, even with a key agreed.
  EXPECT_EQ(c_->control(disk, IOCTL_VD_OPEN_RAW).status, STATUS_INVALID_DEVICE_REQUEST);
  ASSERT_EQ(c_->agreeKey(disk), STATUS_SUCCESS);
  EXPECT_EQ(c_->secure(disk, IOCTL_VD_CREATE_PASSWORD, createFileInfo("a1")).status, STATUS_INVALID_DEVICE_REQUEST);
}

// Covers a disk before any attach and again after a failed create, which has to bring it back to
// the same empty state.
TEST_F(DiskTest, StateRules) {
  const auto file = dir_.path() / "c.img";
  writeFile(file, Bytes(64 * 1024, 0));
  auto disk = c_->openDisk(c_->createDisk(ctl_));
  // Empty: only attach, GET_USER_DATA, OPEN_RAW and the secure requests get through.
  for (std::uint32_t code : {IOCTL_VD_GET_INFO, IOCTL_VD_CHECK_BACKING, IOCTL_VD_CLOSE, IOCTL_DISK_GET_LENGTH_INFO,
                             IOCTL_DISK_CHECK_VERIFY, 0x83846FFCu}) {
    EXPECT_EQ(c_->control(disk, code, {}, 64).status, STATUS_NO_MEDIA_IN_DEVICE) << std::hex << code;
  }
  EXPECT_EQ(c_->read(disk, 0, 512).status, STATUS_NO_MEDIA_IN_DEVICE);
  EXPECT_EQ(c_->write(disk, 0, Bytes(512, 0)).status, STATUS_NO_MEDIA_IN_DEVICE);
  EXPECT_EQ(kernel_->sendAndWait(disk, Request::flush()).status, STATUS_NO_MEDIA_IN_DEVICE);
  // A failed create closes the disk: a read-only container cannot take a header.
  ASSERT_EQ(c_->control(disk, IOCTL_VD_ATTACH, attachInfo(nativePath(file), 0, 0, true)).status, STATUS_SUCCESS);
  ASSERT_EQ(c_->agreeKey(disk), STATUS_SUCCESS);
  // Only the failure matters here, so no particular status is demanded.
  EXPECT_NE(c_->secure(disk, IOCTL_VD_CREATE_PASSWORD, createFileInfo("a1")).status, STATUS_SUCCESS);
  // The PIN request answers STATUS_NO_MEDIA_IN_DEVICE because the failed create has let go of the
  // container. A refused open behaves differently and keeps it attached.
  EXPECT_EQ(c_->secure(disk, IOCTL_VD_OPEN_PIN, openFileInfo("1", kIdentityLayout)).status, STATUS_NO_MEDIA_IN_DEVICE);
  EXPECT_EQ(c_->control(disk, IOCTL_VD_GET_INFO, {}, 64).status, STATUS_NO_MEDIA_IN_DEVICE);
  EXPECT_EQ(readFile(file), Bytes(64 * 1024, 0));
}

// The expected values follow from doubling: 4 after two counted attempts and 16 after four. The
// delay is raised first and then waited out, so the fourth attempt takes at least 16 ms and the
// fifth at least 32 ms.
TEST_F(DiskTest, OpenDelayFollowsTheContainerAcrossDisksProcessesAndPaths) {
  const auto file = dir_.path() / "c.img";
  writeFile(file, Bytes(64 * 1024, 0));
  {
    auto creator = attached(file);
    ASSERT_EQ(c_->agreeKey(creator), STATUS_SUCCESS);
    ASSERT_EQ(c_->secure(creator, IOCTL_VD_CREATE_PASSWORD, createFileInfo("a1")).status, STATUS_SUCCESS);
    release(creator);
  }
  // Other names of the same container share its delay.
  std::filesystem::create_hard_link(file, dir_.path() / "hard.img");
  std::filesystem::create_symlink(file, dir_.path() / "soft.img");
  const std::filesystem::path names[] = {file, dir_.path() / "hard.img", dir_.path() / "soft.img"};
  std::shared_ptr<DeviceObject> controlDevice;
  ASSERT_EQ(kernel_->objects().lookupDevice(kControlDeviceName, &controlDevice), STATUS_SUCCESS);
  // The delays are kept in the control device's state rather than in a disk, which is how separate
  // disks and processes come to share them. The reference stays valid while controlDevice is held.
  const OpenDelayTable& delays = controlDevice->extensionAs<ControlDeviceState>()->openDelays;
  struct stat st {};
  // stat follows the symbolic link and a hard link has the same inode, so the device and inode
  // numbers taken from `file` stand for all three names.
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const ContainerIdentity container{st.st_dev, st.st_ino, false};

  // Each attempt through a disk of its own, made by a process of its own.
  auto attempt = [&](int n, const std::string& pin, std::uint32_t code = IOCTL_VD_OPEN_PIN) {
    Client& process = client(5000 + n);
    auto control = process.openControl();
    auto disk = process.openDisk(process.createDisk(control));
    // The index n % 3 rotates the names, so consecutive attempts never use the same one: 0 and 3
    // take the file, 1 and 4 the hard link, 2 and 5 the symbolic link.
    EXPECT_EQ(process.control(disk, IOCTL_VD_ATTACH, attachInfo(nativePath(names[n % 3]), 0, 0, true)).status,
              STATUS_SUCCESS);
    EXPECT_EQ(process.agreeKey(disk), STATUS_SUCCESS);
    // The clock starts after the attach and the key agreement, so only the open request is
    // measured.
    const auto start = std::chrono::steady_clock::now();
    const NtStatus status =
        process
            .secure(disk, code, code == IOCTL_VD_OPEN_PIN ? openFileInfo(pin, kIdentityLayout) : keyInfo(Bytes(16, 7)))
            .status;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return std::pair(status, ms);
  };
  for (int n = 0; n < 4; ++n) {
    auto [status, ms] = attempt(n, "2");
    EXPECT_EQ(status, STATUS_WRONG_PASSWORD);
    // Only a lower bound is checked, since scheduling can lengthen a wait but must not shorten it.
    if (n == 3) {
      EXPECT_GE(ms, 16.0);
    }
  }
  EXPECT_EQ(delays.delayOf(container), 16u);
  // The right PIN waits out the pending delay too, opens, and starts the container afresh.
  auto [opened, openMs] = attempt(4, "1");
  EXPECT_EQ(opened, STATUS_SUCCESS);
  // 16 is pending from the fourth attempt and this one doubles it before waiting.
  EXPECT_GE(openMs, 32.0);
  EXPECT_EQ(delays.delayOf(container), volume::OpenDelay::kInitial);
  // An open by key succeeds with any key, so it counts as an attempt and forgives nothing.
  EXPECT_EQ(attempt(5, "", IOCTL_VD_OPEN_KEY).first, STATUS_SUCCESS);
  EXPECT_EQ(attempt(6, "3").first, STATUS_WRONG_PASSWORD);
  // Two attempts have counted since the reset, the open by key and the wrong PIN. Had the open by
  // key reset the delay or gone uncounted, the value would be lower.
  EXPECT_EQ(delays.delayOf(container), 4u);
}

// Copies of a container answer to the same PIN, so they share one delay through the key block
// their headers carry; a copy of the header alone has nothing to open and is refused before any
// PIN is tried.
TEST_F(DiskTest, CopiesOfAContainerShareOneDelayAndAHeaderAloneIsRefused) {
  const auto file = dir_.path() / "c.img";
  writeFile(file, Bytes(64 * 1024, 0));
  {
    auto creator = attached(file);
    ASSERT_EQ(c_->agreeKey(creator), STATUS_SUCCESS);
    ASSERT_EQ(c_->secure(creator, IOCTL_VD_CREATE_PASSWORD, createFileInfo("a1")).status, STATUS_SUCCESS);
    release(creator);
  }
  const Bytes whole = readFile(file);
  // Each copy is a separate file with an inode of its own, so the delay could not be shared if it
  // were kept by file identity alone.
  for (int n = 0; n < 5; ++n) writeFile(dir_.path() / ("copy" + std::to_string(n) + ".img"), whole);
  writeFile(dir_.path() / "header.img", Bytes(whole.begin(), whole.begin() + 4096));
  volume::KeyBlockVerifier verifier{};
  ASSERT_TRUE(volume::readKeyBlockVerifier(std::span<const std::uint8_t, 4096>(whole.data(), 4096), verifier));
  std::shared_ptr<DeviceObject> controlDevice;
  ASSERT_EQ(kernel_->objects().lookupDevice(kControlDeviceName, &controlDevice), STATUS_SUCCESS);
  const OpenDelayTable& delays = controlDevice->extensionAs<ControlDeviceState>()->openDelays;
  // Built from the verifier in the original's header; the copies have the same header and
  // therefore lead to the same entry.
  const OpenDelayKey keyBlock = OpenDelayKey::of(verifier);

  auto attempt = [&](const std::string& name, const std::string& pin) {
    auto disk = attached(dir_.path() / name);
    EXPECT_EQ(c_->agreeKey(disk), STATUS_SUCCESS);
    const auto start = std::chrono::steady_clock::now();
    const NtStatus status = c_->secure(disk, IOCTL_VD_OPEN_PIN, openFileInfo(pin, kIdentityLayout)).status;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Closes only the handle. release() would also expect the close request to succeed, and an
    // attempt with a wrong PIN never opens the disk.
    c_->close(disk);
    return std::pair(status, ms);
  };
  for (int n = 0; n < 3; ++n) EXPECT_EQ(attempt("copy" + std::to_string(n) + ".img", "2").first, STATUS_WRONG_PASSWORD);
  // Three wrong attempts on three different copies add up to 8 in the shared entry.
  EXPECT_EQ(delays.delayOf(keyBlock), 8u);
  auto [fourth, fourthMs] = attempt("copy3.img", "2");
  EXPECT_EQ(fourth, STATUS_WRONG_PASSWORD);
  EXPECT_GE(fourthMs, 16.0) << "a fresh copy started its delay afresh";

  // The PIN is the right one, so the refusal comes from the missing data area and not from the
  // PIN.
  EXPECT_EQ(attempt("header.img", "1").first, STATUS_FILE_CORRUPT_ERROR);
  // The value is still the one left by the fourth wrong attempt: the refused file neither raised
  // the delay nor reset it.
  EXPECT_EQ(delays.delayOf(keyBlock), 16u) << "the header alone was tried";

  EXPECT_EQ(attempt("copy4.img", "1").first, STATUS_SUCCESS);
  // Opening one copy resets the delay for all of them, as they share the entry.
  EXPECT_EQ(delays.delayOf(keyBlock), volume::OpenDelay::kInitial);
}

// The attach itself succeeds while the container is open for writing elsewhere. The disk is merely
// read-only, and this must show in the info record, the standard requests and the writes.
TEST_F(DiskTest, ReadWriteAttachBecomesReadOnlyWhileAnotherProcessWrites) {
  const auto file = dir_.path() / "c.img";
  writeFile(file, Bytes(64 * 1024, 0));
  {
    auto creator = attached(file);
    ASSERT_EQ(c_->agreeKey(creator), STATUS_SUCCESS);
    ASSERT_EQ(c_->secure(creator, IOCTL_VD_CREATE_PASSWORD, createFileInfo("a1")).status, STATUS_SUCCESS);
    release(creator);
  }
  // From here on `release` names a pipe and hides the fixture's release(), so the creator's disk
  // is released in the block above. `ready` tells the parent that the child has the file open, and
  // `release` tells the child to end.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // fork() copies only the calling thread, so the child keeps to plain system calls. _exit() ends
  // it without running the test program's exit handlers or flushing buffers copied from the
  // parent.
  if (child == 0) {
    int fd = open(file.c_str(), O_RDWR);
    char byte = fd >= 0 ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);
    _exit(0);
  }
  char byte = 0;
  // Blocks until the child has reported. Without this the attach could come first and find no
  // writer.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  NtStatus status;
  auto disk = attached(file, &status);
  EXPECT_EQ(status, STATUS_SUCCESS);
  ASSERT_EQ(c_->agreeKey(disk), STATUS_SUCCESS);
  ASSERT_EQ(c_->secure(disk, IOCTL_VD_OPEN_PIN, openFileInfo("1", kIdentityLayout)).status, STATUS_SUCCESS);
  EXPECT_EQ(info(disk)[48], 1) << "ReadOnly";
  EXPECT_EQ(c_->control(disk, IOCTL_DISK_IS_WRITABLE).status, STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_EQ(c_->control(disk, IOCTL_DISK_SET_PARTITION_INFO, Bytes{1}).status, STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_NE(c_->write(disk, 0, Bytes(512, 1)).status, STATUS_SUCCESS);
  ::write(release[1], "x", 1);
  int wstatus = 0;
  // The child ends once it has read the byte sent to it; waiting here keeps it from staying behind
  // as a zombie.
  waitpid(child, &wstatus, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST_F(DiskTest, StandardStorageAnswers) {
  const auto file = dir_.path() / "big.img";
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The extra 4096 bytes hold the header, which leaves a disk of exactly 64 MiB and round
    // numbers in the checks below.
    ASSERT_EQ(ftruncate(fileno(f), (64 << 20) + 4096), 0);  // sparse
    std::fclose(f);
  }
  NtStatus status;
  auto disk = attached(file, &status);
  ASSERT_EQ(c_->agreeKey(disk), STATUS_SUCCESS);
  ASSERT_EQ(c_->secure(disk, IOCTL_VD_CREATE_PASSWORD, createFileInfo("a1")).status, STATUS_SUCCESS);

  RequestResult g = c_->control(disk, IOCTL_DISK_GET_DRIVE_GEOMETRY, {}, 24);
  ASSERT_EQ(g.status, STATUS_SUCCESS);
  // In the DISK_GEOMETRY layout, 2048 cylinders of 2 tracks, 32 sectors and 512 bytes make
  // 67108864 bytes, the full 64 MiB. The 11 at offset 8 is the media type RemovableMedia.
  EXPECT_EQ(readLe64(g.output), 2048u);
  EXPECT_EQ(readLe32(g.output, 8), 11u);
  EXPECT_EQ(readLe32(g.output, 12), 2u);
  EXPECT_EQ(readLe32(g.output, 16), 32u);
  EXPECT_EQ(readLe32(g.output, 20), 512u);
  RequestResult p = c_->control(disk, IOCTL_DISK_GET_PARTITION_INFO, {}, 32);
  // The partition is reported as starting at byte 512, behind one hidden sector, while its length
  // is still the whole disk.
  EXPECT_EQ(readLe64(p.output), 512u);
  EXPECT_EQ(readLe64(p.output, 8), std::uint64_t{64} << 20);
  EXPECT_EQ(readLe32(p.output, 16), 1u);
  RequestResult px = c_->control(disk, IOCTL_DISK_GET_PARTITION_INFO_EX, {}, 144);
  EXPECT_EQ(px.information, 144u);
  EXPECT_EQ(readLe64(px.output, 16), std::uint64_t{64} << 20);

  const std::string name = "\\Device\\QuorvaneDisk" + std::to_string(0);
  RequestResult dn = c_->control(disk, IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, {}, 256);
  ASSERT_EQ(dn.status, STATUS_SUCCESS);
  // A 2-byte length comes before the name, which takes two bytes per character: 21 characters give
  // 42 bytes and a total of 44.
  EXPECT_EQ(dn.information, 2 + name.size() * 2);
  RequestResult dnShort = c_->control(disk, IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, {}, 8);
  EXPECT_EQ(dnShort.status, STATUS_BUFFER_OVERFLOW);
  // A buffer too short for the name still receives the length, so the caller can work out the size
  // to ask for next. Comparing only the first output byte is enough because 42 fits in it.
  EXPECT_EQ(dnShort.information, 4u);
  EXPECT_EQ(dnShort.output[0], name.size() * 2);
  EXPECT_EQ(c_->control(disk, IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, {}, 17).information, 4u);

  // Most sizes lie one byte beside a limit: 23 for a 24-byte geometry, 31 for 32, 143 for 144, 55
  // for 56, 3071 for 3072, and 3073 bytes of user data where 3072 is the maximum. The verify
  // request is tried on both sides of its 16-byte input.
  struct Case {
    std::uint32_t code;
    Bytes input;
    std::uint32_t output;
    NtStatus expected;
  } cases[] = {
      {IOCTL_DISK_GET_DRIVE_GEOMETRY, {}, 23, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_DISK_GET_LENGTH_INFO, {}, 7, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_DISK_GET_PARTITION_INFO, {}, 31, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_DISK_GET_PARTITION_INFO_EX, {}, 143, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, {}, 3, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, {}, 5, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_DISK_IS_WRITABLE, {}, 0, STATUS_SUCCESS},
      {IOCTL_DISK_SET_PARTITION_INFO, {}, 0, STATUS_INVALID_PARAMETER},
      {IOCTL_DISK_VERIFY, Bytes(15, 0), 0, STATUS_INVALID_PARAMETER},
      {IOCTL_DISK_VERIFY, Bytes(16, 0), 0, STATUS_SUCCESS},
      {IOCTL_DISK_MEDIA_REMOVAL, {}, 0, STATUS_SUCCESS},
      {IOCTL_DISK_CHECK_VERIFY, {}, 4, STATUS_SUCCESS},
      {IOCTL_VD_CHECK_BACKING, {}, 0, STATUS_SUCCESS},
      {IOCTL_VD_GET_INFO, {}, 55, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_VD_SET_USER_DATA, Bytes(3073, 0), 0, STATUS_INVALID_PARAMETER},
      {IOCTL_VD_GET_USER_DATA, {}, 3071, STATUS_BUFFER_TOO_SMALL},
      {0x00071234u, {}, 0, STATUS_INVALID_DEVICE_REQUEST},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c_->control(disk, k.code, k.input, k.output).status, k.expected) << std::hex << k.code;
  }
  // With 56 bytes the fixed part fits and the remainder does not, so the caller gets those 56
  // bytes with an overflow status. One byte less is refused outright.
  RequestResult infoShort = c_->control(disk, IOCTL_VD_GET_INFO, {}, 56);
  EXPECT_EQ(infoShort.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(infoShort.information, 56u);
}

TEST_F(DiskTest, UserDataThroughTheDisk) {
  const auto file = dir_.path() / "c.img";
  writeFile(file, Bytes(64 * 1024, 0));
  std::shared_ptr<FileObject> disk;
  createVolume(*c_, ctl_, file, "b7", &disk);
  EXPECT_EQ(c_->control(disk, IOCTL_VD_GET_USER_DATA, {}, 3072).information, 0u);
  // The lengths go down from the maximum to one byte and then none, so bytes left over from a
  // longer value would show up in the next read.
  for (const Bytes& data : {randomBytes(3072, 1), Bytes{9}, Bytes{}}) {
    ASSERT_EQ(c_->control(disk, IOCTL_VD_SET_USER_DATA, data).status, STATUS_SUCCESS);
    RequestResult r = c_->control(disk, IOCTL_VD_GET_USER_DATA, {}, 3072);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.output, data);
  }
  // An empty disk can read the user data of a container it has only attached.
  ASSERT_EQ(c_->control(disk, IOCTL_VD_SET_USER_DATA, Bytes{1, 2, 3}).status, STATUS_SUCCESS);
  release(disk);
  auto reader = attached(file, nullptr, 0, 0, true);
  // No key is agreed and no PIN given: the user data is available from the attach alone, even a
  // read-only one.
  EXPECT_EQ(c_->control(reader, IOCTL_VD_GET_USER_DATA, {}, 3072).output, (Bytes{1, 2, 3}));
  // A container without a header has no user data.
  writeFile(dir_.path() / "blank.img", Bytes(16384, 0));
  auto blank = attached(dir_.path() / "blank.img");
  EXPECT_EQ(c_->control(blank, IOCTL_VD_GET_USER_DATA, {}, 3072).status, STATUS_INVALID_PARAMETER);
}

TEST_F(DiskTest, TruncatedAndCorruptedContainersAreRefusedCleanly) {
  writeFile(dir_.path() / "small.img", Bytes(4000, 0));
  NtStatus status;
  auto small = attached(dir_.path() / "small.img", &status);
  EXPECT_EQ(status, STATUS_INVALID_PARAMETER) << "no room for a header";

  // One byte of the stored header changed: nothing opens it, nothing reads from it.
  const auto file = dir_.path() / "c.img";
  writeFile(file, Bytes(64 * 1024, 0));
  std::shared_ptr<FileObject> creator;
  createVolume(*c_, ctl_, file, "a1", &creator);
  release(creator);
  Bytes stored = readFile(file);
  // Changes one bit inside the 4096-byte header and leaves the data area as it was.
  stored[1000] ^= 0x01;
  writeFile(file, stored);
  EXPECT_EQ(c_->control(ctl_, IOCTL_CTL_PROBE_VOLUME, volumeProbe(nativePath(file)), 1).output, Bytes{0});
  auto disk = attached(file, &status);
  // The attach does not look at the header's content. The damage shows only when a request needs
  // the header.
  ASSERT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(c_->control(disk, IOCTL_VD_GET_USER_DATA, {}, 3072).status, STATUS_INVALID_PARAMETER);
  ASSERT_EQ(c_->agreeKey(disk), STATUS_SUCCESS);
  // This is the right PIN, and the status is not STATUS_WRONG_PASSWORD: the damaged header is
  // refused as such.
  EXPECT_EQ(c_->secure(disk, IOCTL_VD_OPEN_PIN, openFileInfo("1", kIdentityLayout)).status, STATUS_INVALID_PARAMETER);
  // An open by key needs a sound header too. STATUS_INVALID_PARAMETER instead of
  // STATUS_NO_MEDIA_IN_DEVICE also shows that the container is still attached after the refused
  // PIN.
  EXPECT_EQ(c_->secure(disk, IOCTL_VD_OPEN_KEY, keyInfo(Bytes(16, 1))).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(c_->read(disk, 0, 512).status, STATUS_NO_MEDIA_IN_DEVICE) << "a failed open leaves the disk empty";
  EXPECT_EQ(readFile(file), stored);

  // The container shrinks under an open disk: reads return what is left, whole sectors only.
  const auto shrinking = dir_.path() / "s.img";
  writeFile(shrinking, Bytes(64 * 1024, 0));
  std::shared_ptr<FileObject> open;
  createVolume(*c_, ctl_, shrinking, "a1", &open);
  const Bytes data = randomBytes(8192, 4);
  ASSERT_EQ(c_->write(open, 0, data).status, STATUS_SUCCESS);
  // Leaves the header, 4096 bytes of data and 100 bytes that do not fill a sector. The read of
  // 16384 bytes below therefore returns 4096, and one starting at 8192 finds nothing.
  std::filesystem::resize_file(shrinking, 4096 + 4096 + 100);
  RequestResult partial = c_->read(open, 0, 16384);
  EXPECT_EQ(partial.status, STATUS_SUCCESS);
  EXPECT_EQ(partial.information, 4096u);
  EXPECT_EQ(partial.output, Bytes(data.begin(), data.begin() + 4096));
  EXPECT_EQ(c_->read(open, 8192, 512).status, STATUS_END_OF_FILE);
}

// Runs two volumes side by side, so that removing one container can be seen to take away its own
// disk and leave the other working.
TEST_F(DiskTest, VanishedContainerClosesAndRemovesTheDisk) {
  const auto file = dir_.path() / "c.img";
  writeFile(file, Bytes(64 * 1024, 0));
  std::shared_ptr<FileObject> keep;
  std::uint64_t kept = createVolume(*c_, ctl_, dir_.path() / "c.img", "a1", &keep);
  writeFile(dir_.path() / "gone.img", Bytes(64 * 1024, 0));
  std::shared_ptr<FileObject> disk;
  std::uint64_t gone = createVolume(*c_, ctl_, dir_.path() / "gone.img", "a1", &disk);
  RequestResult before = c_->control(disk, IOCTL_DISK_CHECK_VERIFY, {}, 4);
  EXPECT_EQ(before.status, STATUS_SUCCESS);
  EXPECT_EQ(before.information, 4u);

  std::filesystem::remove(dir_.path() / "gone.img");
  // The verify request notices the missing file at once and closes the disk, while the removal of
  // the disk follows later in the worker.
  EXPECT_EQ(c_->control(disk, IOCTL_DISK_CHECK_VERIFY, {}, 4).status, STATUS_NO_MEDIA_IN_DEVICE);
  // The change reaches the control worker, which verifies every disk and removes the one that
  // closed.
  std::uint32_t count = 2;
  // Polls for about two seconds at most, 200 rounds of 10 ms, and stops as soon as one disk is
  // left. If that never happens, the assertion on the list below fails.
  for (int i = 0; i < 200 && count != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = readLe32(c_->control(ctl_, IOCTL_CTL_LIST_DISKS, {}, 24).output);
  }
  RequestResult list = c_->control(ctl_, IOCTL_CTL_LIST_DISKS, {}, 24);
  ASSERT_EQ(readLe32(list.output), 1u);
  // The list has its count at 0 and the first disk's number at 8, which must be the number
  // createVolume() returned for the kept one.
  EXPECT_EQ(readLe64(list.output, 8), kept);
  EXPECT_NE(kept, gone);
  // The status has moved on from STATUS_NO_MEDIA_IN_DEVICE: the handle is still held, but the
  // device behind it has been removed.
  EXPECT_EQ(c_->read(disk, 0, 512).status, STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(c_->read(keep, 0, 512).status, STATUS_SUCCESS);
}

}  // namespace
}  // namespace quor::driver::test
