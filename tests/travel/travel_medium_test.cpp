// The travel medium: which folder holds the program, and which Autorun.inf makes it a travel
// medium with which command line.
#include "travel/travel_medium.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../platform/temp_root.h"
#include "app/creation_task.h"
#include "quor/platform/utf.h"

namespace quor::travel {
namespace {

TEST(TravelMediumTest, TheMostSpecificFolderAboveTheProgramIsTheMedium) {
  const std::vector<std::string> candidates = {"/", "/media/user/STICK", "/media/user/STICK2/", "/run/q/drives/E"};
  const std::pair<const char*, const char*> cases[] = {
      {"/media/user/STICK/quortravel.exe", "/media/user/STICK"},
      {"/media/user/STICK/tools/quortravel.exe", "/media/user/STICK"},
      {"/media/user/STICK2/quortravel.exe", "/media/user/STICK2"},
      // A name that merely begins like a mount point is not below it.
      {"/media/user/STICK3/quortravel.exe", "/"},
      {"/run/q/drives/E/quortravel.exe", "/run/q/drives/E"},
      {"/home/user/quortravel", "/"},
  };
  for (const auto& [program, root] : cases) {
    EXPECT_EQ(mediumRoot(program, candidates).value_or("none"), root) << program;
  }
  EXPECT_FALSE(mediumRoot("/media/x/quortravel", {"/media/user/STICK", "relative"}));
}

TEST(TravelMediumTest, MountPointsComeFromTheFifthFieldWithEscapesUndone) {
  const std::string mountinfo =
      "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
      "90 22 8:17 / /media/user/MY\\040STICK rw,nosuid,nodev - vfat /dev/sdb1 rw,showexec\n"
      "91 22 0:55 / /tmp/back\\134slash rw - tmpfs tmpfs rw\n";
  EXPECT_EQ(mountPoints(mountinfo), (std::vector<std::string>{"/", "/media/user/MY STICK", "/tmp/back\\slash"}));
}

TEST(TravelMediumTest, TheLabelIgnoresTheCaseOfAsciiLettersOnly) {
  EXPECT_TRUE(isTravelLabel(u"Quorvane Box"));
  EXPECT_TRUE(isTravelLabel(u"QUORVANE box"));
  EXPECT_FALSE(isTravelLabel(u"Quorvane Box "));
  EXPECT_FALSE(isTravelLabel(u"Quorvane Bo"));
  // U+212A KELVIN SIGN folds to k elsewhere; here only A-Z fold.
  EXPECT_FALSE(isTravelLabel(u"Quorvane Bo\u212A"));
}

TEST(TravelMediumTest, TheOpenLineGivesTheCommandLineOnlyWithTravelModeAndAStorage) {
  struct Case {
    const char16_t* label;
    const char16_t* open;
    bool travel;
    std::vector<std::u16string> storages;
  };
  const Case cases[] = {
      {u"Quorvane Box", u"quortravel.exe quordisk.vol -hidegui -travelmode ", true, {u"quordisk.vol"}},
      {u"quorvane BOX",
       u"\"my tools\\quortravel.exe\" \"my disk.vol\" b.vol -travelmode",
       true,
       {u"my disk.vol", u"b.vol"}},
      // Backslashes before a quote: 2n give n and toggle quoting, 2n+1 give n and a quote.
      {u"Quorvane Box", u"q.exe \"a\\\\\" \"b\\\"c\" -travelmode", true, {u"a\\", u"b\"c"}},
      {u"Quorvane Box", u"quortravel.exe quordisk.vol -hidegui", false, {}},
      {u"Quorvane Box", u"quortravel.exe -travelmode", false, {}},
      // The storage name bound to an option is that option's value, not a storage.
      {u"Quorvane Box", u"quortravel.exe -travelmode quordisk.vol", false, {}},
      {u"Quorvane Box", u"", false, {}},
      {u"Other Box", u"quortravel.exe quordisk.vol -travelmode", false, {}},
  };
  for (const auto& c : cases) {
    const auto line = travelCommandLine({{u"label", c.label}, {u"open", c.open}});
    ASSERT_EQ(line.has_value(), c.travel) << platform::utf16ToUtf8(c.open);
    if (line) {
      EXPECT_EQ(line->positional(), c.storages);
    }
  }
  EXPECT_TRUE(travelCommandLine({{u"Label", u"Quorvane Box"}, {u"OPEN", u"q.exe a.vol -travelmode"}}));
  EXPECT_FALSE(travelCommandLine({{u"open", u"q.exe a.vol -travelmode"}}));
  EXPECT_FALSE(travelCommandLine({{u"label", u"Quorvane Box"}}));
}

// What the desktop application writes onto traveler media is a travel medium for the program.
TEST(TravelMediumTest, TheAutorunFileThatCreationWritesIsATravelMedium) {
  platform::test::TempRoot root;
  const std::string medium = root.path() + "/stick";
  ASSERT_TRUE(std::filesystem::create_directory(medium));
  {
    std::ofstream out(medium + "/Autorun.inf", std::ios::binary);
    for (char16_t c : app::travelerAutorunText(u"E:\\quordisk.vol")) {
      out << (c == u'\n' ? std::string("\r\n") : std::string(1, static_cast<char>(c)));
    }
  }
  const auto line = readTravelMedium(medium);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->positional(), std::vector<std::u16string>{u"quordisk.vol"});
  EXPECT_TRUE(line->has(u"hidegui"));

  EXPECT_FALSE(readTravelMedium(root.path() + "/none"));
}

}  // namespace
}  // namespace quor::travel
