/*
 * Checks the client's path, text, file and volume helpers and its random filler, mostly against
 * literal results. Text functions run through tables, file functions work on real files in a
 * TempDir, and volume limits are measured on a MountedVolume, whose tests skip where mounting is
 * impossible. Failed reads are expected as a QuorError, whereas maxVidavezSize returns 0 and
 * reports through an optional pointer. The filler test relies on making the first use of
 * RandomFiller in the process, because its seed is searched for around that call.
 */
#include "quor/client/file_utils.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/mt19937.h"
#include "kernel/mount/fat_mount.h"
#include "tests/kernel/mount/image_sectors.h"
#include "quor/client/quor_error.h"
#include "quor/client/random_filler.h"
#include "quor/platform/files.h"
#include "quor/platform/utf.h"
#include "quor/platform/win_error.h"

namespace quor::client {
namespace {

// 64-bit, so that products such as GiB * 1000000 below do not overflow.
constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr std::uint64_t GiB = 1024 * MiB;

std::u16string wide(const std::string& text) { return platform::utf8ToUtf16(text); }

// A fresh folder that is removed with everything in it when the object goes out of scope.
struct TempDir {
  TempDir() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char pattern[] = "/tmp/quor-files-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from reporting a failure by throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

// Writes in blocks of up to 64 KiB: 200 KiB + 3 becomes three full blocks and one of 8 KiB + 3.
// With size 0 the loop is skipped, but opening the stream has already created an empty file.
void writeFile(const std::string& path, std::uint64_t size, char fill = 'q') {
  std::ofstream out(path, std::ios::binary);
  std::string block(64 * KiB, fill);
  for (std::uint64_t left = size; left > 0;) {
    const auto n = std::min<std::uint64_t>(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

TEST(PathTest, SplitPathAndJoinPath) {
  struct Split {
    std::u16string path, directory, name;
  };
  // The last separator of either kind ends the directory, which keeps it, so directory + name
  // always gives the path back.
  const Split splits[] = {
      {u"vault.qzv", u"", u"vault.qzv"},
      {u"C:\\Vaults\\vault.qzv", u"C:\\Vaults\\", u"vault.qzv"},
      {u"/home/ann/vault.qzv", u"/home/ann/", u"vault.qzv"},
      {u"D:\\mixed/dir\\file", u"D:\\mixed/dir\\", u"file"},
      {u"/home/ann/", u"/home/ann/", u""},
      {u"", u"", u""},
  };
  for (const auto& s : splits) {
    auto [directory, name] = splitPath(s.path);
    EXPECT_EQ(directory, s.directory);
    EXPECT_EQ(name, s.name);
  }

  struct Join {
    std::u16string base, path, joined;
  };
  // An absolute path replaces the base. Otherwise a separator is added only if the base lacks one,
  // and it is of the kind the base uses.
  const Join joins[] = {
      {u"C:\\Vaults", u"D:\\other.qzv", u"D:\\other.qzv"}, {u"/home/ann", u"/media/x.qzv", u"/media/x.qzv"},
      {u"C:\\Vaults\\", u"v.qzv", u"C:\\Vaults\\v.qzv"},   {u"C:\\Vaults", u"v.qzv", u"C:\\Vaults\\v.qzv"},
      {u"/home/ann/", u"v.qzv", u"/home/ann/v.qzv"},       {u"/home/ann", u"sub/v.qzv", u"/home/ann/sub/v.qzv"},
  };
  for (const auto& j : joins) {
    EXPECT_EQ(joinPath(j.base, j.path), j.joined);
  }
}

TEST(FormatTest, SizesAreCutToTwoDecimalsAndDurationsSplitAboveAMinute) {
  struct Size {
    std::uint64_t bytes;
    bool withUnit;
    std::u16string text;
  };
  // Decimals are cut, not rounded: 1 MiB - 1 is 1023.999 kb and must show as 1023.99, not as 1024.
  // Trailing zeros go too, and above Gb there is no larger unit, so a million Gb turns to exponent
  // form.
  const Size sizes[] = {
      {0, true, u"0 bytes"},
      {1023, true, u"1023 bytes"},
      {1024, true, u"1 kb"},
      {1536, true, u"1.5 kb"},
      {1536, false, u"1.5"},
      {MiB - 1, true, u"1023.99 kb"},
      {5 * MiB + MiB / 4, true, u"5.25 Mb"},
      {2 * GiB + GiB * 999 / 1000, true, u"2.99 Gb"},
      {GiB * 1000000, true, u"1e+06 Gb"},
  };
  for (const auto& s : sizes) {
    EXPECT_EQ(formatSize(s.bytes, s.withUnit), s.text) << s.bytes;
  }
  EXPECT_EQ(formatDuration(125), u"2 min 5 sec");
  // Exactly 60 seconds is not split yet; the minutes start at 61.
  EXPECT_EQ(formatDuration(60), u"60 sec");
  EXPECT_EQ(formatDuration(61), u"1 min 1 sec");
  EXPECT_EQ(formatDuration(0), u"0 sec");
}

TEST(FormatTest, FileDatesFollowTheUsEnglishPictures) {
  // 2009-03-07 (a Saturday) 23:59:59 UTC, and the first day a FILETIME can show.
  const std::uint64_t date = fileTimeFromUnix(1236470399);
  // An empty picture selects the short US date.
  EXPECT_EQ(formatFileDate(u"", date), u"3/7/2009");
  EXPECT_EQ(formatFileDate(u"dd.MM.yy", date), u"07.03.09");
  EXPECT_EQ(formatFileDate(u"dddd, MMMM d, yyyy", date), u"Saturday, March 7, 2009");
  // A single y gives the year without its century or a leading zero, so 2009 becomes 9; gg is the
  // era.
  EXPECT_EQ(formatFileDate(u"ddd MMM y gg", date), u"Sat Mar 9 A.D.");
  // Quoted text is copied as it stands, and a doubled quote inside it yields one quote.
  EXPECT_EQ(formatFileDate(u"'Created' d 'o''clock' M", date), u"Created 7 o'clock 3");
  EXPECT_EQ(formatFileDate(u"yyyy-MM-dd", 0), u"1601-01-01");
  // 2000 is a leap year although it is divisible by 100, because it is also divisible by 400.
  EXPECT_EQ(formatFileDate(u"yyyy-MM-dd", fileTimeFromUnix(951782400)), u"2000-02-29");
  // Output is cut at 254 characters, here from a picture of 300.
  EXPECT_EQ(formatFileDate(std::u16string(300, u'-'), date).size(), 254u);
}

TEST(FileTest, SizesAndWholeFilesAreReadAndMissingFilesRaise) {
  TempDir dir;
  const std::string file = dir.path + "/data.bin";
  // The odd size is no multiple of a block, so a reader that drops the last partial block fails
  // the size check.
  writeFile(file, 200 * KiB + 3, 'z');
  EXPECT_EQ(getFileSize(wide(file)), 200 * KiB + 3);
  const auto bytes = readWholeFile(wide(file));
  ASSERT_EQ(bytes.size(), 200 * KiB + 3);
  EXPECT_EQ(bytes.front(), 'z');
  EXPECT_EQ(bytes.back(), 'z');
  writeFile(dir.path + "/empty", 0);
  EXPECT_TRUE(readWholeFile(wide(dir.path + "/empty")).empty());
  // The unary plus turns each lambda into a plain function pointer, which gives both the one type
  // that the list needs.
  for (auto action :
       {+[](const std::u16string& p) { getFileSize(p); }, +[](const std::u16string& p) { readWholeFile(p); }}) {
    try {
      action(wide(dir.path + "/missing"));
      ADD_FAILURE() << "a missing file was read";
    } catch (const QuorError& error) {
      EXPECT_EQ(error.code(), platform::ERROR_FILE_NOT_FOUND);
    }
  }
}

TEST(FileTest, DrivePathsNameFilesBelowTheLettersFolder) {
  TempDir root;
  ::setenv("QUORVANE_ROOT", root.path.c_str(), 1);
  std::filesystem::create_directories(root.path + "/run/dosdevices");
  std::filesystem::create_directories(root.path + "/drive/sub");
  // A drive letter is a symbolic link named after it, in run/dosdevices below QUORVANE_ROOT.
  std::filesystem::create_directory_symlink(root.path + "/drive", root.path + "/run/dosdevices/E:");
  writeFile(root.path + "/drive/sub/f.bin", 3000, 'e');

  // Either separator, a lower-case letter and a missing separator after the colon must all reach
  // the same file.
  for (const char16_t* path : {u"E:\\sub\\f.bin", u"e:/sub/f.bin", u"E:sub\\f.bin"}) {
    SCOPED_TRACE(platform::utf16ToUtf8(path));
    EXPECT_EQ(getFileSize(path), 3000u);
    EXPECT_EQ(readWholeFile(path).size(), 3000u);
  }
  // The file does not exist yet, and a null error pointer is allowed.
  EXPECT_GT(maxVidavezSize(u"E:\\new.vol", nullptr), 0u);
  // A letter without a folder names nothing, so nothing can be read or created under it.
  try {
    getFileSize(u"Q:\\sub\\f.bin");
    ADD_FAILURE() << "a file on a missing drive was found";
  } catch (const QuorError& error) {
    EXPECT_EQ(error.code(), platform::ERROR_FILE_NOT_FOUND);
  }
  // The failed lookup must not have created a folder for the letter.
  EXPECT_FALSE(std::filesystem::exists(root.path + "/run/dosdevices/Q:"));
  ::unsetenv("QUORVANE_ROOT");
}

TEST(VolumeTest, FileSystemNamesAndTheirLimits) {
  struct Case {
    const char* kernelType;
    std::uint64_t clusters;
    std::u16string name;
    std::uint64_t limit;
  };
  // For the FAT types the cluster count decides: 65525 is the first FAT32 count, 65524 the last
  // plain FAT one. A limit of ~0ull means that the file system sets no practical bound.
  const Case cases[] = {
      {"vfat", 65525, u"FAT32", 4 * GiB - 1},
      {"vfat", 65524, u"FAT", 2 * GiB - 1},
      {"msdos", 4000, u"FAT", 2 * GiB - 1},
      {"fuse.quorfat", 65525, u"FAT32", 4 * GiB - 1},
      {"fuse.quorfat", 4000, u"FAT", 2 * GiB - 1},
      {"ntfs3", 1, u"NTFS", ~0ull},
      {"iso9660", 1, u"CDFS", 4 * GiB - 1},
      {"udf", 1, u"UDF", ~0ull},
      {"exfat", 1, u"exFAT", ~0ull},
      {"ext4", 1, u"ext4", ~0ull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fileSystemName(c.kernelType, c.clusters), c.name) << c.kernelType;
    EXPECT_EQ(fileSizeLimit(c.name), c.limit) << c.kernelType;
  }
  // Names are matched without regard to case.
  EXPECT_EQ(fileSizeLimit(u"fat32"), 4 * GiB - 1);
  EXPECT_EQ(fileSizeLimit(u"ntfs"), ~0ull);
}

// A small file system of a known size, mounted for one test (the tests run as root in CI).
class MountedVolume {
 public:
  bool mountTmpfs(const std::string& size) {
    // mounted_ is set only if mount succeeded, so the destructor unmounts nothing it did not
    // mount.
    return ::mount("tmpfs", dir_.path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0 && (mounted_ = true);
  }
  // The drives' own FAT file system serves FAT images without the kernel's vfat.
  bool mountFat(const std::string& mkfsOptions, const std::string& size) {
    // The image lies beside the folder, not in it, so TempDir does not remove it and the
    // destructor has to.
    image_ = dir_.path + ".img";
    const std::string make =
        "truncate -s " + size + " " + image_ + " && mkfs.vfat " + mkfsOptions + " " + image_ + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return false;
    quor::mount::FatMount::Options options{dir_.path, geteuid(), getegid(), false, "test"};
    return quor::kernel::ntSuccess(
        quor::mount::FatMount::mount(std::make_unique<mount::test::ImageSectors>(image_, true), options, &fat_));
  }
  void remountReadOnly() { ::mount("tmpfs", dir_.path.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr); }
  // The order matters: the FAT mount ends before its image is deleted, and both mounts are gone
  // before dir_ removes the folder. As the first member, dir_ is destroyed last.
  ~MountedVolume() {
    fat_.reset();
    if (mounted_) ::umount2(dir_.path.c_str(), MNT_DETACH);
    if (!image_.empty()) {
      std::remove(image_.c_str());
    }
  }
  const std::string& path() const { return dir_.path; }

 private:
  TempDir dir_;
  std::string image_;
  bool mounted_ = false;
  std::unique_ptr<quor::mount::FatMount> fat_;
};

TEST(VolumeTest, MaxSizeIsTheFreeSpacePlusAFileThatWouldBeReplaced) {
  MountedVolume volume;
  if (!volume.mountTmpfs("4m")) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root and CAP_SYS_ADMIN)";
  }
  writeFile(volume.path() + "/old.qzv", MiB);
  // A value no call is expected to give, so the 0 checked below must have been written by the
  // call.
  std::int32_t error = -5;
  EXPECT_EQ(maxVidavezSize(wide(volume.path() + "/new.qzv"), &error), 3 * MiB);
  EXPECT_EQ(error, 0);
  // Replacing the 1 MiB file frees its space: 3 MiB free + 1 MiB = 4 MiB.
  EXPECT_EQ(maxVidavezSize(wide(volume.path() + "/old.qzv")), 4 * MiB);
  // A path whose folder does not exist yet still belongs to the volume.
  EXPECT_EQ(maxVidavezSize(wide(volume.path() + "/later/sub/new.qzv")), 3 * MiB);

  volume.remountReadOnly();
  EXPECT_EQ(maxVidavezSize(wide(volume.path() + "/new.qzv"), &error), 0u);
  EXPECT_EQ(error, platform::ERROR_WRITE_PROTECT);
}

TEST(VolumeTest, FatVolumesAreLimitedByTheirFatType) {
  if (std::system("command -v mkfs.vfat >/dev/null") != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "mkfs.vfat or /dev/fuse missing";
  }
  {
    // The block ends this mount before the next one is made.
    MountedVolume fat32;
    if (!fat32.mountFat("-F 32", "10G")) {
      GTEST_SKIP() << "cannot mount a FAT image here";
    }
    // The 10G volume has more free space than one file may use, so the FAT32 limit decides.
    EXPECT_EQ(maxVidavezSize(wide(fat32.path() + "/v.qzv")), 4 * GiB - 1);
  }
  {
    // FAT16 with 64 KiB clusters can be 3 GiB large; its files still end at 2 GiB - 1.
    MountedVolume fat16;
    // 3 GiB in 64 KiB clusters is at most 49152 clusters, below the FAT32 threshold. Mounting has
    // worked once by now, so a failure here is an error and not a reason to skip.
    ASSERT_TRUE(fat16.mountFat("-F 16 -S 512 -s 128", "3G"));
    EXPECT_EQ(maxVidavezSize(wide(fat16.path() + "/v.qzv")), 2 * GiB - 1);
  }
}

// The filler's first use seeds the generator with the tick count; trying the few ticks around
// that moment finds the seed, and with it the exact bytes: single low bytes up to an aligned
// address, then whole words, then single bytes.
TEST(RandomFillerTest, FillsWithTheTickSeededTwisterInItsByteAndWordPattern) {
  // The alignment makes buffer + 1 start one byte past a word boundary, so three single bytes lead
  // up to offset 4.
  alignas(4) unsigned char buffer[24] = {};
  const std::uint32_t before = platform::tickCount();
  RandomFiller::fill(buffer + 1, 13);  // 3 single bytes, 2 words, 2 single bytes
  const std::uint32_t after = platform::tickCount();
  // Offsets 0 and 14 border the filled range 1 to 13 and must stay untouched.
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[14], 0);

  bool matched = false;
  // Comparing with != lets the search cross a wrap of the 32-bit tick count, where an ordered
  // comparison would go wrong.
  for (std::uint32_t seed = before; seed != after + 1 && !matched; ++seed) {
    crypto::Mt19937 reference(seed);
    unsigned char expected[24] = {};
    // Every single byte uses up a whole generator output and keeps its low 8 bits, so the 13 bytes
    // take 3 + 2 + 2 = 7 outputs.
    for (int i = 1; i < 4; ++i) expected[i] = static_cast<unsigned char>(reference.next());
    for (int i = 4; i < 12; i += 4) {
      const std::uint32_t word = reference.next();
      std::memcpy(expected + i, &word, 4);
    }
    for (int i = 12; i < 14; ++i) expected[i] = static_cast<unsigned char>(reference.next());
    matched = std::memcmp(buffer, expected, sizeof buffer) == 0;
  }
  EXPECT_TRUE(matched) << "no tick seed between " << before << " and " << after;

  // Later fills go on with the same generator instead of seeding again.
  unsigned char first[16], second[16];
  RandomFiller::fill(first, sizeof first);
  RandomFiller::fill(second, sizeof second);
  // Seeding again within the same tick would make both fills equal.
  EXPECT_NE(std::memcmp(first, second, sizeof first), 0);
  // An empty fill must accept a null pointer.
  RandomFiller::fill(nullptr, 0);
}

}  // namespace
}  // namespace quor::client
