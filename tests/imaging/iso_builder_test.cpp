/*
 * Builds small ISO 9660 images and checks them in two ways: against exact sector numbers and bytes
 * worked out by hand, and by listing or extracting them with xorriso and isoinfo. A test links
 * entries into a tree, lets FSBuilder allocate extents, writes the file contents at those extents
 * and then has build add the structures. The tests own the entries through unique_ptr and pass raw
 * pointers to the tree, so the entries have to stay alive as long as the builder uses them. The
 * last test leaves the builder out and feeds hand-written signature and marker bytes to the marker
 * reader.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "quor/client/quor_error.h"
#include "quor/imaging/file_writer.h"
#include "quor/imaging/iso_builder.h"
#include "imaging_test_support.h"

namespace quor::imaging {
namespace {

// The standard fixes the output sequence of mt19937, so a given seed yields the same bytes in each
// run and a failed comparison can be repeated.
std::string randomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

std::tm now() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

// Creates the image file, writes every file's bytes at its extent and then the structures, the
// way the application composes its images.
void writeImage(const std::string& path, const FSBuilder& builder,
                const std::vector<std::pair<const IsoEntry*, std::string>>& contents) {
  // The file gets its full size before anything else, because build neither grows a file that is
  // too small nor creates a missing one.
  test::makeSparseFile(path, builder.imageSize());
  {
    // The inner scope ends this writer's life before build opens the same path for itself.
    FileWriter file(path);
    for (const auto& [entry, bytes] : contents) {
      file.writeAt(entry->byteOffset(), bytes.data(), bytes.size());
    }
  }
  builder.build(path);
}

TEST(IsoNames, FileNameRule) {
  // The last dot splits name from extension, so the earlier dot in a.b.c turns into an underscore.
  // Name and extension share 28 characters, with the name served first: forty x's use up all 28
  // and leave nothing for "vol", while "short" leaves 28 - 5 = 23 for the extension. With the dot
  // and ";1" that makes 31 characters.
  const struct {
    std::u16string name;
    std::string id;
  } cases[] = {
      {u"quordisk.vol", "QUORDISK.VOL;1"},
      {u"a.b.c", "A_B.C;1"},
      {u"Read Me.txt", "READ_ME.TXT;1"},
      {u"noextension", "NOEXTENSION.;1"},
      {u"\u00e9t\u00e9.inf", "_T_.INF;1"},  // C locale: one "?" per letter
      {std::u16string(40, u'x') + u".vol", std::string(28, 'X') + ".;1"},
      {u"short." + std::u16string(40, u'e'), "SHORT." + std::string(23, 'E') + ";1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsoEntry::file(c.name, 1)->name(), c.id);
  }
  // Lower case is raised to upper case, while the hyphen, dot, space and tilde each become an
  // underscore. The dot gets no special treatment here, unlike in a file name.
  EXPECT_EQ(toDCharacters("Az09_-. ~"), "AZ09_____");
  // Sizes have to fit the 32-bit length field of a directory record, and the topmost value is
  // refused as well, which makes 0xFFFFFFFE the largest size accepted.
  EXPECT_THROW(IsoEntry::file(u"big", 0xFFFFFFFFull), client::QuorError);
  EXPECT_EQ(IsoEntry::file(u"max", 0xFFFFFFFEull)->size(), 0xFFFFFFFEu);
}

TEST(IsoBuilder, ThreeFileImageAsTheApplicationBuildsIt) {
  quor::test::TempDir dir;
  const std::string autorun = "[AutoRun]\r\nopen=quortravel.exe\r\n";
  const std::string travel = randomBytes(70001, 1);
  // 5 * 2048 + 100 bytes need six sectors, the last one partly filled. The 70001 bytes above need
  // 35, as 34 sectors hold just 69632. The extents expected further down follow from these two
  // counts.
  const std::string volume = randomBytes(5 * 2048 + 100, 2);

  auto root = IsoEntry::rootDirectory();
  auto autorunEntry = IsoEntry::file(u"Autorun.inf", autorun.size());
  auto travelEntry = IsoEntry::file(u"quortravel.exe", travel.size());
  auto volumeEntry = IsoEntry::file(u"quordisk.vol", volume.size());
  // One time value serves both the entries and the year compared later, so a run that crosses New
  // Year still agrees with itself.
  const std::tm time = now();
  for (IsoEntry* e : {root.get(), autorunEntry.get(), travelEntry.get(), volumeEntry.get()}) {
    e->setTime(time);
  }
  root->addChild(autorunEntry.get());
  root->addChild(travelEntry.get());
  root->addChild(volumeEntry.get());
  // A directory record takes 33 bytes plus the name, rounded up to an even length. The two records
  // for the directory itself and its parent take 34 each, and the three files take 46, 50 and 48,
  // so 68 + 144 = 212.
  EXPECT_EQ(root->size(), 212u);

  FSBuilder builder(*root);
  builder.setVolumeId(u"My storage 1");
  EXPECT_EQ(builder.volumeId(), "MY_STORAGE_1");
  builder.allocate();
  // The marker holds the volume's byte offset, which is known only after allocate, so it has to be
  // made between allocate and build.
  const std::string marker = makeIsoMarker(volumeEntry->byteOffset(), volume.size());
  builder.setApplicationUse(marker.data(), marker.size());

  // The root's path table record is 8 fixed bytes, a one-byte name and one byte of padding.
  EXPECT_EQ(builder.layout().pathTableBytes, 10u);
  // Sectors 0 to 15 are the system area, 16 holds the volume descriptor and 17 the terminator. The
  // two path tables follow at 18 and 19, and the root directory at 20.
  EXPECT_EQ(builder.layout().lPathTableSector, 18u);
  EXPECT_EQ(builder.layout().mPathTableSector, 19u);
  EXPECT_EQ(root->extent(), 20u);
  EXPECT_EQ(root->number(), 1u);
  // Two entries, for the directory itself and its parent, come before the three files. The files
  // are sorted by name, so QUORDISK.VOL precedes QUORTRAVEL.EXE although it was added after it.
  ASSERT_EQ(root->children().size(), 5u);
  EXPECT_EQ(root->children()[2], autorunEntry.get());
  EXPECT_EQ(root->children()[3], volumeEntry.get());
  EXPECT_EQ(root->children()[4], travelEntry.get());
  EXPECT_EQ(autorunEntry->extent(), 21u);
  EXPECT_EQ(volumeEntry->extent(), 22u);
  EXPECT_EQ(travelEntry->extent(), 28u);
  // The last file starts at sector 28 and takes 35 sectors, which gives the 63 found again in the
  // volume descriptor below.
  EXPECT_EQ(builder.totalSectors(), 28u + 35);

  const std::string image = dir / "storage.iso";
  writeImage(image, builder, {{autorunEntry.get(), autorun}, {travelEntry.get(), travel}, {volumeEntry.get(), volume}});

  const auto pvd = test::readBytes(image, 16 * 2048, 2048);
  EXPECT_EQ(std::string(pvd.begin() + 40, pvd.begin() + 72), "MY_STORAGE_1" + std::string(20, ' '));
  EXPECT_EQ(test::le32(pvd, 80), 63u);
  char stamp[20];
  std::snprintf(stamp, sizeof stamp, "%04d", time.tm_year + 1900);
  EXPECT_EQ(std::string(pvd.begin() + 813, pvd.begin() + 817), stamp);
  // Sixteen zero digits are how ISO 9660 writes a date that is not specified.
  EXPECT_EQ(std::string(pvd.begin() + 847, pvd.begin() + 863), std::string(16, '0'));
  EXPECT_EQ(std::string(pvd.begin() + 883, pvd.begin() + 883 + marker.size()), marker);
  // Past the marker the rest of the sector has to be zero. ASSERT stops at the first wrong byte
  // instead of reporting hundreds of them.
  for (std::size_t i = 883 + marker.size(); i < 2048; ++i) ASSERT_EQ(pvd[i], 0) << i;
  const auto terminator = test::readBytes(image, 17 * 2048, 7);
  EXPECT_EQ(terminator, (std::vector<std::uint8_t>{255, 'C', 'D', '0', '0', '1', 1}));
  const auto mTable = test::readBytes(image, 19 * 2048, 10);
  // This table is big-endian: name length 1, no extended attributes, extent 0 0 0 20, parent
  // number 0 1, then the root's zero name byte and its padding.
  EXPECT_EQ(mTable, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 20, 0, 1, 0, 0}));

  ASSERT_TRUE(isIsoImage(image));
  const auto parsed = readIsoMarker(image);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, (IsoMarker{22 * 2048, volume.size()}));

  const auto listing = test::run("xorriso -indev " + quor::test::quote(image) + " -find / -exec lsdl");
  ASSERT_EQ(listing.status, 0) << listing.output;
  for (const auto& [name, size] : {std::pair{"AUTORUN.INF", autorun.size()}, std::pair{"QUORTRAVEL.EXE", travel.size()},
                                   std::pair{"QUORDISK.VOL", volume.size()}}) {
    const auto at = listing.output.find(name);
    ASSERT_NE(at, std::string::npos) << listing.output;
    // If the name is on the first line, rfind gives npos, and adding 1 wraps it to 0, the start of
    // the output.
    const auto lineStart = listing.output.rfind('\n', at) + 1;
    // The size is searched with a space on both sides and only in front of the name on its own
    // line, so 10340 cannot match inside a longer number or in another file's line.
    EXPECT_NE(listing.output.substr(lineStart, at - lineStart).find(" " + std::to_string(size) + " "),
              std::string::npos)
        << listing.output;
  }
  const std::string out = dir / "out";
  const auto extract =
      test::run("xorriso -osirrox on -indev " + quor::test::quote(image) + " -extract / " + quor::test::quote(out));
  ASSERT_EQ(extract.status, 0) << extract.output;
  EXPECT_EQ(quor::test::readFile(out + "/AUTORUN.INF"), autorun);
  EXPECT_EQ(quor::test::readFile(out + "/QUORTRAVEL.EXE"), travel);
  EXPECT_EQ(quor::test::readFile(out + "/QUORDISK.VOL"), volume);

  const auto info = test::run("isoinfo -d -i " + quor::test::quote(image));
  EXPECT_NE(info.output.find("Volume id: MY_STORAGE_1"), std::string::npos) << info.output;
}

// Covers a file that takes no sectors, a subdirectory, and a directory whose records do not fit
// one sector.
TEST(IsoBuilder, EmptyFileSharesTheNextExtentAndDirectoriesNest) {
  quor::test::TempDir dir;
  auto root = IsoEntry::rootDirectory();
  auto sub = IsoEntry::directory(u"docs");
  auto empty = IsoEntry::file(u"a.txt", 0);
  auto next = IsoEntry::file(u"b.txt", 3000);
  auto inner = IsoEntry::file(u"inner.dat", 10);
  root->addChild(next.get());
  root->addChild(empty.get());
  root->addChild(sub.get());
  sub->addChild(inner.get());
  // Enough entries that the directory's records fill more than one sector.
  std::vector<std::unique_ptr<IsoEntry>> many;
  for (int i = 0; i < 60; ++i) {
    many.push_back(
        IsoEntry::file(u"file_number_" + std::u16string(1, u'A' + i % 26) + std::u16string(1, u'0' + i / 26) + u".bin",
                       static_cast<std::uint64_t>(i)));
    sub->addChild(many.back().get());
  }
  FSBuilder builder(*root);
  builder.allocate();

  // The empty file sorts first but takes up no sectors, so the next file starts at the same
  // number.
  EXPECT_EQ(empty->extent(), next->extent());
  EXPECT_EQ(empty->sectors(), 0u);
  ASSERT_EQ(builder.directories().size(), 2u);
  EXPECT_EQ(builder.directories()[1], sub.get());
  EXPECT_EQ(sub->number(), 2u);
  // The root takes 10 bytes, and DOCS takes 8 fixed bytes plus 4 for its name, with no padding as
  // that length is even.
  EXPECT_EQ(builder.layout().pathTableBytes, 10u + 12);
  EXPECT_GT(sub->sectors(), 1u);

  std::vector<std::pair<const IsoEntry*, std::string>> contents{{next.get(), randomBytes(3000, 3)},
                                                                {inner.get(), "0123456789"}};
  // Entries from index 2 on belong to the loop's files, which the comparison below relies on. The
  // size doubles as the seed, and the first file has size 0 and so no bytes.
  for (const auto& e : many) contents.emplace_back(e.get(), randomBytes(e->size(), e->size()));
  const std::string image = dir / "tree.iso";
  writeImage(image, builder, contents);

  const std::string out = dir / "out";
  const auto extract =
      test::run("xorriso -osirrox on -indev " + quor::test::quote(image) + " -extract / " + quor::test::quote(out));
  ASSERT_EQ(extract.status, 0) << extract.output;
  EXPECT_EQ(quor::test::readFile(out + "/A.TXT"), "");
  EXPECT_EQ(quor::test::readFile(out + "/B.TXT"), contents[0].second);
  EXPECT_EQ(quor::test::readFile(out + "/DOCS/INNER.DAT"), "0123456789");
  for (std::size_t i = 2; i < contents.size(); ++i) {
    // The version suffix ";1" is cut off because the extracted files do not carry it.
    const std::string name = contents[i].first->name();
    EXPECT_EQ(quor::test::readFile(out + "/DOCS/" + name.substr(0, name.size() - 2)), contents[i].second) << name;
  }
  // isoinfo walks the records sector by sector, so a record crossing a sector would be lost.
  const auto listing = test::run("isoinfo -l -i " + quor::test::quote(image));
  std::size_t found = 0;
  // The condition stores the hit in at and tests it. Moving on by one character is enough to get
  // past that hit.
  for (std::size_t at = 0; (at = listing.output.find("FILE_NUMBER_", at)) != std::string::npos; ++at) {
    ++found;
  }
  EXPECT_EQ(found, many.size()) << listing.output;
}

TEST(IsoBuilder, BuildRefusesWithoutAllocateOrRoomAndReportsMissingFiles) {
  quor::test::TempDir dir;
  auto root = IsoEntry::rootDirectory();
  auto file = IsoEntry::file(u"x.bin", 4096);
  root->addChild(file.get());
  FSBuilder builder(*root);
  const std::string image = dir / "small.iso";
  // Ten sectors end before sector 16, where the first descriptor belongs. The first build below
  // still complains about allocate, which shows that this check comes before the one on size.
  test::makeSparseFile(image, 10 * 2048);
  try {
    builder.build(image);
    FAIL();
  } catch (const client::QuorError& e) {
    EXPECT_STREQ(e.what(), "FSBuilder::allocate() should be called before build");
  }
  builder.allocate();
  try {
    builder.build(image);
    FAIL();
  } catch (const client::QuorError& e) {
    EXPECT_STREQ(e.what(), "File is not large enough");
  }
  // The file is still all zeros, so both refusals came before any write.
  EXPECT_EQ(quor::test::readFile(image), std::string(10 * 2048, '\0'));
  try {
    builder.build(dir / "missing.iso");
    FAIL();
  } catch (const client::QuorError& e) {
    EXPECT_EQ(e.code(), 2);
  }
}

TEST(IsoMarker, OnlyAnIsoWithAWholeMarkerGivesAResult) {
  quor::test::TempDir dir;
  auto write = [&](const std::string& name, const std::string& signature, const std::string& field) {
    const std::string path = dir / name;
    // The zeros behind the field end its text even where a case supplies no terminator of its own.
    test::makeSparseFile(path, 40000);
    FileWriter file(path);
    file.writeAt(32768, signature.data(), signature.size());
    file.writeAt(kIsoMarkerOffset, field.data(), field.size());
    return path;
  };
  // The literal is split because a hex escape takes in all hex digits that follow, and the C and D
  // of CD001 are hex digits.
  const std::string iso(
      "\x01"
      "CD001"
      "\x01",
      7);
  // 18446744073709551615 is the largest 64-bit value and is accepted, while one more overflows and
  // gives no result. The entry with type byte 2 carries a whole marker and is refused for its
  // signature alone.
  const struct {
    std::string signature, field;
    std::optional<IsoMarker> expected;
  } cases[] = {
      {iso, makeIsoMarker(45056, 1048576), IsoMarker{45056, 1048576}},
      {iso, std::string("QuorvaneISO 18446744073709551615 0\0", 35), IsoMarker{18446744073709551615ull, 0}},
      {std::string("\x02"
                   "CD001"
                   "\x01",
                   7),
       makeIsoMarker(1, 2), std::nullopt},
      {iso, std::string("QuorvaneISO 12\0", 15), std::nullopt},
      {iso, "QuorvaneISO x 5", std::nullopt},
      {iso, "QuorvaneISO -4 5", std::nullopt},
      {iso, "QuorvaneISO 18446744073709551616 1", std::nullopt},
      {iso, "OtherISO 1 2", std::nullopt},
      {iso, "", std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = write("case" + std::to_string(i++), c.signature, c.field);
    EXPECT_EQ(readIsoMarker(path), c.expected) << c.field;
  }
  EXPECT_FALSE(readIsoMarker(dir / "missing.iso").has_value());
  const std::string shortFile = dir / "short";
  // Only two bytes lie beyond offset 32768, too few for the seven-byte signature.
  test::makeSparseFile(shortFile, 32770);
  EXPECT_FALSE(isIsoImage(shortFile));
  // A marker cut off by the end of the file still parses as far as it goes.
  const std::string cut = dir / "cut";
  // The file ends exactly where the marker starts, so the text written below becomes its last
  // bytes, with no zero after the 9.
  test::makeSparseFile(cut, kIsoMarkerOffset);
  {
    FileWriter file(cut);
    file.writeAt(32768, iso.data(), iso.size());
    const std::string text = "QuorvaneISO 7 9";
    file.writeAt(kIsoMarkerOffset, text.data(), text.size());
  }
  EXPECT_EQ(readIsoMarker(cut), (IsoMarker{7, 9}));
}

}  // namespace
}  // namespace quor::imaging
