// The command-line format: the tokenizer's backslash and quote rules, binding of values to
// options, the serializer's quoting and round trips, and path resolution.
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace quor::app {
namespace {

// Feeds one position variable through repeated nextToken calls, so each call resumes where the
// last one stopped. The loop ends on a missing token, not on an empty one: a quoted empty argument
// is still a token.
std::vector<std::u16string> tokens(std::u16string_view text) {
  std::vector<std::u16string> list;
  std::size_t pos = 0;
  while (auto token = nextToken(text, pos)) list.push_back(*token);
  return list;
}

TEST(CommandLineTest, TokenizerFollowsTheBackslashAndQuoteRules) {
  struct Case {
    std::u16string text;
    std::vector<std::u16string> expected;
  };
  // Backslashes count only in a run that ends at a quote. In the Program Files case the single
  // backslash before P stays, while the two before the closing quote become one and the quote
  // still closes, which leaves x as a token of its own.
  const Case cases[] = {
      {u"", {}},
      {u" \t ", {}},
      {u"a  b\tc", {u"a", u"b", u"c"}},
      {u"\"a b\" c", {u"a b", u"c"}},
      {u"a\"b c\"d", {u"ab cd"}},
      {u"a\\\\b", {u"a\\\\b"}},            // backslashes without a quote stay
      {u"\\\\\"a b\"", {u"\\a b"}},        // 2 backslashes + quote: one, quoting toggles
      {u"\\\"a b", {u"\"a", u"b"}},        // 1 backslash + quote: a literal quote
      {u"\\\\\\\"x", {u"\\\"x"}},          // 3: one backslash and a literal quote
      {u"\\\\\\\\\"a b\"", {u"\\\\a b"}},  // 4: two, toggles
      {u"\"C:\\Program Files\\\\\" x", {u"C:\\Program Files\\", u"x"}},
      {u"\"unterminated value", {u"unterminated value"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tokens(c.text), c.expected) << std::string(c.text.begin(), c.text.end());
  }
}

TEST(CommandLineTest, ValuesBindToTheMostRecentOption) {
  const CommandLine line = CommandLine::parse(u"a.vol -readonly b.vol -wizard 3 image.iso -hidegui -x y");
  EXPECT_EQ(line.positional(), std::vector<std::u16string>{u"a.vol"});
  EXPECT_EQ(line.values(u"readonly"), std::vector<std::u16string>{u"b.vol"});
  EXPECT_EQ(line.values(u"wizard"), (std::vector<std::u16string>{u"3", u"image.iso"}));
  // number() goes by the first value, so the second one, image.iso, does not spoil the 3. It has
  // no result when that value is not a number (b.vol) or when the option has no values.
  EXPECT_EQ(line.number(u"wizard"), 3);
  EXPECT_TRUE(line.has(u"hidegui"));
  EXPECT_TRUE(line.values(u"hidegui").empty());
  EXPECT_EQ(line.values(u"x"), std::vector<std::u16string>{u"y"});  // unknown options are kept
  EXPECT_FALSE(line.number(u"readonly").has_value());
  EXPECT_FALSE(line.number(u"hidegui").has_value());
  EXPECT_FALSE(line.empty());
  EXPECT_TRUE(CommandLine::parse(u"  ").empty());
  EXPECT_FALSE(CommandLine::parse(u"-hidegui").empty());
}

TEST(CommandLineTest, SerializedLinesQuoteWhatNeedsItAndParseBackToTheSameMap) {
  CommandLine line;
  line.add(u"wizard", {u"3", u"/media/My Disc/image.iso"});
  line.add(u"restart");
  line.addPositional(u"C:\\My Files\\");
  line.addPositional(u"say \"hi\"\\");
  line.add(u"devicearrival", {u"E", u"1"});
  EXPECT_EQ(line.serialize(),
            u"\"C:\\My Files\\\\\" \"say \\\"hi\\\"\\\\\" -devicearrival E 1 -restart -wizard 3 "
            u"\"/media/My Disc/image.iso\" ");
  EXPECT_EQ(CommandLine::parse(line.serialize()).options(), line.options());

  struct Case {
    std::u16string value;
    std::u16string quoted;
  };
  // In the case with two pairs of backslashes, the inner pair stays and the last pair becomes
  // four, since it meets the closing quote. The empty value needs its quotes, or it would vanish
  // from the line.
  const Case cases[] = {
      {u"plain", u"plain"},
      {u"a\\b", u"a\\b"},
      {u"a b", u"\"a b\""},
      {u"tab\there", u"\"tab\there\""},
      {u"end\\\\ x\\\\", u"\"end\\\\ x\\\\\\\\\""},
      {u"q\"", u"\"q\\\"\""},
      {u"bs\\\"q", u"\"bs\\\\\\\"q\""},
      {u"", u"\"\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoteArgument(c.value), c.quoted);
    std::size_t pos = 0;
    EXPECT_EQ(nextToken(quoteArgument(c.value), pos), c.value);
  }
}

TEST(CommandLineTest, RelativePathsResolveAgainstTheBaseFolder) {
  struct Case {
    std::u16string path;
    std::u16string base;
    std::u16string expected;
  };
  // A drive letter or a leading slash makes a path absolute and the base is ignored. Otherwise a
  // missing separator is added in the base's own style: a backslash after X:, a slash after
  // /home/u/bin.
  const Case cases[] = {
      {u"E:\\box.vol", u"/usr/bin/", u"E:\\box.vol"},        {u"/home/u/box.vol", u"/usr/bin/", u"/home/u/box.vol"},
      {u"box.vol", u"/home/u/bin/", u"/home/u/bin/box.vol"}, {u"box.vol", u"/home/u/bin", u"/home/u/bin/box.vol"},
      {u"Box\\box.vol", u"X:", u"X:\\Box\\box.vol"},         {u"box.vol", u"C:\\Programs\\", u"C:\\Programs\\box.vol"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolveAgainst(c.path, c.base), c.expected);
  // The separator stays on the folder, and a bare name gives an empty folder.
  EXPECT_EQ(folderOf(u"/usr/lib/quorvane/quorgui"), u"/usr/lib/quorvane/");
  EXPECT_EQ(folderOf(u"C:\\Program Files\\quorgui.exe"), u"C:\\Program Files\\");
  EXPECT_EQ(folderOf(u"quorgui"), u"");
}

}  // namespace
}  // namespace quor::app
