// Short-name derivation, the long-name checksum, UTF conversion and FAT time fields.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "dos_time.h"
#include "names.h"
#include "base/utf16.h"

namespace quor::fat {
namespace {

// ShortName holds the 11 name bytes with their space padding and no terminator, so the copy goes
// by iterators and the padding stays part of each comparison.
std::string text(const ShortName& s) { return std::string(s.begin(), s.end()); }

TEST(ShortNames, BasisTailsAndCaseFlags) {
  struct Case {
    std::u16string name;
    const char* shortName;
    std::uint8_t flags;
    bool longName;
  };
  // The predicate below calls no name taken, so a ~1 here comes from the name itself. "a long file
  // name.text" loses its spaces, is cut to six characters for the tail and keeps three of its
  // extension: ALONGF~1TEX. In "a+b=c.txt" the + and = become underscores, and the five characters
  // left plus ~1 need one space of padding. "Readme.txt" fits without a tail, but the flags can
  // only lower a whole base or extension, so its mixed case needs a long name.
  const Case cases[] = {
      {u"f1.bin", "F1      BIN", kLowerBase | kLowerExt, false},
      {u"README.TXT", "README  TXT", 0, false},
      {u"readme.TXT", "README  TXT", kLowerBase, false},
      {u"README.txt", "README  TXT", kLowerExt, false},
      {u"Readme.txt", "README  TXT", 0, true},
      {u"noext", "NOEXT      ", kLowerBase, false},
      {u"a long file name.text", "ALONGF~1TEX", 0, true},
      {u".bashrc", "BASHRC~1   ", 0, true},
      {u"foo.bar.txt", "FOOBAR~1TXT", 0, true},
      {u"a+b=c.txt", "A_B_C~1 TXT", 0, true},
      {u"Ünïcødé.txt", "_N_C_D~1TXT", 0, true},
      {u"123456789", "123456~1   ", 0, true},
  };
  for (const auto& c : cases) {
    const auto plan = planName(c.name, [](const ShortName&) { return false; });
    ASSERT_TRUE(plan);
    EXPECT_EQ(text(plan->shortName), std::string(c.shortName).substr(0, 11)) << base::utf16ToUtf8(c.name);
    EXPECT_EQ(plan->caseFlags, c.flags) << base::utf16ToUtf8(c.name);
    EXPECT_EQ(plan->needsLongName, c.longName) << base::utf16ToUtf8(c.name);
  }
}

TEST(ShortNames, CollisionsTakeTheNextTailUpToSixDigits) {
  std::set<std::string> taken;
  auto isTaken = [&](const ShortName& s) { return taken.count(text(s)) != 0; };
  // Each round records the name it was given, so the next one must move on. After ~9 the tail
  // needs three characters and the base gives one up, since both share eight: LONGFI~9, then
  // LONGF~10.
  for (int i = 1; i <= 12; ++i) {
    const auto plan = planName(u"longfilename.txt", isTaken);
    ASSERT_TRUE(plan);
    taken.insert(text(plan->shortName));
  }
  EXPECT_TRUE(taken.count("LONGFI~1TXT"));
  EXPECT_TRUE(taken.count("LONGF~10TXT"));
  EXPECT_TRUE(taken.count("LONGF~12TXT"));
  // A name that fits 8.3 but is taken gets a tail too.
  taken = {"README  TXT"};
  // The predicate captured the set by reference, so it now sees just this one name.
  EXPECT_EQ(text(planName(u"readme.txt", isTaken)->shortName), "README~1TXT");
  // Past ~999999 there is no short name left.
  EXPECT_FALSE(planName(u"longfilename.txt", [](const ShortName&) { return true; }));
}

TEST(ShortNames, ChecksumMatchesTheDefinition) {
  ShortName s;
  const std::string n = "LONGFI~1TXT";
  std::copy(n.begin(), n.end(), s.begin());
  std::uint8_t sum = 0;
  // Rotates the 8-bit sum right by one and adds the next byte, modulo 256. For "LON": 0x4C, then
  // 0x26 + 0x4F = 0x75, then, as 0x75 is odd, 0x80 + 0x3A + 0x4E = 0x108, kept as 0x08.
  for (unsigned char b : n) sum = static_cast<std::uint8_t>(((sum & 1) ? 0x80 : 0) + (sum >> 1) + b);
  EXPECT_EQ(shortNameChecksum(s), sum);
  EXPECT_EQ(shortNameForDisplay(s, 0), u"LONGFI~1.TXT");
  ShortName lower;
  const std::string l = "F1      BIN";
  std::copy(l.begin(), l.end(), lower.begin());
  // The base flag lowers just the first eight bytes, so the extension stays in capitals until its
  // own flag is given too.
  EXPECT_EQ(shortNameForDisplay(lower, kLowerBase), u"f1.BIN");
  EXPECT_EQ(shortNameForDisplay(lower, kLowerBase | kLowerExt), u"f1.bin");
}

TEST(LongNames, ValidityAndUtf) {
  for (const char16_t* bad : {u"", u".", u"..", u"a/b", u"a:b", u"a*", u"q?", u"x\"y", u"t<", u"t>", u"p|", u"b\\s",
                              u"trailing.", u"trailing ", u"ctl\x01"}) {
    EXPECT_FALSE(validLongName(bad)) << base::utf16ToUtf8(bad);
  }
  // The limit counts UTF-16 units: 255 pass and 256 do not.
  EXPECT_FALSE(validLongName(std::u16string(256, u'a')));
  EXPECT_TRUE(validLongName(std::u16string(255, u'a')));
  EXPECT_TRUE(validLongName(u" leading space and [brackets]; + = ,"));
  // These two bytes would decode to 0x2F, a slash, so a lenient decoder could let a path separator
  // into a name.
  EXPECT_FALSE(base::utf8ToUtf16Strict("\xC0\xAF"));      // overlong
  EXPECT_FALSE(base::utf8ToUtf16Strict("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(base::utf8ToUtf16Strict("\xE2\x82"));      // cut short
  const auto wide = base::utf8ToUtf16Strict("a😀é");
  ASSERT_TRUE(wide);
  // One unit for the a, a surrogate pair for the emoji and one for the é.
  EXPECT_EQ(wide->size(), 4u);
  EXPECT_EQ(base::utf16ToUtf8(*wide), "a😀é");
  // The ß has no single-unit capital and stays, while ÿ maps to a character outside Latin-1.
  EXPECT_EQ(upcase(u"straße ÿ é"), u"STRAßE Ÿ É");
}

TEST(DosTimes, LocalTimeWithTwoSecondStepsAndClamps) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;  // December
  t.tm_mday = 14;
  t.tm_hour = 15;
  t.tm_min = 30;
  t.tm_sec = 45;
  // Lets mktime work out from the zone whether summer time applies.
  t.tm_isdst = -1;
  const timespec when{::mktime(&t), 250000000};
  const DosTime d = toDosTime(when);
  EXPECT_EQ(d.date, ((2026 - 1980) << 9) | (12 << 5) | 14);
  // The seconds field counts in twos, so 45 is stored as 22. The odd second moves to the
  // hundredths: 100 + 25 = 125.
  EXPECT_EQ(d.time, (15 << 11) | (30 << 5) | 22);
  EXPECT_EQ(d.hundredths, 125);
  // Without the hundredths the time reads back as 44 seconds, one too early.
  EXPECT_EQ(fromDosTime(d.date, d.time).tv_sec, when.tv_sec - 1);
  const timespec back = fromDosTime(d.date, d.time, d.hundredths);
  EXPECT_EQ(back.tv_sec, when.tv_sec);
  EXPECT_EQ(back.tv_nsec, 250000000);
  EXPECT_EQ(toDosTime(timespec{0, 0}).date, (1 << 5) | 1);  // 1970 clamps to 1980-01-01
  // This moment lies in 2112, but seven bits of year end at 1980 + 127 = 2107, so the last day of
  // that year is stored.
  EXPECT_EQ(toDosTime(timespec{4500000000, 0}).date, (127 << 9) | (12 << 5) | 31);
  // A zero date has month 0 and day 0, which is no calendar day, and reads as the epoch.
  EXPECT_EQ(fromDosTime(0, 0).tv_sec, 0);
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace quor::fat
