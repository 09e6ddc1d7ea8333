// Recorders on the real libburn: pseudo drives on files in a private folder, written and
// cancelled as a disc would be.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "quor/burning/com_error.h"
#include "quor/burning/disc_recorder.h"
#include "quor/platform/utf.h"

namespace quor::burning {
namespace {

namespace fs = std::filesystem;

std::vector<char> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream-buffer iterators copy every byte unchanged, whitespace included; a file that cannot be
  // opened reads as an empty vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives each test its own temporary folder, holding both the source images and the pseudo drives'
// target files, so tests share no disc state.
class RecorderTest : public ::testing::Test {
 protected:
  RecorderTest() {
    // mkdtemp replaces the six X characters in place, so this must be a writable array, not a
    // pointer to a literal.
    char pattern[] = "/tmp/quor-burning-XXXXXX";
    folder_ = mkdtemp(pattern);
  }
  // The fixture outlives the test body, so the masters and recorders declared there are destroyed
  // before their target files are removed.
  ~RecorderTest() override { fs::remove_all(folder_); }

  fs::path makeImage(const std::string& name, std::size_t bytes) {
    const fs::path path = folder_ / name;
    std::ofstream out(path, std::ios::binary);
    // Seeding with the size makes the content repeatable: two images of equal size hold the same
    // bytes.
    std::mt19937 random(static_cast<unsigned>(bytes));
    std::vector<char> block(1 << 20);
    for (std::size_t left = bytes; left > 0;) {
      for (char& c : block) c = static_cast<char>(random());
      // The last block is cut to what is left, so the file has exactly the requested size even
      // when that is not a multiple of 1 MiB.
      const std::size_t n = std::min(left, block.size());
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    return path;
  }

  // A master that sees only the given pseudo drives (settings texts, relative to the folder).
  DiscMaster master(const std::vector<std::string>& drives) {
    BurnConfig config;
    // With scanning off, the id list holds just the pseudo drives, in the order given, which lets
    // tests pick recorders by index.
    config.scanOpticalDrives = false;
    // The folder is joined in front of the whole text, settings included, before parsing. The
    // result is dereferenced unchecked, so each text must be a valid setting.
    for (const std::string& text : drives) config.pseudoDrives.push_back(*parsePseudoDrive((folder_ / text).string()));
    return DiscMaster(config);
  }

  static std::u16string id(const fs::path& target) { return platform::utf8ToUtf16("stdio:" + target.string()); }

  // Runs the call, discards its result and returns a copy of the ComError it throws. Other
  // exception types pass through and end the test.
  template <typename F>
  static burning::ComError failure(F&& call) {
    try {
      call();
    } catch (const burning::ComError& error) {
      return error;
    }
    // ADD_FAILURE records the failure without returning, which a function with a return value
    // needs; the placeholder error then lets the caller's checks run on.
    ADD_FAILURE() << "no ComError";
    return burning::ComError(0, u"");
  }

  fs::path folder_;
};

TEST(PseudoDriveSettingTest, TextsAndTheirDrives) {
  const auto plain = parsePseudoDrive("/tmp/disc.img");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->target, "/tmp/disc.img");
  EXPECT_EQ(plain->profiles, (std::vector<int>{0x09, 0x11, 0x1B}));
  EXPECT_EQ(plain->mediaType, 9);
  // Leaving blank out does not declare a used disc: the recorder test below opens disc.img without
  // it and finds the medium blank.
  EXPECT_FALSE(plain->blank);

  const auto full = parsePseudoDrive("/dev/sdz;profiles=0x1A,0x09;medium=none;sectors=0x100;blank=0");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->profiles, (std::vector<int>{0x1A, 0x09}));
  EXPECT_FALSE(full->mediaType);
  // Numbers may be hexadecimal: 0x100 is 256 sectors.
  EXPECT_EQ(full->sectors, 256);
  EXPECT_EQ(full->blank, false);

  // In order: no text, no target, a key without a value, an unknown key, and two values that are
  // not numbers.
  for (const char* bad : {"", ";medium=9", "/x;medium", "/x;speed=4", "/x;sectors=many", "/x;medium=cd"})
    EXPECT_FALSE(parsePseudoDrive(bad)) << bad;
}

TEST_F(RecorderTest, APseudoDriveIsABlankDvdRUntilItIsWritten) {
  DiscMaster discs = master({"disc.img", "cd.img;profiles=0x09;medium=2;sectors=1000"});
  ASSERT_EQ(discs.recorderIds(), (std::vector<std::u16string>{id(folder_ / "disc.img"), id(folder_ / "cd.img")}));

  auto dvd = discs.openRecorder(discs.recorderIds()[0]);
  EXPECT_FALSE(dvd->vendorId().empty());
  EXPECT_EQ(dvd->volumePathNames(),
            (std::vector<std::u16string>{platform::utf8ToUtf16((folder_ / "disc.img").string())}));
  EXPECT_TRUE(dvd->isRecorderSupported());
  dvd->refreshMedia();
  EXPECT_EQ(dvd->currentPhysicalMediaType(), 9);
  EXPECT_TRUE(dvd->isCurrentMediaSupported());
  EXPECT_EQ(dvd->currentMediaStatus(), kMediaStatusBlank);
  // At 2048 bytes a sector this is 4,707,319,808 bytes, the usual 4.7 GB.
  EXPECT_EQ(dvd->totalSectorsOnMedia(), 2298496);

  auto cd = discs.openRecorder(discs.recorderIds()[1]);
  EXPECT_EQ(cd->supportedProfiles(), std::vector<int>{0x09});
  EXPECT_EQ(cd->currentPhysicalMediaType(), 2);
  EXPECT_EQ(cd->totalSectorsOnMedia(), 1000);

  // The image is written as it is, with progress, and the disc is no longer blank.
  const fs::path image = makeImage("image.iso", 6 << 20);
  std::vector<std::pair<int, ProgressRecord>> reports;
  dvd->write(platform::utf8ToUtf16(image.string()),
             [&](int action, const ProgressRecord& r) { reports.emplace_back(action, r); });
  EXPECT_EQ(readFile(folder_ / "disc.img"), readFile(image));
  // This has to be an ASSERT, because back() on an empty vector is undefined.
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().first, kActionCompleted);
  // The 6 MiB image is 6,291,456 bytes, or 3072 sectors of 2048 bytes.
  EXPECT_EQ(reports.back().second.sectorsWritten, 3072);
  for (const auto& [action, record] : reports) {
    EXPECT_EQ(record.sectorsToWrite, 3072);
    EXPECT_LE(record.sectorsWritten, record.sectorsToWrite);
  }
  EXPECT_EQ(dvd->currentMediaStatus(), kMediaStatusFinal);
  // The first write closed the disc, so a second is refused even with the same image.
  const burning::ComError again = failure([&] { dvd->write(platform::utf8ToUtf16(image.string()), {}); });
  EXPECT_EQ(again.hr(), E_MEDIA_NOT_BLANK);

