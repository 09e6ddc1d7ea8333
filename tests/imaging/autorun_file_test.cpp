/*
 * Checks reading, composing and writing of Autorun.inf through AutorunFile, with a temporary
 * folder in place of a removable drive. The fixture links the drive folder "E:" to "stick", so
 * tests prepare and inspect files in "stick" while AutorunFile reaches them by drive letter.
 * Entries live in the AutorunFile object: read adds to them and write replaces the file with them,
 * so tests use a new object where they need to start empty.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <csignal>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>

#include "quor/imaging/autorun_file.h"
#include "imaging_test_support.h"

namespace quor::imaging {
namespace {

// Drive letters as folders under a temporary dosdevices directory, as the product mirrors them.
class AutorunTest : public ::testing::Test {
 protected:
  AutorunTest() : drives_(dir_ / "dosdevices") {
    std::filesystem::create_directories(dir_ / "dosdevices");
    std::filesystem::create_directories(dir_ / "stick");
    std::filesystem::create_directory_symlink(dir_ / "stick", dir_ / "dosdevices/E:");
  }
  void putFile(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / ("stick/" + name), std::ios::binary) << text;
  }

  // Must stay declared before drives_, whose initializer uses it; members are built in declaration
  // order.
  quor::test::TempDir dir_;
  DosDevicesFolders drives_;
};

TEST_F(AutorunTest, ReadingFollowsTheSectionAndKeyRules) {
  // The rules in these cases: the section line matches in any case but not with a space before or
  // after it, and keys ahead of it are ignored. A line splits at its first equals sign, so
  // "open=a=b" gives "a=b", and spaces around key and value are kept. The first of two equal keys
  // wins. A later section header doesn't end the reading, which is why "label" under [Other] is
  // found.
  const struct {
    const char* text;
    bool found;
    AutorunFile::Entries entries;
  } cases[] = {
      {"[autorun]\r\nopen=quortravel.exe\r\nicon=quor.ico\r\n",
       true,
       {{u"icon", u"quor.ico"}, {u"open", u"quortravel.exe"}}},
      {"[AutoRun]\nopen=a=b\n", true, {{u"open", u"a=b"}}},
      {"[AUTORUN]\r\nopen=first\r\nopen=second\r\n", true, {{u"open", u"first"}}},
      {"open=x\r\nicon=y\r\n", false, {}},
      {" [AutoRun]\r\nopen=x\r\n", false, {}},
      {"[AutoRun] \r\nopen=x\r\n", false, {}},
      {"junk\r\n[AutoRun]\r\nno equals here\r\n key = value \r\n[Other]\r\nlabel=L\r\n",
       true,
       {{u" key ", u" value "}, {u"label", u"L"}}},
      {"[AutoRun]", true, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    putFile("Autorun.inf", c.text);
    // A new object for each case, as entries from the case before would otherwise remain and win
    // over the file's.
    AutorunFile file(drives_);
    EXPECT_EQ(file.read(u'E'), c.found);
    EXPECT_EQ(file.entries(), c.entries);
  }
}

TEST_F(AutorunTest, ReadAddsToEntriesAlreadySetAndFindsTheFileInAnyCase) {
  putFile("AUTORUN.INF", "[AutoRun]\r\nopen=disc.exe\r\nlabel=Disc\r\n");
  AutorunFile file(drives_);
  file.entries()[u"open"] = u"mine.exe";
  EXPECT_TRUE(file.read(u'e'));
  EXPECT_EQ(file.entries(), (AutorunFile::Entries{{u"label", u"Disc"}, {u"open", u"mine.exe"}}));
}

TEST_F(AutorunTest, WriteUsesCrLfAndKeyOrder) {
  AutorunFile file(drives_);
  file.entries()[u"shellexecute"] = u"quortravel.exe";
  file.entries()[u"action"] = u"Open storage";
  file.entries()[u"Icon"] = u"quortravel.exe,0";
  // Keys sort by character code, so "Icon" comes before "action". The composed text has bare line
  // feeds; the carriage returns appear only in the file.
  EXPECT_EQ(file.compose(), u"[AutoRun]\nIcon=quortravel.exe,0\naction=Open storage\nshellexecute=quortravel.exe\n");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(file.write(u'E', FILE_ATTRIBUTE_HIDDEN));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  // A folder that is not FAT cannot hide the file: written all the same, and said so.
  EXPECT_NE(file.attributeWarning().find("Autorun.inf could not be set"), std::string::npos) << file.attributeWarning();
  EXPECT_EQ(logged, file.attributeWarning() + "\n");
  EXPECT_EQ(quor::test::readFile(dir_ / "stick/Autorun.inf"),
            "[AutoRun]\r\nIcon=quortravel.exe,0\r\naction=Open storage\r\n"
            "shellexecute=quortravel.exe\r\n");

  AutorunFile again(drives_);
  EXPECT_TRUE(again.read(u'E'));
  EXPECT_EQ(again.entries(), file.entries());

  // Writing the shorter text over the longer one also shows that the old contents are cut off, and
  // that the earlier warning is cleared.
  file.entries().clear();
  ASSERT_TRUE(file.write(u'E', 0));
  EXPECT_EQ(file.attributeWarning(), "");
  EXPECT_EQ(quor::test::readFile(dir_ / "stick/Autorun.inf"), "[AutoRun]\r\n");
}

TEST_F(AutorunTest, DrivesWithoutAFolderOrFileGiveFalse) {
  AutorunFile file(drives_);
  file.entries()[u"open"] = u"x.exe";
  EXPECT_FALSE(file.read(u'E'));  // folder, but no file
  EXPECT_FALSE(file.read(u'F'));
  EXPECT_FALSE(file.write(u'F', 0));
  EXPECT_FALSE(file.write(u'1', 0));
  std::filesystem::create_directories(dir_ / "dosdevices/G:");
  std::filesystem::permissions(dir_ / "dosdevices/G:",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  // Root may write to a folder whatever its permission bits say, so the check would fail there.
  if (::geteuid() != 0) {
    EXPECT_FALSE(file.write(u'G', 0));
  }
  EXPECT_FALSE(AutorunFile(DosDevicesFolders(dir_ / "nowhere")).read(u'E'));
}

TEST_F(AutorunTest, AWriteThatRunsOutOfRoomIsAFailure) {
  AutorunFile file(drives_);
  // The whole file would be 218 bytes: 11 for the section line, 5 for "open=", 200 for the value
  // and 2 for the line end.
  file.entries()[u"open"] = std::u16string(200, u'x');
  // A file size limit makes the medium refuse the bytes after the first 64, as a full one does.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64, 64};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(file.write(u'E', 0) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "write reported success";
  // Exactly 64 bytes show that the file was opened and then cut short by the limit, not refused
  // from the start.
  EXPECT_EQ(quor::test::readFile(dir_ / "stick/Autorun.inf").size(), 64u);
}

}  // namespace
}  // namespace quor::imaging
