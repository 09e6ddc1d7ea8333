// The travel medium: which folder holds the program, and which Autorun.inf makes it a travel
// medium with which command line.
#include "travel/travel_medium.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../platform/temp_root.h"
#include "app/creation_task.h"
#include "quor/platform/utf.h"

namespace quor::travel {
namespace {

TEST(TravelMediumTest, TheFoldersAboveTheProgramComeMostSpecificFirst) {
  const std::vector<std::string> candidates = {
      "/", "/media/user/STICK", "/media/user/STICK2/", "/run/q/drives/E", "relative", "/media/user/STICK"};
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"/media/user/STICK/quortravel.exe", {"/media/user/STICK", "/"}},
      {"/media/user/STICK/tools/quortravel.exe", {"/media/user/STICK", "/"}},
      {"/media/user/STICK2/quortravel.exe", {"/media/user/STICK2", "/"}},
      // A name that merely begins like a mount point is not below it.
      {"/media/user/STICK3/quortravel.exe", {"/"}},
      {"/run/q/drives/E/quortravel.exe", {"/run/q/drives/E", "/"}},
  };
  for (const auto& [program, folders] : cases) {
    EXPECT_EQ(foldersAbove(program, candidates), folders) << program;
  }
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

constexpr char kTravelAutorun[] = "[AutoRun]\r\nlabel=Quorvane Box\r\nopen=quortravel.exe a.vol -travelmode\r\n";

// Only what this user (or root) alone can change is read: others could choose the storages and
// the command line handed to the user's desktop application.
TEST(TravelMediumTest, AFolderOrFileThatOthersMayChangeIsNotTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  platform::test::TempRoot root;
  struct Case {
    mode_t folderMode;
    uid_t folderOwner;
    mode_t fileMode;
    uid_t fileOwner;
    const char* reason;  // nullptr: trusted
  };
  const Case cases[] = {
      {0755, 0, 0644, 0, nullptr},
      {0700, 0, 0600, 0, nullptr},
      {01777, 0, 0644, 0, "is shared by several users"},
      {0777, 0, 0644, 0, "is writable by every user"},
      {0755, 4242, 0644, 0, "belongs to another user (4242)"},
      {0755, 0, 0666, 0, "Autorun.inf is writable by every user"},
      {0755, 0, 0644, 4242, "Autorun.inf belongs to another user (4242)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string folder = root.path() + "/m" + std::to_string(n++);
    std::filesystem::create_directory(folder);
    writeFile(folder + "/Autorun.inf", kTravelAutorun);
    ASSERT_EQ(::chown((folder + "/Autorun.inf").c_str(), c.fileOwner, 0), 0);
    ASSERT_EQ(::chmod((folder + "/Autorun.inf").c_str(), c.fileMode), 0);
    ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, 0), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    const std::optional<std::string> reason = untrustedBecause(folder);
    if (c.reason == nullptr) {
      EXPECT_FALSE(reason) << folder << ": " << *reason;
    } else {
      ASSERT_TRUE(reason) << folder;
      EXPECT_NE(reason->find(c.reason), std::string::npos) << *reason;
    }
  }
}

// A mount point above the program is its medium only when its Autorun.inf names the program;
// otherwise the folder holding the program is.
TEST(TravelMediumTest, TheMediumIsAMountPointNamingTheProgramElseTheProgramsFolder) {
  platform::test::TempRoot root;
  const std::string stick = root.path() + "/stick";
  std::filesystem::create_directories(stick + "/tools");
  writeFile(stick + "/Autorun.inf",
            "[AutoRun]\r\nlabel=Quorvane Box\r\nopen=TOOLS\\QUORTRAVEL.EXE a.vol -travelmode\r\n");
  const std::vector<std::string> candidates = {"/", stick};

  TravelMedium medium = findTravelMedium(stick + "/tools/quortravel.exe", candidates);
  EXPECT_EQ(medium.root, stick);
  ASSERT_TRUE(medium.commandLine);
  EXPECT_EQ(medium.commandLine->positional(), std::vector<std::u16string>{u"a.vol"});

  // Another program's Autorun.inf: the program's own folder, which holds none, and says so.
  medium = findTravelMedium(stick + "/tools/other.exe", candidates);
  EXPECT_EQ(medium.root, stick + "/tools");
  EXPECT_FALSE(medium.commandLine);
  EXPECT_EQ(platform::utf16ToUtf8(medium.whyNot),
            "No Quorvane storage to open: " + stick +
                "/tools holds no Autorun.inf. Run the program from the folder, stick or disc that holds it together "
                "with its storage and Autorun.inf.");

  writeFile(stick + "/tools/Autorun.inf", kTravelAutorun);
  medium = findTravelMedium(stick + "/tools/other.exe", candidates);
  EXPECT_EQ(medium.root, stick + "/tools");
  EXPECT_TRUE(medium.commandLine);
}

TEST(TravelMediumTest, MountPointsComeFromTheFifthFieldWithEscapesUndone) {
  const std::string mountinfo =
      "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
      "90 22 8:17 / /media/user/MY\\040STICK rw,nosuid,nodev - vfat /dev/sdb1 rw,showexec\n"
      "91 22 0:55 / /tmp/back\\134slash rw - tmpfs tmpfs rw\n";
  EXPECT_EQ(mountPoints(mountinfo), (std::vector<std::string>{"/", "/media/user/MY STICK", "/tmp/back\\slash"}));
}

TEST(TravelMediumTest, TheLabelIgnoresTheCaseOfAsciiLettersOnly) {
  const auto isTravelLabel = [](const char16_t* label) {
    return app::travelerCommandLine({{u"label", label}, {u"open", u"q.exe a.vol -travelmode"}}).has_value();
  };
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
    const auto line = app::travelerCommandLine({{u"label", c.label}, {u"open", c.open}});
    ASSERT_EQ(line.has_value(), c.travel) << platform::utf16ToUtf8(c.open);
    if (line) {
      EXPECT_EQ(line->positional(), c.storages);
    }
  }
  EXPECT_TRUE(app::travelerCommandLine({{u"Label", u"Quorvane Box"}, {u"OPEN", u"q.exe a.vol -travelmode"}}));
  EXPECT_FALSE(app::travelerCommandLine({{u"open", u"q.exe a.vol -travelmode"}}));
  EXPECT_FALSE(app::travelerCommandLine({{u"label", u"Quorvane Box"}}));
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
