// The engine's own rules: errors, the FAT's reserved entries and FSInfo, unlinked open files,
// zero-filled growth, renames, transfer sizes, read-only volumes and the limits of FAT (the largest
// file, a full volume, a full folder, the longest name).
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>

#include <cstring>

#include "fat_test_support.h"

namespace quor::fat::test {
namespace {

// The top byte is made unsigned before the shift, because as an int a value of 0x80 or more would
// be shifted into the sign bit.
std::uint32_t le32At(const std::string& b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16At(const std::string& b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// Runs each test on a freshly made image, with the FAT width in bits (12, 16 or 32) as the
// parameter. The volume works on the device and the Fs helper on the volume, so the members are
// declared in that order and destroyed in reverse, with the temporary folder going last.
class VolumeTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    image_ = tmp_ / "vol.img";
    makeImage(image_, GetParam(), Maker::Mkfs);
    reopen();
  }
  // The old volume is destroyed while its device still exists, and only then is the device
  // replaced. Tests call this to look at what really reached the image, or to open it with other
  // options.
  void reopen(VolumeOptions options = {}) {
    volume_.reset();
    device_ = std::make_unique<FileDevice>(image_);
    ASSERT_EQ(Volume::open(*device_, options, volume_), 0);
    fs_ = std::make_unique<Fs>(*volume_);
  }
  // Lets go of the image from the top layer down, so that outside tools can then check a file
  // nobody holds open.
  void close() {
    fs_.reset();
    volume_.reset();
    device_.reset();
  }
  // FAT entry `index` of the first FAT copy on the image.
  std::uint32_t fatEntry(std::uint32_t index) {
    // Taken from the image on each call, so the result follows what has been written to the file
    // so far.
    const std::string boot = readAt(0, 512);
    // The first FAT follows the reserved sectors: their count is at offset 14 and the bytes per
    // sector at offset 11.
    const std::uint64_t fat = std::uint64_t{le16At(boot, 14)} * le16At(boot, 11);
    if (GetParam() == 16) return le16At(readAt(fat + index * 2, 2), 0);
    // A FAT32 entry uses 28 bits; the top four are reserved and masked off.
    if (GetParam() == 32) return le32At(readAt(fat + index * 4, 4), 0) & 0x0FFFFFFF;
    // FAT12 packs two entries into three bytes, so entry n starts at byte n + n/2. Entry 2 is the
    // low 12 bits of the word at byte 3, and entry 3 the high 12 bits of the word at byte 4.
    const std::uint16_t w = le16At(readAt(fat + index + index / 2, 2), 0);
    return (index & 1) ? w >> 4 : w & 0xFFF;
  }

  // Reads through a stream of its own, so it sees the bytes in the image file and not what the
  // volume may still hold in memory. Bytes past the end of the file stay zero.
  std::string readAt(std::uint64_t offset, std::size_t size) {
    std::ifstream in(image_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string out(size, '\0');
    in.read(out.data(), static_cast<std::streamsize>(size));
    return out;
  }

  TempDir tmp_;
  std::string image_;
  std::unique_ptr<FileDevice> device_;
  std::unique_ptr<Volume> volume_;
  std::unique_ptr<Fs> fs_;
};

TEST_P(VolumeTest, RefusesWhatFatCannotHoldOrPosixForbids) {
  Fs& fs = *fs_;
  Attr a;
  // The last of these is not valid UTF-8, so it cannot be turned into a long name at all.
  for (const char* bad : {"a:b", "what?", "x*", "pipe|", "trailing.", "trailing ", "\xFF\xFE"}) {
    EXPECT_EQ(volume_->create(kRootIno, bad, 0644, a), -EINVAL) << bad;
  }
  ASSERT_EQ(fs.writeFile("File.txt", "x"), 0);
  // Names are compared without regard to case, for files and folders alike.
  EXPECT_EQ(volume_->create(kRootIno, "FILE.TXT", 0644, a), -EEXIST);
  EXPECT_EQ(volume_->mkdir(kRootIno, "file.txt", 0755, a), -EEXIST);
  ASSERT_EQ(fs.mkdir("dir"), 0);
  ASSERT_EQ(fs.writeFile("dir/inner", "y"), 0);
  ASSERT_EQ(fs.mkdir("dir/sub"), 0);
  EXPECT_EQ(fs.rmdir("dir"), -ENOTEMPTY);
  EXPECT_EQ(fs.rmdir("File.txt"), -ENOTDIR);
  EXPECT_EQ(fs.unlink("dir"), -EISDIR);
  EXPECT_EQ(fs.unlink("missing"), -ENOENT);
  // A folder moved below itself would be cut off from the root and form a loop.
  EXPECT_EQ(fs.rename("dir", "dir/sub/inside"), -EINVAL);
  EXPECT_EQ(fs.rename("File.txt", "dir/inner", RENAME_NOREPLACE), -EEXIST);
  EXPECT_EQ(fs.rename("File.txt", "dir/inner", RENAME_EXCHANGE), -EINVAL);
  EXPECT_EQ(fs.rename("File.txt", "dir/sub"), -EISDIR);
  EXPECT_EQ(fs.rename("dir/sub", "File.txt"), -ENOTDIR);
  // The directory and label bits say what an entry is, so a file may not gain them. A folder must
  // pass its directory bit along with the new ones, since leaving it out would ask to clear it.
  EXPECT_EQ(volume_->setAttributes(fs.ino("File.txt"), kAttrDirectory), -EINVAL);
  EXPECT_EQ(volume_->setAttributes(fs.ino("File.txt"), kAttrVolumeLabel), -EINVAL);
  EXPECT_EQ(volume_->setAttributes(fs.ino("dir"), kAttrHidden), -EINVAL);
  EXPECT_EQ(volume_->setAttributes(fs.ino("dir"), kAttrHidden | kAttrDirectory), 0);
  EXPECT_EQ(volume_->write(fs.ino("dir"), 0, bytes("z")), -EISDIR);
  // 2^32 is one byte more than the 32-bit size field can hold.
  EXPECT_EQ(volume_->truncate(fs.ino("File.txt"), 1ull << 32), -EFBIG);
  std::string name(255, 'n');
  EXPECT_EQ(volume_->create(kRootIno, name, 0644, a), 0);
  EXPECT_EQ(volume_->create(kRootIno, name + "n", 0644, a), -ENAMETOOLONG);
}

// Entries 0 and 1 describe no cluster. On FAT16 and FAT32 entry 1 also carries a flag that is set
// while the volume is clean, so it must drop with the first change and come back with the sync.
TEST_P(VolumeTest, ReservedEntriesCleanBitAndFsInfoFollowFat) {
  const std::uint32_t entry0 = fatEntry(0);
  const std::uint32_t entry1 = fatEntry(1);
  ASSERT_EQ(fs_->writeFile("a.bin", std::string(100000, 'a')), 0);
  // The flag is bit 15 on FAT16 and bit 27 on FAT32. FAT12 has none, and zero skips the check.
  const std::uint32_t clean = GetParam() == 16 ? 0x8000 : GetParam() == 32 ? 0x08000000 : 0;
  if (clean) {
    EXPECT_EQ(fatEntry(1) & clean, 0u) << "in use while changes are pending";
  }
  ASSERT_EQ(volume_->syncAll(), 0);
  EXPECT_EQ(fatEntry(0), entry0);
  EXPECT_EQ(fatEntry(1), entry1);
  if (GetParam() == 32) {
    const std::string image = readAt(0, 4096);
    // Offset 48 of the boot sector gives the sector number of FSInfo. In that sector the free
    // cluster count is at 488 and the hint for the next free cluster at 492.
    const std::uint64_t info = std::uint64_t{le16At(image, 48)} * 512;
    struct statvfs st;
    ASSERT_EQ(volume_->statfs(st), 0);
    EXPECT_EQ(le32At(image, info + 488), st.f_bfree);
    const std::uint32_t hint = le32At(image, info + 492);
    EXPECT_GE(hint, 2u);
    // Clusters are numbered from 2, so the last one is the cluster count plus one.
    EXPECT_LE(hint, st.f_blocks + 1);
  }
  close();
  const auto fsck = run("fsck.fat -n " + quote(image_));
  EXPECT_EQ(fsck.status, 0) << fsck.output;
}

TEST_P(VolumeTest, UnlinkedFileStaysReadableUntilForgotten) {
  struct statvfs before, during, after;
  ASSERT_EQ(volume_->statfs(before), 0);
  const std::string data(300000, 'q');
  ASSERT_EQ(fs_->writeFile("open.bin", data), 0);
  const Ino ino = fs_->ino("open.bin");  // a second lookup: two in all
  ASSERT_EQ(fs_->unlink("open.bin"), 0);
  Ino gone;
  EXPECT_EQ(fs_->resolve("open.bin", gone), -ENOENT);
  // The name is gone, but the number still leads to the data as long as lookups are outstanding.
  std::string back(data.size(), '\0');
  std::size_t got = 0;
  ASSERT_EQ(volume_->read(ino, 0, {reinterpret_cast<std::byte*>(back.data()), back.size()}, got), 0);
  EXPECT_EQ(got, data.size());
  EXPECT_TRUE(back == data);
  ASSERT_EQ(volume_->statfs(during), 0);
  // Unlinking alone must not give the clusters back, or a new file could overwrite data that is
  // still being read.
  EXPECT_LT(during.f_bfree, before.f_bfree);
  // Drops both lookups at once. Only when the count reaches zero may the clusters be freed, which
  // the free count below confirms.
  volume_->forget(ino, 2);
  ASSERT_EQ(volume_->statfs(after), 0);
  EXPECT_EQ(after.f_bfree, before.f_bfree);
}

TEST_P(VolumeTest, GrowthReadsAsZerosEvenOverReusedClusters) {
  // A byte other than zero, so that old contents showing through in the new files cannot pass for
  // zeros.
  ASSERT_EQ(fs_->writeFile("junk", std::string(200000, '\xAB')), 0);
  ASSERT_EQ(fs_->unlink("junk"), 0);
  ASSERT_EQ(volume_->syncAll(), 0);  // the junk's clusters become reusable
  Attr a;
  ASSERT_EQ(volume_->create(kRootIno, "sparse", 0644, a), 0);
  // The file is empty, so this write leaves a gap of 150000 bytes that has to read as zeros.
  ASSERT_EQ(volume_->write(a.ino, 150000, bytes("end")), 0);
  ASSERT_EQ(volume_->create(kRootIno, "grown", 0644, a), 0);
  ASSERT_EQ(volume_->write(a.ino, 0, bytes("head")), 0);
  ASSERT_EQ(volume_->truncate(a.ino, 180000), 0);
  EXPECT_EQ(fs_->readFile("sparse"), std::string(150000, '\0') + "end");
  EXPECT_EQ(fs_->readFile("grown"), "head" + std::string(180000 - 4, '\0'));
  // The attributes now belong to "grown", the file created last. Cutting it to two bytes leaves
  // "ad" behind in its first cluster, and growing it again must clear those bytes as well as any
  // new clusters.
  ASSERT_EQ(volume_->truncate(a.ino, 2), 0);
  ASSERT_EQ(volume_->truncate(a.ino, 5000), 0);
  EXPECT_EQ(fs_->readFile("grown"), "he" + std::string(4998, '\0'));
}

TEST_P(VolumeTest, RenameKeepsTheFileAndItsNumber) {
  ASSERT_EQ(fs_->writeFile("file.txt", "one"), 0);
  ASSERT_EQ(fs_->writeFile("other.txt", "two"), 0);
  const Ino ino = fs_->ino("file.txt");
  // The new name finds the very file being renamed, which must count neither as a collision nor as
  // a target to delete.
  ASSERT_EQ(fs_->rename("file.txt", "FILE.TXT"), 0);  // a change of case only
  EXPECT_EQ(fs_->list("").count("FILE.TXT"), 1u);
  EXPECT_EQ(fs_->list("").count("file.txt"), 0u);
  EXPECT_EQ(fs_->ino("file.txt"), ino);
  ASSERT_EQ(fs_->rename("FILE.TXT", "other.txt"), 0);  // replaces the other file
  EXPECT_EQ(fs_->ino("other.txt"), ino);
  EXPECT_EQ(fs_->readFile("other.txt"), "one");
  EXPECT_EQ(fs_->list("").size(), 1u);
  ASSERT_EQ(fs_->mkdir("a"), 0);
  ASSERT_EQ(fs_->mkdir("b"), 0);
  ASSERT_EQ(fs_->rename("other.txt", "a/x"), 0);
  // Moving a folder to another parent also changes where its ".." entry has to point. The two
  // outside tools below then read the finished tree from the image.
  ASSERT_EQ(fs_->rename("a", "b/a"), 0);
  EXPECT_EQ(fs_->readFile("b/a/x"), "one");
  ASSERT_EQ(volume_->syncAll(), 0);
  close();
  const auto fsck = run("fsck.fat -n " + quote(image_));
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  const auto dir = run("mdir -i " + quote(image_) + " ::/b/a");
  EXPECT_EQ(dir.status, 0) << dir.output;
}

TEST_P(VolumeTest, ContiguousDataMovesInFewDeviceCalls) {
  // On a fresh volume these 2 MiB can lie in one run. One call per cluster would take 32 calls
  // even with clusters of 64 KiB, far above the bounds below.
  const std::string data(2 << 20, 'c');
  Attr a;
  ASSERT_EQ(volume_->create(kRootIno, "big", 0644, a), 0);
  const auto writesBefore = device_->writes;
  ASSERT_EQ(volume_->write(a.ino, 0, bytes(data)), 0);
  EXPECT_LE(device_->writes - writesBefore, 3u);
  const auto readsBefore = device_->reads;
  std::string back(data.size(), '\0');
  std::size_t got;
  ASSERT_EQ(volume_->read(a.ino, 0, {reinterpret_cast<std::byte*>(back.data()), back.size()}, got), 0);
  EXPECT_LE(device_->reads - readsBefore, 1u);
  EXPECT_TRUE(back == data);
  const auto flushes = device_->flushes;
  ASSERT_EQ(volume_->fsync(a.ino, false), 0);
  // One flush has to do for the data and the metadata together.
  EXPECT_EQ(device_->flushes, flushes + 1);
}

TEST_P(VolumeTest, ReadOnlyVolumeRefusesChanges) {
  // Has to be written before the volume is opened again as read-only, since no file can be made
  // afterwards.
  ASSERT_EQ(fs_->writeFile("kept", "k"), 0);
  VolumeOptions options;
  options.readOnly = true;
  reopen(options);
  Attr a;
  const Ino kept = fs_->ino("kept");
  EXPECT_EQ(volume_->create(kRootIno, "new", 0644, a), -EROFS);
  EXPECT_EQ(volume_->write(kept, 0, bytes("x")), -EROFS);
  EXPECT_EQ(volume_->truncate(kept, 0), -EROFS);
  EXPECT_EQ(fs_->unlink("kept"), -EROFS);
  EXPECT_EQ(volume_->setAttributes(kept, kAttrHidden), -EROFS);
  EXPECT_EQ(fs_->readFile("kept"), "k");
  ASSERT_EQ(volume_->getattr(kept, a), 0);
  // The mode shows no write permission for owner, group or others.
  EXPECT_EQ(a.mode & 0222, 0u);
}

// Each limit fails at the call with the kernel's FAT driver's error and leaves the file as it was.
TEST_P(VolumeTest, LimitsFailAtTheCallAndKeepTheFile) {
  Fs& fs = *fs_;
  Attr a;
  EXPECT_EQ(volume_->create(kRootIno, std::string(256, 'n'), 0644, a), -ENAMETOOLONG);
  EXPECT_EQ(volume_->mkdir(kRootIno, std::string(256, 'n'), 0755, a), -ENAMETOOLONG);
  // 255 UTF-16 units of a two-unit character: 510 units, though far fewer characters.
  std::string emoji;
  // 128 characters of two units each make 256 units, one more than a name may have.
  for (int i = 0; i < 128; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_EQ(volume_->create(kRootIno, emoji, 0644, a), -ENAMETOOLONG);
  ASSERT_EQ(fs.writeFile(std::string(255, 'n'), "long"), 0);
  EXPECT_EQ(fs.rename(std::string(255, 'n'), std::string(256, 'm')), -ENAMETOOLONG);

  ASSERT_EQ(fs.writeFile("kept.bin", "kept"), 0);
  const Ino kept = fs.ino("kept.bin");
  // Starts at a value other than zero to show that a failing write sets the count itself.
  std::size_t written = 1;
  EXPECT_EQ(volume_->write(kept, kMaxFileSize, bytes("x"), written), -EFBIG);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(volume_->truncate(kept, kMaxFileSize + 1), -EFBIG);
  EXPECT_EQ(volume_->extend(kept, kMaxFileSize + 1), -EFBIG);
  // Within the size limit but beyond this small volume's room.
  EXPECT_EQ(volume_->truncate(kept, kMaxFileSize), -ENOSPC);
  EXPECT_EQ(volume_->extend(kept, kMaxFileSize), -ENOSPC);
  // The offset is the last one a file may have, so the size passes, but the gap before it would
  // need far more clusters than are free.
  EXPECT_EQ(volume_->write(kept, kMaxFileSize - 1, bytes("x"), written), -ENOSPC);
  EXPECT_EQ(fs.readFile("kept.bin"), "kept");
  // extend only ever grows a file: asking for 2 bytes leaves the 4 it has, and asking for 6 adds
  // two zeros.
  ASSERT_EQ(volume_->extend(kept, 2), 0);
  EXPECT_EQ(fs.readFile("kept.bin"), "kept") << "extend shrank the file";
  ASSERT_EQ(volume_->extend(kept, 6), 0);
  // The length is given because the string would otherwise end at its first zero byte.
  EXPECT_EQ(fs.readFile("kept.bin"), std::string("kept\0\0", 6));

  // A write larger than the room left writes what fits; the next one hears ENOSPC.
  struct statvfs st {};
  ASSERT_EQ(volume_->statfs(st), 0);
  ASSERT_EQ(volume_->create(kRootIno, "fill.bin", 0644, a), 0);
  const std::uint64_t room = st.f_bfree * st.f_frsize;
  // Three allocation units more than the volume can take.
  std::string data(room + 3 * st.f_frsize, '\0');
  // The first term alone repeats every 256 bytes. The second shifts the pattern along the file, so
  // that swapped clusters show up in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 4093);
  ASSERT_EQ(volume_->write(a.ino, 0, bytes(data), written), 0);
  // A partial write counts as success, and the caller learns how far it got from the count alone.
  EXPECT_EQ(written, room);
  EXPECT_EQ(volume_->write(a.ino, written, bytes(data).subspan(written), written), -ENOSPC);
  ASSERT_EQ(volume_->statfs(st), 0);
  EXPECT_EQ(st.f_bfree, 0u);
  ASSERT_EQ(volume_->syncAll(), 0);
  const auto fsck = run("fsck.fat -n " + quote(image_));
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  // The comparison that follows then rests on the image and not on anything the first volume kept
  // in memory.
  reopen();
  EXPECT_TRUE(fs_->readFile("fill.bin") == data.substr(0, room));
  EXPECT_EQ(fs_->readFile("kept.bin"), std::string("kept\0\0", 6));
}

// The fixed root folder of FAT12/16 holds as many entries as the boot sector says, then ENOSPC;
// any folder holds at most 65 536 entries.
TEST_P(VolumeTest, FullFoldersRefuseNewNames) {
  Attr a;
  // Creates empty files until one fails, then returns that error with the number made before it.
  // The count starts again at zero on each call.
  auto fill = [&](Ino dir, int& made) {
    for (made = 0;; ++made) {
      char name[16];
      // Eight capital letters and digits fit a short name as they are, so each file takes exactly
      // one directory entry.
      std::snprintf(name, sizeof name, "F%07d", made);
      if (int rc = volume_->create(dir, name, 0644, a)) return rc;
      // Gives back the lookup that create added, or tens of thousands of files would stay
      // referenced.
      volume_->forget(a.ino, 1);
    }
  };
  int made = 0;
  if (GetParam() != 32) {
    const std::uint32_t rootEntries = le16At(readAt(0, 512), 17);
    EXPECT_EQ(fill(kRootIno, made), -ENOSPC);
    EXPECT_EQ(static_cast<std::uint32_t>(made), rootEntries - 1) << "the label takes one entry";
    EXPECT_EQ(volume_->mkdir(kRootIno, "NEWDIR", 0755, a), -ENOSPC);
  }
  if (GetParam() == 16) {
    // One short entry each: "." and ".." and 65 534 files fill the folder's 2 MiB.
    ASSERT_EQ(volume_->unlink(kRootIno, "F0000000"), 0);
    // The unlink just before freed the one root entry that this folder needs.
    ASSERT_EQ(volume_->mkdir(kRootIno, "BIG", 0755, a), 0);
    EXPECT_EQ(fill(a.ino, made), -ENOSPC);
    EXPECT_EQ(made, 65534);
    ASSERT_EQ(volume_->syncAll(), 0);
    const auto fsck = run("fsck.fat -n " + quote(image_));
    EXPECT_EQ(fsck.status, 0) << fsck.output;
  }
}

// An image file whose zero writes become holes, so that a volume can hold a file of 4 GiB on a
// test machine's disk in a second or two.
class HoleDevice : public FileDevice {
 public:
  // Opens a second descriptor on the same image for punching holes; the destructor closes it.
  explicit HoleDevice(const std::string& path) : FileDevice(path), fd_(::open(path.c_str(), O_RDWR)) {}
  ~HoleDevice() override { ::close(fd_); }
  int write(std::uint64_t first, std::span<const std::byte> in) override {
    const bool zeros = std::all_of(in.begin(), in.end(), [](std::byte b) { return b == std::byte{0}; });
    if (!zeros) return FileDevice::write(first, in);
    // A punched hole reads as zeros and takes no disk space. The kernel demands the keep-size flag
    // with it. The first sector is turned into a byte offset, while the length is in bytes
    // already. These writes do not pass through FileDevice::write.
    return ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(first * kDeviceSectorSize),
                       static_cast<off_t>(in.size())) == 0
               ? 0
               : -errno;
  }

 private:
  int fd_;
};

// Around the largest file on a volume large enough for it: 4 GiB - 1 bytes fit, a byte more
// never, and the file keeps what it had.
TEST(VolumeLimitTest, FileGrowsToFourGibMinusOneAndNoFurther) {
  TempDir tmp;
  const std::string image = tmp / "big.img";
  // The size is in KiB: 4200 MiB are 4300800 blocks. With 64 sectors of 512 bytes a cluster is 32
  // KiB, which gives enough clusters for FAT32 and room for the largest file.
  const auto made = run("mkfs.fat -C -F 32 -s 64 " + quote(image) + " " + std::to_string((4200ull << 20) / 1024));
  ASSERT_EQ(made.status, 0) << made.output;
  auto device = std::make_unique<HoleDevice>(image);
  std::unique_ptr<Volume> volume;
  ASSERT_EQ(Volume::open(*device, {}, volume), 0);
  Attr a;
  ASSERT_EQ(volume->create(kRootIno, "big.bin", 0644, a), 0);
  Ino big = a.ino;
  const std::uint64_t near = kMaxFileSize + 1 - 512;  // 4 GiB - 512
  struct Case {
    const char* what;
    std::uint64_t offset;
    std::size_t length;
    int error;
    std::size_t written;
  };
  ASSERT_EQ(volume->truncate(big, near), 0);
  // The cases run in order on one file. The first brings it to the limit, the next two are cut to
  // the same 511 bytes and still succeed, and the last two start past the final byte and must fail
  // without changing the size.
  for (const Case c :
       {Case{"511 bytes up to the last byte", near, 511, 0, 511},
        Case{"512 bytes: one past the limit", near, 512, 0, 511}, Case{"513 bytes", near, 513, 0, 511},
        Case{"at the limit", kMaxFileSize, 1, -EFBIG, 0}, Case{"beyond it", kMaxFileSize + 4096, 1, -EFBIG, 0}}) {
    SCOPED_TRACE(c.what);
    std::string data(c.length, 'w');
    std::size_t written = 0;
    EXPECT_EQ(volume->write(big, c.offset, bytes(data), written), c.error);
    EXPECT_EQ(written, c.written);
    ASSERT_EQ(volume->getattr(big, a), 0);
    EXPECT_EQ(a.size, c.error == 0 ? c.offset + c.written : kMaxFileSize);
  }
  EXPECT_EQ(volume->truncate(big, kMaxFileSize + 1), -EFBIG);
  EXPECT_EQ(volume->extend(big, kMaxFileSize + 1), -EFBIG);
  ASSERT_EQ(volume->getattr(big, a), 0);
  EXPECT_EQ(a.size, kMaxFileSize);
  // Captures the file number by reference, so it also works after the number is looked up again
  // below.
  auto expectTail = [&] {
    std::string tail(600, '\0');
    std::size_t got = 0;
    ASSERT_EQ(volume->read(big, kMaxFileSize - 600, {reinterpret_cast<std::byte*>(tail.data()), tail.size()}, got), 0);
    EXPECT_EQ(got, 600u);
    // The last 600 bytes are 89 zeros left by the truncate, then the 511 bytes written.
    EXPECT_EQ(tail, std::string(89, '\0') + std::string(511, 'w'));
  };
  expectTail();
  // Opened again from the image. (fsck.fat 4.2 cannot judge this file: it counts the chain's
  // length in 32 bits, which 4 GiB of clusters overflow to 0.)
  ASSERT_EQ(volume->syncAll(), 0);
  volume.reset();
  ASSERT_EQ(Volume::open(*device, {}, volume), 0);
  ASSERT_EQ(volume->lookup(kRootIno, "big.bin", a), 0);
  EXPECT_EQ(a.size, kMaxFileSize);
  // The number is taken from the new volume's lookup, so the test does not rely on it surviving a
  // reopen.
  big = a.ino;
  expectTail();
}

// The values are the FAT widths that the fixture and the tests compare GetParam() with.
INSTANTIATE_TEST_SUITE_P(FatTypes, VolumeTest, ::testing::Values(12, 16, 32));

}  // namespace
}  // namespace quor::fat::test
