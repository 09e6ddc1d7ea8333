/*
 * Checks the error code tables and the QuorError exception built on them: Windows codes to texts,
 * errno values to Windows codes, and the messages each constructor produces. Narrow and wide
 * messages depend on the process locale, so the last test switches it and puts it back.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <string>

#include "quor/client/quor_error.h"
#include "quor/platform/win_error.h"

namespace quor::imaging {
namespace {

TEST(WindowsError, TextsEndInCrLfAndUnknownCodesGetTheFallback) {
  EXPECT_EQ(client::formatWindowsError(5), "Access is denied.\r\n");
  EXPECT_EQ(client::formatWindowsError(2), "The system cannot find the file specified.\r\n");
  EXPECT_EQ(client::formatWindowsError(112), "There is not enough space on the disk.\r\n");
  // The fallback text has no line end, unlike the known ones.
  EXPECT_EQ(client::formatWindowsError(-1), "Windows error -1");
  EXPECT_EQ(client::formatWindowsError(77777), "Windows error 77777");
  for (std::int32_t code : {2, 5, 19, 21, 31, 50, 86, 87, 112, 122, 183, 234, 995, 1629}) {
    auto text = platform::windowsErrorText(code);
    // An assertion, not an expectation, because the lines below dereference the optional.
    ASSERT_TRUE(text.has_value()) << code;
    EXPECT_GT(text->size(), 3u);
    EXPECT_EQ(text->substr(text->size() - 3), ".\r\n") << code;
  }
}

TEST(WindowsError, ErrnoTranslation) {
  // Several errno values may share a code: EACCES and EPERM both give 5. Zero stays zero.
  const struct {
    int err;
    std::int32_t code;
  } cases[] = {
      {0, 0},        {ENOENT, 2},  {EACCES, 5},     {EPERM, 5},  {ENOSPC, 112},    {EROFS, 19},
      {EEXIST, 183}, {EINVAL, 87}, {ENOMEDIUM, 21}, {EIO, 1117}, {ECANCELED, 995}, {EHOSTDOWN, 31},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::windowsErrorFromErrno(c.err), c.code) << c.err;
  }
  errno = ENOSPC;
  EXPECT_EQ(platform::lastErrorFromErrno(), 112);
}

TEST(QuorError, TheThreeFormsSetMessageAndCode) {
  client::QuorError fromCode(5);
  EXPECT_EQ(fromCode.code(), 5);
  EXPECT_STREQ(fromCode.what(), "Access is denied.\r\n");
  EXPECT_EQ(fromCode.wideMessage(), u"Access is denied.\r\n");

  client::QuorError fromText(u"Bad prefix of registry key");
  EXPECT_EQ(fromText.code(), -1);
  EXPECT_STREQ(fromText.what(), "Bad prefix of registry key");
  EXPECT_EQ(fromText.wideMessage(), u"Bad prefix of registry key");

  client::QuorError both(50, u"Wrong driver version");
  EXPECT_EQ(both.code(), 50);
  EXPECT_STREQ(both.what(), "Wrong driver version");

  // The location is added to the wide message only; what() keeps the bare text. A line of -1
  // leaves the location out of both.
  client::QuorError located(u"boom", u"file.cpp", 42);
  EXPECT_EQ(located.wideMessage(), u"boom\t at file.cpp:42\n");
  EXPECT_STREQ(located.what(), "boom");
  client::QuorError noLine(u"boom", u"file.cpp", -1);
  EXPECT_EQ(noLine.wideMessage(), u"boom");

  // The wide message is cut at 1024 units after the location is added, so 2000 characters of text
  // push the location out entirely.
  client::QuorError longLocated(std::u16string(2000, u'x'), u"f", 1);
  EXPECT_EQ(longLocated.wideMessage(), std::u16string(1024, u'x'));

  EXPECT_EQ(client::QuorError::fromErrno(ENOENT).code(), 2);

  try {
    throw client::QuorError(u"thrown");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "thrown");
  }
}

TEST(QuorError, NonAsciiTextFollowsTheCurrentLocale) {
  const std::u16string text = u"D\u00e9p\u00f4t \U0001F511";
  {
    // Relies on the process still being in the "C" locale it starts with. Each character that
    // locale lacks becomes one question mark, including the key symbol, which takes two UTF-16
    // units. The wide message loses them too.
    client::QuorError inC(text);
    EXPECT_STREQ(inC.what(), "D?p?t ?");
    EXPECT_EQ(inC.wideMessage(), u"D?p?t ?");
  }
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  client::QuorError inUtf8(text);
  EXPECT_STREQ(inUtf8.what(), "D\xc3\xa9p\xc3\xb4t \xf0\x9f\x94\x91");
  EXPECT_EQ(inUtf8.wideMessage(), text);
  // The byte 0xFF can't occur in UTF-8 and turns into one U+FFFD, while the text after it
  // survives. The literal is split because "\xffb" would be read as a single hex escape.
  EXPECT_EQ(client::toWide("a\xff"
                           "b"),
            u"a\uFFFDb");
  // The locale belongs to the whole process, so later tests would otherwise inherit UTF-8.
  std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace quor::imaging