  // Ejecting lets the drive go; the next look binds it again.
  dvd->ejectMedia();
  EXPECT_EQ(dvd->currentPhysicalMediaType(), 9);
}

TEST_F(RecorderTest, MediaThatCannotTakeTheImage) {
  const fs::path image = makeImage("image.iso", 1 << 20);
  const std::u16string imagePath = platform::utf8ToUtf16(image.string());
  // The order matters, as ids[0] to ids[4] below follow it.
  DiscMaster discs = master({"small.img;sectors=100", "empty-tray.img;medium=none", "pressed.img;medium=4",
                             "used.img;blank=0", "gone/disc.img"});
  const auto& ids = discs.recorderIds();

  auto small = discs.openRecorder(ids[0]);
  // The image needs 512 sectors (1 MiB / 2048) and the medium has 100.
  const burning::ComError tooLarge = failure([&] { small->write(imagePath, {}); });
  EXPECT_EQ(tooLarge.hr(), E_STREAM_TOO_LARGE);
  EXPECT_EQ(tooLarge.message(), u"The provided stream to write is too large for the currently inserted media");
  // The size is checked before the target is touched, so a refused write leaves no file behind.
  EXPECT_FALSE(fs::exists(folder_ / "small.img"));

  auto empty = discs.openRecorder(ids[1]);
  const burning::ComError noMedia = failure([&] { empty->currentPhysicalMediaType(); });
  EXPECT_EQ(noMedia.message(), u"There is no media in the device");
  EXPECT_EQ(noMedia.context(), u"IDiscFormat2Data::get_CurrentPhysicalMediaType");

  auto pressed = discs.openRecorder(ids[2]);
  EXPECT_EQ(pressed->currentPhysicalMediaType(), kMediaDvdRom);
  EXPECT_FALSE(pressed->isCurrentMediaSupported());
  EXPECT_EQ(failure([&] { pressed->write(imagePath, {}); }).hr(), E_MEDIA_NOT_SUPPORTED);

  auto used = discs.openRecorder(ids[3]);
  // The status is a set of bits, so only the blank bit is tested. The target file was never
  // created; blank=0 alone makes the disc count as used.
  EXPECT_EQ(used->currentMediaStatus() & kMediaStatusBlank, 0u);

  // libburn cannot bind a target whose folder does not exist.
  const burning::ComError gone = failure([&] { discs.openRecorder(ids[4]); });
  // The HRESULT form of Win32 error 3, path not found.
  EXPECT_EQ(gone.hr(), static_cast<std::int32_t>(0x80070003));
  EXPECT_EQ(gone.context(), u"IDiscRecorder2::InitializeDiscRecorder");
}

TEST_F(RecorderTest, ACancelledWriteEndsWithTheCancelCodeAndLeavesAUsedDisc) {
  // At 65,536 sectors the image is large enough for the cancel to arrive while data is still being
  // written.
  const fs::path image = makeImage("big.iso", 128 << 20);
  DiscMaster discs = master({"disc.img"});
  auto dvd = discs.openRecorder(discs.recorderIds()[0]);
  int writingReports = 0;
  const burning::ComError cancelled = failure([&] {
    dvd->write(platform::utf8ToUtf16(image.string()), [&](int action, const ProgressRecord&) {
      // The cancel comes from inside the progress callback, while write() is still running.
      // Reports of other actions are not counted, so it is sent once, on the first writing report.
      if (action == kActionWriting && ++writingReports == 1) dvd->cancelWrite();
      EXPECT_NE(action, kActionCompleted);
    });
  });
  EXPECT_EQ(cancelled.hr(), E_REQUEST_CANCELLED);
  EXPECT_EQ(cancelled.message(), u"The request was cancelled");
  // file_size throws for a missing file, so this also requires that the write had begun.
  EXPECT_LT(fs::file_size(folder_ / "disc.img"), fs::file_size(image));
  EXPECT_EQ(dvd->currentMediaStatus(), kMediaStatusFinal);
}

TEST(DiscMasterTest, AMissingLibraryIsReportedAsSuch) {
  BurnConfig config;
  config.library = "libquor-no-such-burn.so.4";
  try {
    DiscMaster master(config);
    // FAIL returns from the test rather than throwing, so the handler below cannot swallow it.
    FAIL() << "loaded";
  } catch (const burning::ComError& error) {
    EXPECT_EQ(error.hr(), E_CLASS_NOT_REGISTERED);
    EXPECT_EQ(error.context(), u"creating IDiscMaster2");
  }
}

}  // namespace
}  // namespace quor::burning
