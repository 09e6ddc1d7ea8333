/*
 * Checks the FAT formatter at three levels: the geometry that setup computes, the exact writes
 * that format sends, and whether fsck.fat and mtools accept the resulting image. setup must come
 * before format, which takes a writer, a start sector and a flag for quick formatting.
 * RecordingWriter keeps the writes in memory, while the tool tests use FileWriter on sparse files,
 * so that even a 300 GiB volume needs little disk space. A progress object receives the byte count
 * and can stop the run.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "quor/client/quor_error.h"
#include "quor/imaging/fat_formatter.h"
#include "imaging_test_support.h"

namespace quor::imaging {
namespace {

using test::le16;
using test::le32;

constexpr std::uint64_t kMiB = 1024ull * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;

// Records every write so the write pattern can be checked without a disk.
class RecordingWriter : public SeekableWriter {
 public:
  // A nonzero seekSkew imitates a medium that lands somewhere other than asked, which the caller
  // can tell only from the returned offset.
  std::uint64_t seek(std::uint64_t offset) override {
    seeks.push_back(offset);
    return offset + seekSkew;
  }
  void write(const void* data, std::size_t size) override {
    const auto* p = static_cast<const std::uint8_t*>(data);
    // Each call is kept as its own entry, so tests can check where one write ends and the next
    // begins, not just the bytes.
    writes.emplace_back(p, p + size);
  }
  std::uint64_t seekSkew = 0;
  std::vector<std::uint64_t> seeks;
  std::vector<std::vector<std::uint8_t>> writes;
};

TEST(FatFormatter, GeometryFollowsTheSizeTable) {
  struct Case {
    std::uint64_t size;
    std::uint32_t type, perCluster, clusters, fat, reserved, total16, total32;
  };
  // For 1 MiB, 2048 sectors less 2 reserved, two FATs of 6 and a 32-sector root directory leave
  // 2002 clusters. For 1 GiB, 2097152 less 32 and two FATs of 2044 leave 2093032 sectors, or
  // 261629 clusters of 8. The total goes into the 16-bit field if it fits, as 32768 does and
  // 204800 doesn't; the other field is then zero.
  const Case cases[] = {
      {1 * kMiB, 12, 1, 2002, 6, 2, 2048, 0},
      {16 * kMiB, 16, 1, 32480, 127, 2, 32768, 0},
      {100 * kMiB, 16, 4, 51091, 200, 2, 0, 204800},
      {1 * kGiB, 32, 8, 261629, 2044, 32, 0, 2097152},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    FatFormatter f;
    f.setup(c.size, u"VOL");
    EXPECT_EQ(f.fatType(), c.type);
    EXPECT_EQ(f.sectorsPerCluster(), c.perCluster);
    EXPECT_EQ(f.clusterCount(), c.clusters);
    EXPECT_EQ(f.fatSectors(), c.fat);
    EXPECT_EQ(f.reservedSectors(), c.reserved);
    EXPECT_EQ(f.totalSectors16(), c.total16);
    EXPECT_EQ(f.totalSectors32(), c.total32);
  }
  FatFormatter gig;
  gig.setup(1 * kGiB, u"");
  // Eight fewer than the 2093032 sectors that hold clusters, because on FAT32 the root directory
  // takes one of these clusters, here 4096 bytes.
  EXPECT_EQ(gig.dataSectors(), 2093024u);
  EXPECT_EQ(gig.rootDirBytes(), 4096u);

  FatFormatter big;
  big.setup(300 * kGiB, u"");
  EXPECT_EQ(big.fatType(), 32u);
  EXPECT_EQ(big.sectorsPerCluster() * 512, 64 * 1024u);
}

TEST(FatFormatter, LabelIsCutOrSpacePadded) {
  FatFormatter f;
  f.setup(1 * kMiB, u"AVeryLongLabelName");
  EXPECT_EQ(std::string(f.label().data(), 11), "AVeryLongLa");
  f.setup(1 * kMiB, u"abc");
  EXPECT_EQ(std::string(f.label().data(), 11), "abc        ");
  const auto boot = f.bootSector();
  // The label has to agree in two places: the boot sector, at byte 43 for FAT12 and FAT16, and the
  // first root directory entry, where attribute 0x08 marks it as a volume label.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot.data()) + 43, 11), "abc        ");
  const auto root = f.firstRootSector();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(root.data()), 11), "abc        ");
  EXPECT_EQ(root[11], 0x08);
}

TEST(FatFormatter, RejectsSizesNoFatCanHold) {
  FatFormatter f;
  EXPECT_THROW(f.setup(18 * 512, u""), client::QuorError);
  EXPECT_THROW(f.setup(0, u""), client::QuorError);
  // 4096 GiB is 2^33 sectors, more than a 32-bit sector total can express.
  EXPECT_THROW(f.setup(4096 * kGiB, u""), client::QuorError);
  FatFormatter fresh;
  RecordingWriter w;
  // Formatting without a setup is an error too.
  EXPECT_THROW(fresh.format(w, 0, true), client::QuorError);
}

TEST(FatFormatter, QuickFormatOfOneGigabyteWritesOnlyTheStructures) {
  FatFormatter f;
  f.setup(1 * kGiB, u"QUORVANE");
  struct Counter : FormatProgress {
    bool onProgress(std::uint64_t bytes) override {
      calls.push_back(bytes);
      return true;
    }
    std::vector<std::uint64_t> calls;
  } progress;
  f.setProgress(&progress);
  RecordingWriter w;
  f.format(w, 0, true);

  std::uint64_t sectors = 0;
  for (const auto& write : w.writes) {
    ASSERT_EQ(write.size() % 512, 0u);
    ASSERT_LE(write.size(), 1023u * 512);
    sectors += write.size() / 512;
  }
  // The first 8 sectors, the other 24 reserved ones, both FATs and one root cluster: 4128 sectors,
  // about 2 MiB of the gigabyte.
  EXPECT_EQ(sectors, 8u + 24 + 2 * 2044 + 8);
  // A quick format counts the skipped data area as done, so the total is the volume size and not
  // the bytes sent to the writer. That takes one progress call more than there are writes.
  EXPECT_EQ(f.bytesWritten(), 1 * kGiB);
  ASSERT_EQ(progress.calls.size(), w.writes.size() + 1);
  EXPECT_EQ(progress.calls.back(), 1 * kGiB);

  // Sectors 0 to 7: boot, information, four signature sectors, boot and information again.
  const auto& boot = w.writes[0];
  EXPECT_EQ(boot[0], 0xEB);
  EXPECT_EQ(boot[1], 0x3C);
  EXPECT_EQ(boot[2], 0x90);
  EXPECT_EQ(std::memcmp(boot.data() + 3, "MSWIN4.1", 8), 0);
  // The 16-bit FAT size is zero on FAT32, and the real one stands in the 32-bit field at byte 36.
  // The next three values point to the root directory's cluster, the information sector and the
  // backup boot sector, which must match the layout checked below.
  EXPECT_EQ(le16(boot, 22), 0u);
  EXPECT_EQ(le32(boot, 36), 2044u);
  EXPECT_EQ(le32(boot, 44), 2u);
  EXPECT_EQ(le16(boot, 48), 1u);
  EXPECT_EQ(le16(boot, 50), 6u);
  EXPECT_EQ(boot[66], 0x29);
  // The label fills 11 bytes and the type name 8, both padded with spaces, so one comparison of 19
  // bytes covers the two fields.
  EXPECT_EQ(std::memcmp(boot.data() + 71, "QUORVANE   FAT32   ", 19), 0);
  EXPECT_EQ(boot[510], 0x55);
  EXPECT_EQ(boot[511], 0xAA);
  const auto& info = w.writes[1];
  EXPECT_EQ(std::memcmp(info.data(), "RRaA", 4), 0);
  EXPECT_EQ(std::memcmp(info.data() + 484, "rrAa", 4), 0);
  // One less than the 261629 clusters, as the root directory already occupies one.
  EXPECT_EQ(le32(info, 488), 261628u);
  EXPECT_EQ(le32(info, 492), 0xFFFFFFFFu);
  for (int i = 2; i < 6; ++i) {
    std::vector<std::uint8_t> signature(512, 0);
    signature[510] = 0x55;
    signature[511] = 0xAA;
    EXPECT_EQ(w.writes[i], signature) << i;
  }
  EXPECT_EQ(w.writes[6], boot);
  EXPECT_EQ(w.writes[7], info);
  // Write 8 holds the rest of the reserved sectors, so a FAT starts at write 9. Its first two
  // entries are reserved; the third ends the chain of the root directory, which is a single
  // cluster.
  const auto& fat = w.writes[9];
  const std::uint8_t fat32Start[] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
  EXPECT_EQ(std::memcmp(fat.data(), fat32Start, sizeof fat32Start), 0);
}

TEST(FatFormatter, SeekAndWriteFailuresRaise) {
  FatFormatter f;
  f.setup(1 * kMiB, u"");
  // The formatter must compare the position it gets with the one it asked for and give up before
  // writing, or it would overwrite some other part of the disk.
  RecordingWriter skewed;
  skewed.seekSkew = 512;
  try {
    f.format(skewed, 4, true);
    FAIL() << "no error";
  } catch (const client::QuorError& e) {
    EXPECT_STREQ(e.what(), "newOffset.QuadPart != startOffset.QuadPart");
    EXPECT_EQ(e.code(), -1);
  }
  EXPECT_TRUE(skewed.writes.empty());

  // Writes to /dev/full fail with ENOSPC, which becomes code 112. The missing file below fails
  // earlier, in the FileWriter constructor, with ENOENT as code 2.
  FileWriter full("/dev/full");
  try {
    f.format(full, 0, true);
    FAIL() << "no error";
  } catch (const client::QuorError& e) {
    EXPECT_EQ(e.code(), 112);
  }
  try {
    FileWriter missing("/nonexistent/volume.img");
    FAIL() << "no error";
  } catch (const client::QuorError& e) {
    EXPECT_EQ(e.code(), 2);
  }
}

TEST(FatFormatter, StopEndsTheZeroRunUnderWay) {
  FatFormatter f;
  f.setup(16 * kMiB, u"");
  struct StopAfter : FormatProgress {
    bool onProgress(std::uint64_t bytes) override { return bytes < limit; }
    std::uint64_t limit = 0;
  } progress;
  // 2 reserved sectors, two FATs of 127 and 32 root directory sectors make 288 sectors, or 147456
  // bytes. Progress stays below the limit during all of these, so the stop can only come in the
  // data area.
  const std::uint64_t structures = (2 + 2 * 127 + 32) * 512ull;
  progress.limit = structures + 3 * 1023 * 512;
  f.setProgress(&progress);
  RecordingWriter w;
  f.format(w, 0, false);
  // The data area stops after the third run of 1023 sectors, which reached the limit.
  std::uint64_t written = 0;
  for (const auto& write : w.writes) written += write.size();
  EXPECT_EQ(written, structures + 3 * 1023 * 512ull);
  // After a stop the count is what was really written, in contrast to the quick format, where it
  // reaches the volume size.
  EXPECT_EQ(f.bytesWritten(), written);
  EXPECT_LT(written, 16 * kMiB);
}

// Independent checks: fsck.fat must find nothing to repair, and mtools must be able to store files
// in the new volume and give them back unchanged.
struct ToolCase {
  std::uint64_t size;
  bool full;
};

class FatWithTools : public ::testing::TestWithParam<ToolCase> {};

TEST_P(FatWithTools, FsckIsCleanAndMtoolsRoundTrips) {
  const auto [size, full] = GetParam();
  quor::test::TempDir dir;
  const std::string image = dir / "volume.img";
  test::makeSparseFile(image, size);

  FatFormatter f;
  f.setup(size, u"Quor Test");
  {
    // The writer is closed at the end of this block, before other programs open the image.
    FileWriter writer(image);
    f.format(writer, 0, !full);
  }
  // With -n fsck.fat only reports and changes nothing, so the image stays as the formatter left
  // it. The output is searched as well, for messages about a wrong free count or lost clusters.
  const auto fsck = test::run("fsck.fat -n " + quor::test::quote(image));
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  EXPECT_EQ(fsck.output.find("Free cluster summary"), std::string::npos) << fsck.output;
  EXPECT_EQ(fsck.output.find("Reclaimed"), std::string::npos) << fsck.output;

  const std::string payload = dir / "payload.bin";
  // Seeding with the size gives each case the same payload in every run.
  std::mt19937 random(static_cast<std::uint32_t>(size));
  const std::uint64_t room = std::uint64_t{f.clusterCount()} * f.sectorsPerCluster() * 512;
  // Half the room, at most 300000 bytes. The smallest volume has one cluster of 512 bytes, so its
  // file is 256 bytes.
  std::string bytes(std::min<std::uint64_t>(room / 2, 300000), '\0');
  for (char& b : bytes) b = static_cast<char>(random());
  std::ofstream(payload, std::ios::binary) << bytes;

  // Stops mtools from refusing a volume over its own checks of the geometry; judging the structure
  // is left to fsck.fat.
  const std::string env = "MTOOLS_SKIP_CHECK=1 ";
  const auto copyIn =
      test::run(env + "mcopy -i " + quor::test::quote(image) + " " + quor::test::quote(payload) + " ::/DATA.BIN");
  ASSERT_EQ(copyIn.status, 0) << copyIn.output;
  const auto listing = test::run(env + "mdir -i " + quor::test::quote(image) + " ::/");
  EXPECT_NE(listing.output.find("DATA"), std::string::npos) << listing.output;
  const std::string back = dir / "back.bin";
  const auto copyOut =
      test::run(env + "mcopy -i " + quor::test::quote(image) + " ::/DATA.BIN " + quor::test::quote(back));
  ASSERT_EQ(copyOut.status, 0) << copyOut.output;
  EXPECT_EQ(quor::test::readFile(back), bytes);

  // A second check, now that the FATs and the directory hold a real file.
  const auto after = test::run("fsck.fat -n " + quor::test::quote(image));
  EXPECT_EQ(after.status, 0) << after.output;
}

// Most sizes sit at the edges where the type or cluster size changes. For 525256 sectors, 32
// reserved and two FATs of 512 leave 524200, which is exactly 65525 clusters of 8 sectors, the
// fewest a FAT32 volume may have. Only small sizes get a full format, since that writes the whole
// volume.
INSTANTIATE_TEST_SUITE_P(Sizes, FatWithTools,
                         ::testing::Values(ToolCase{37 * 512, true},    // smallest volume: one cluster
                                           ToolCase{378 * 512, true},   // the counted FAT would miss its last entries
                                           ToolCase{1 * kMiB, true},    // FAT12
                                           ToolCase{4143 * 512, true},  // counted as FAT16, but holds FAT12's clusters
                                           ToolCase{4200 * 512, true},  // FAT16 just above the FAT12 limit
                                           ToolCase{16 * kMiB, true},   // FAT16, 512-byte clusters
                                           ToolCase{32 * kMiB - 512, false},  // last size with 512-byte clusters
                                           ToolCase{100 * kMiB, false},       // FAT16, 2 KiB clusters
                                           ToolCase{256 * kMiB, false},       // largest FAT16
                                           ToolCase{524746ull * 512, false},  // too few clusters for FAT32: stays FAT16
                                           ToolCase{524807ull * 512, false},  // the same, near the middle of that range
                                           ToolCase{525256ull * 512, false},  // the first FAT32 with enough clusters
                                           ToolCase{1 * kGiB, false},         // FAT32
                                           ToolCase{8 * kGiB + 4096, false},  // FAT32, 8 KiB clusters
                                           ToolCase{300 * kGiB, false}),      // FAT32, 64 KiB clusters
                         [](const auto& info) {
                           // Test names must be unique and limited to letters, digits and
                           // underscores; 37 sectors in full gives "37_full".
                           return std::to_string(info.param.size / 512) + (info.param.full ? "_full" : "_quick");
                         });

TEST(FatFormatter, FormatsAtAStartSectorAndLeavesTheBytesBefore) {
  quor::test::TempDir dir;
  const std::string image = dir / "device.img";
  const std::uint64_t start = 64;
  test::makeSparseFile(image, start * 512 + 2 * kMiB);
  {
    // Opening with the in flag as well keeps the file's length; an output stream alone would
    // truncate it to nothing.
    std::ofstream head(image, std::ios::binary | std::ios::in);
    head << std::string(start * 512, 'H');
  }
  FatFormatter f;
  f.setup(2 * kMiB, u"PART");
  {
    FileWriter writer(image);
    // A full format, so that zeroing the data area is also covered by the check that nothing
    // before the start sector changes.
    f.format(writer, start, false);
  }
  EXPECT_EQ(quor::test::readFile(image).substr(0, start * 512), std::string(start * 512, 'H'));
  const std::string env = "MTOOLS_SKIP_CHECK=1 ";
  const auto label =
      test::run(env + "mlabel -s -i " + quor::test::quote(image) + "@@" + std::to_string(start * 512) + " ::");
  EXPECT_EQ(label.status, 0) << label.output;
  EXPECT_NE(label.output.find("PART"), std::string::npos) << label.output;
}

}  // namespace
}  // namespace quor::imaging
