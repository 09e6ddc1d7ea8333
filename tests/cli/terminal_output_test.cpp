// What quorctl prints about storages: sizes for people, the table, the lines scripts read, JSON.
#include <gtest/gtest.h>

#include "cli/json_output.h"
#include "cli/terminal_output.h"

namespace {

using namespace quor::cli;

TEST(TerminalOutput, HumanSizesRoundDownAtEveryUnit) {
  // The one decimal is cut off, not rounded: 1535 / 1024 is 1.499 and shows as 1.4, and 32 MiB
  // less 64 KiB is 31.9375 and shows as 31.9.
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1535, "1.4 KiB"},
      {1536, "1.5 KiB"},
      {(1ULL << 20) - 1, "1023.9 KiB"},  // never shown as the next unit it has not reached
      {(32ULL << 20) - 64 * 1024, "31.9 MiB"},
      {(1ULL << 30) + (1ULL << 29), "1.5 GiB"},
      {~0ULL, "15.9 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanSize(c.bytes), c.text) << c.bytes;
}

StorageReport photos() {
  StorageReport s;
  s.disk = 0;
  s.letter = 'D';
  s.folder = "/run/quorvane/drives/D";
  s.path = "/home/a/holiday.qvz";
  s.name = "Holiday photos";
  // 31.5 MiB exactly, so the table's size has no rounding in it.
  s.size = 33030144;
  return s;
}

// Letter and folder keep their defaults, which mean "no drive": the table prints a dash and JSON
// prints null for them.
StorageReport unmounted() {
  StorageReport s;
  s.disk = 12;
  s.path = "/home/a/\xc3\xa9t\xc3\xa9.vol";  // "été": three characters in five bytes
  s.name = "\xc3\xa9t\xc3\xa9 \"quoted\"\ttab";
  s.size = 2 << 20;
  s.readOnly = true;
  return s;
}

TEST(TerminalOutput, TheTableHasAHeaderAndLinesUpColumnsByCharactersNotBytes) {
  StorageReport wide = unmounted();
  // Five bytes but three characters: 13 spaces must follow, 11 to fill the column as wide as
  // "Holiday photos" and 2 between columns. Padding by bytes would leave the path two places
  // short.
  wide.name = "\xc3\xa9t\xc3\xa9";
  EXPECT_EQ(listTable({photos(), wide}),
            "DISK  DRIVE  ACCESS      SIZE  NAME            PATH\n"
            "0     D:     rw      31.5 MiB  Holiday photos  /home/a/holiday.qvz\n"
            "12    -      ro       2.0 MiB  \xc3\xa9t\xc3\xa9             /home/a/\xc3\xa9t\xc3\xa9.vol\n");
  EXPECT_EQ(listTable({}), "No storage is open.\n");
}

TEST(TerminalOutput, ScriptsGetTabSeparatedBytesAndJsonWithTheFolder) {
  EXPECT_EQ(listTabSeparated({photos(), unmounted()}),
            "0\tD:\trw\t33030144\tHoliday photos\t/home/a/holiday.qvz\n"
            "12\t-\tro\t2097152\t\xc3\xa9t\xc3\xa9 \"quoted\"\ttab\t/home/a/\xc3\xa9t\xc3\xa9.vol\n");
  // The quote and the tab are escaped, while the UTF-8 bytes pass through as they are.
  EXPECT_EQ(
      listJson({photos(), unmounted()}),
      "[{\"disk\":0,\"name\":\"Holiday photos\",\"path\":\"/home/a/holiday.qvz\",\"size\":33030144,"
      "\"readonly\":false,\"drive\":\"D:\",\"folder\":\"/run/quorvane/drives/D\"},"
      "{\"disk\":12,\"name\":\"\xc3\xa9t\xc3\xa9 \\\"quoted\\\"\\ttab\",\"path\":\"/home/a/\xc3\xa9t\xc3\xa9.vol\","
      "\"size\":2097152,\"readonly\":true,\"drive\":null,\"folder\":null}]\n");
  EXPECT_EQ(listJson({}), "[]\n");
  EXPECT_EQ(jsonString(std::string("a\x01\\b\r\n", 6)), "\"a\\u0001\\\\b\\r\\n\"");
}

TEST(TerminalOutput, CreateAndOpenReportTheDiskAndWhatItHas) {
  // The drive, folder and limit lines depend on a mounted drive; without one the disk number
  // stands alone.
  EXPECT_EQ(openedText(photos()),
            "disk 0\ndrive D:\nfolder /run/quorvane/drives/D\nlimit FAT32: files up to 4 GiB - 1 byte each\n");
  EXPECT_EQ(openedText(unmounted()), "disk 12\n");
  const std::string json = openedJson(photos(), true);
  // rfind from position 0 can only match at the start, so this checks the prefix.
  EXPECT_EQ(json.rfind("{\"disk\":0,", 0), 0u) << json;
  EXPECT_NE(json.find(",\"folder\":\"/run/quorvane/drives/D\",\"already_open\":true}\n"), std::string::npos) << json;
}

}  // namespace
