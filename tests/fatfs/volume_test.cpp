// The engine's own rules: errors, the FAT's reserved entries and FSInfo, unlinked open files,
// zero-filled growth, renames, transfer sizes and read-only volumes.
#include <linux/fs.h>

#include <cstring>

#include "fat_test_support.h"

namespace quor::fat::test {
namespace {

std::uint32_t le32At(const std::string& b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16At(const std::string& b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

class VolumeTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    image_ = tmp_ / "vol.img";
    makeImage(image_, GetParam(), Maker::Mkfs);
    reopen();
  }
  void reopen(VolumeOptions options = {}) {
    volume_.reset();
    device_ = std::make_unique<FileDevice>(image_);
    ASSERT_EQ(Volume::open(*device_, options, volume_), 0);
    fs_ = std::make_unique<Fs>(*volume_);
  }
  void close() {
    fs_.reset();
    volume_.reset();
    device_.reset();
  }
  // FAT entry `index` of the first FAT copy on the image.
  std::uint32_t fatEntry(std::uint32_t index) {
    const std::string boot = readAt(0, 512);
    const std::uint64_t fat = std::uint64_t{le16At(boot, 14)} * le16At(boot, 11);
    if (GetParam() == 16) return le16At(readAt(fat + index * 2, 2), 0);
    if (GetParam() == 32) return le32At(readAt(fat + index * 4, 4), 0) & 0x0FFFFFFF;
    const std::uint16_t w = le16At(readAt(fat + index + index / 2, 2), 0);
    return (index & 1) ? w >> 4 : w & 0xFFF;
  }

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
  for (const char* bad : {"a:b", "what?", "x*", "pipe|", "trailing.", "trailing ", "\xFF\xFE"}) {
    EXPECT_EQ(volume_->create(kRootIno, bad, 0644, a), -EINVAL) << bad;
  }
  ASSERT_EQ(fs.writeFile("File.txt", "x"), 0);
  EXPECT_EQ(volume_->create(kRootIno, "FILE.TXT", 0644, a), -EEXIST);
  EXPECT_EQ(volume_->mkdir(kRootIno, "file.txt", 0755, a), -EEXIST);
  ASSERT_EQ(fs.mkdir("dir"), 0);
  ASSERT_EQ(fs.writeFile("dir/inner", "y"), 0);
  ASSERT_EQ(fs.mkdir("dir/sub"), 0);
  EXPECT_EQ(fs.rmdir("dir"), -ENOTEMPTY);
  EXPECT_EQ(fs.rmdir("File.txt"), -ENOTDIR);
  EXPECT_EQ(fs.unlink("dir"), -EISDIR);
  EXPECT_EQ(fs.unlink("missing"), -ENOENT);
  EXPECT_EQ(fs.rename("dir", "dir/sub/inside"), -EINVAL);
  EXPECT_EQ(fs.rename("File.txt", "dir/inner", RENAME_NOREPLACE), -EEXIST);
  EXPECT_EQ(fs.rename("File.txt", "dir/inner", RENAME_EXCHANGE), -EINVAL);
  EXPECT_EQ(fs.rename("File.txt", "dir/sub"), -EISDIR);
  EXPECT_EQ(fs.rename("dir/sub", "File.txt"), -ENOTDIR);
  EXPECT_EQ(volume_->setAttributes(fs.ino("File.txt"), kAttrDirectory), -EINVAL);
  EXPECT_EQ(volume_->setAttributes(fs.ino("File.txt"), kAttrVolumeLabel), -EINVAL);
  EXPECT_EQ(volume_->setAttributes(fs.ino("dir"), kAttrHidden), -EINVAL);
  EXPECT_EQ(volume_->setAttributes(fs.ino("dir"), kAttrHidden | kAttrDirectory), 0);
  EXPECT_EQ(volume_->write(fs.ino("dir"), 0, bytes("z")), -EISDIR);
  EXPECT_EQ(volume_->truncate(fs.ino("File.txt"), 1ull << 32), -EFBIG);
  std::string name(255, 'n');
  EXPECT_EQ(volume_->create(kRootIno, name, 0644, a), 0);
  EXPECT_EQ(volume_->create(kRootIno, name + "n", 0644, a), -EINVAL);
}

TEST_P(VolumeTest, ReservedEntriesCleanBitAndFsInfoFollowFat) {
  const std::uint32_t entry0 = fatEntry(0);
  const std::uint32_t entry1 = fatEntry(1);
  ASSERT_EQ(fs_->writeFile("a.bin", std::string(100000, 'a')), 0);
  const std::uint32_t clean = GetParam() == 16 ? 0x8000 : GetParam() == 32 ? 0x08000000 : 0;
  if (clean) {
    EXPECT_EQ(fatEntry(1) & clean, 0u) << "in use while changes are pending";
  }
  ASSERT_EQ(volume_->syncAll(), 0);
  EXPECT_EQ(fatEntry(0), entry0);
  EXPECT_EQ(fatEntry(1), entry1);
  if (GetParam() == 32) {
    const std::string image = readAt(0, 4096);
    const std::uint64_t info = std::uint64_t{le16At(image, 48)} * 512;
    struct statvfs st;
    ASSERT_EQ(volume_->statfs(st), 0);
    EXPECT_EQ(le32At(image, info + 488), st.f_bfree);
    const std::uint32_t hint = le32At(image, info + 492);
    EXPECT_GE(hint, 2u);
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
  std::string back(data.size(), '\0');
  std::size_t got = 0;
  ASSERT_EQ(volume_->read(ino, 0, {reinterpret_cast<std::byte*>(back.data()), back.size()}, got), 0);
  EXPECT_EQ(got, data.size());
  EXPECT_TRUE(back == data);
  ASSERT_EQ(volume_->statfs(during), 0);
  EXPECT_LT(during.f_bfree, before.f_bfree);
  volume_->forget(ino, 2);
  ASSERT_EQ(volume_->statfs(after), 0);
  EXPECT_EQ(after.f_bfree, before.f_bfree);
}

TEST_P(VolumeTest, GrowthReadsAsZerosEvenOverReusedClusters) {
  ASSERT_EQ(fs_->writeFile("junk", std::string(200000, '\xAB')), 0);
  ASSERT_EQ(fs_->unlink("junk"), 0);
  ASSERT_EQ(volume_->syncAll(), 0);  // the junk's clusters become reusable
  Attr a;
  ASSERT_EQ(volume_->create(kRootIno, "sparse", 0644, a), 0);
  ASSERT_EQ(volume_->write(a.ino, 150000, bytes("end")), 0);
  ASSERT_EQ(volume_->create(kRootIno, "grown", 0644, a), 0);
  ASSERT_EQ(volume_->write(a.ino, 0, bytes("head")), 0);
  ASSERT_EQ(volume_->truncate(a.ino, 180000), 0);
  EXPECT_EQ(fs_->readFile("sparse"), std::string(150000, '\0') + "end");
  EXPECT_EQ(fs_->readFile("grown"), "head" + std::string(180000 - 4, '\0'));
  ASSERT_EQ(volume_->truncate(a.ino, 2), 0);
  ASSERT_EQ(volume_->truncate(a.ino, 5000), 0);
  EXPECT_EQ(fs_->readFile("grown"), "he" + std::string(4998, '\0'));
}

TEST_P(VolumeTest, RenameKeepsTheFileAndItsNumber) {
  ASSERT_EQ(fs_->writeFile("file.txt", "one"), 0);
  ASSERT_EQ(fs_->writeFile("other.txt", "two"), 0);
  const Ino ino = fs_->ino("file.txt");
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
  EXPECT_EQ(device_->flushes, flushes + 1);
}

TEST_P(VolumeTest, ReadOnlyVolumeRefusesChanges) {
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
  EXPECT_EQ(a.mode & 0222, 0u);
}

INSTANTIATE_TEST_SUITE_P(FatTypes, VolumeTest, ::testing::Values(12, 16, 32));

}  // namespace
}  // namespace quor::fat::test
