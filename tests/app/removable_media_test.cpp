// Removable media: emptying a whole device before a storage takes it, reading a traveler
// medium's open line, and noticing that the medium a program runs from went away.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/device_cleaning.h"
#include "app/program_medium.h"
#include "app/traveler_autorun.h"

namespace quor::app {
namespace {

namespace fs = std::filesystem;

struct TemporaryFolder {
  TemporaryFolder() {
    char pattern[] = "/tmp/quor-media-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// A tmpfs mounted on a folder for the test's span; nothing happens without root.
struct Tmpfs {
  explicit Tmpfs(const fs::path& at) : folder(at) {
    fs::create_directories(folder);
    mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~Tmpfs() { unmount(); }
  void unmount() {
    if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
    mounted = false;
  }
  fs::path folder;
  bool mounted = false;
};

void fillDevice(const fs::path& root) {
  fs::create_directories(root / "Photos" / "2026" / "empty");
  std::ofstream(root / "Photos" / "2026" / "a.jpg") << "a";
  std::ofstream(root / "notes.txt") << "b";
  fs::create_symlink("/etc", root / "link-outside");
}

TEST(DeviceCleaningTest, EmptiesEverythingButTheRootAndLeavesWhatLinksPointTo) {
  TemporaryFolder device;
  fillDevice(device.path);
  std::atomic<bool> abort{false};
  std::atomic<std::uint64_t> removed{0};
  const CleaningResult result = emptyFolder(device.path.string() + "/", abort, removed);
  EXPECT_TRUE(result.succeeded()) << result.failure;
  EXPECT_TRUE(fs::is_empty(device.path));
  EXPECT_EQ(removed.load(), 6u);
  EXPECT_TRUE(fs::exists("/etc/passwd"));
}

TEST(DeviceCleaningTest, AFailureIsReportedNotSwallowedAndAnAbortStops) {
  TemporaryFolder device;
  fillDevice(device.path);
  Tmpfs busy(device.path / "Photos" / "mounted");
  if (!busy.mounted) GTEST_SKIP() << "cannot mount a tmpfs (needs root)";
  std::atomic<bool> abort{false};
  std::atomic<std::uint64_t> removed{0};
  CleaningResult result = emptyFolder(device.path.string(), abort, removed);
  EXPECT_FALSE(result.succeeded());
  EXPECT_FALSE(result.aborted);
  // The mount point cannot go (busy); its folder's removal then fails too, but the first is named.
  EXPECT_EQ(result.failure.rfind((device.path / "Photos" / "mounted").string() + ": ", 0), 0u) << result.failure;
  busy.unmount();

  abort = true;
  result = emptyFolder(device.path.string(), abort, removed);
  EXPECT_TRUE(result.aborted);
  EXPECT_FALSE(result.succeeded());
  EXPECT_FALSE(fs::is_empty(device.path));
}

TEST(TravelerAutorunTest, OneReadingOfTheOpenLine) {
  const struct {
    imaging::AutorunFile::Entries entries;
    const char16_t* storage;  // null: not a traveler medium
  } cases[] = {
      {{{u"label", u"Quorvane Box"}, {u"open", u"quortravel.exe quorvane.vol -travelmode"}}, u"quorvane.vol"},
      {{{u"LABEL", u"QUORVANE BOX"},
        {u"Open", u"\"Quor vane\\quortravel.exe\" \"My Box\\b.vol\" -hidegui -travelmode"}},
       u"My Box\\b.vol"},
      // After -travelmode a name is that option's value, not a storage: both readers said so
      // differently before.
      {{{u"label", u"Quorvane Box"}, {u"open", u"quortravel.exe -travelmode quorvane.vol"}}, nullptr},
      {{{u"label", u"Other"}, {u"open", u"quortravel.exe quorvane.vol -travelmode"}}, nullptr},
      {{{u"label", u"Quorvane Box"}, {u"open", u"quortravel.exe quorvane.vol"}}, nullptr},
      {{{u"label", u"Quorvane Box"}}, nullptr},
  };
  for (const auto& c : cases) {
    const std::optional<CommandLine> line = travelerCommandLine(c.entries);
    ASSERT_EQ(line.has_value(), c.storage != nullptr) << (c.storage ? "" : "refused case");
    if (line) {
      EXPECT_EQ(line->positional().front(), c.storage);
    }
  }
}

TEST(ProgramMediumTest, GoneOnceItsFileSystemIsUnmounted) {
  TemporaryFolder place;
  Tmpfs stick(place.path / "STICK");
  if (!stick.mounted) GTEST_SKIP() << "cannot mount a tmpfs (needs root)";
  fs::create_directories(stick.folder / "Quorvane");
  const ProgramMedium onStick((stick.folder / "Quorvane").string());
  const ProgramMedium onMountPoint(stick.folder.string());
  const ProgramMedium here(place.path.string());
  EXPECT_TRUE(onStick.present());
  EXPECT_TRUE(onMountPoint.present());
  stick.unmount();
  EXPECT_FALSE(onStick.present());       // the folder went with the medium
  EXPECT_FALSE(onMountPoint.present());  // the mount point stays, on another file system
  EXPECT_TRUE(here.present());
}

}  // namespace
}  // namespace quor::app
