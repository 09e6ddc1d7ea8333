// The describers and the disc layer's tables of names.
#include <gtest/gtest.h>

#include "quor/burning/com_error.h"
#include "quor/burning/disc_codes.h"
#include "quor/platform/utf.h"
#include "quor/platform/win_error.h"

namespace quor::burning {
namespace {

TEST(DescriberTest, DiscCodesGiveTheirTextsAndUnknownCodesTheUnknownText) {
  appendDiscDescriber();
  appendDiscDescriber();  // a second wizard in the process adds nothing
  const struct {
    std::uint32_t code;
    const char16_t* text;
  } cases[] = {
      {0xC0AA0002, u"The request was cancelled"},
      {0xC0AA0202, u"There is no media in the device"},
      {0xC0AA0404, u"The provided stream to write is too large for the currently inserted media"},
      {0xC0AA0407, u"This device does not support the operations required by this disc format"},
      {0xC0AA0300, u"The write failed because the drive did not receive data quickly enough to continue writing"},
      // In the facility but not in the table, and with no system text.
      {0xC0AA0FFF, u"Unknown error C0AA0FFF"},
      {0x00AA0001, u"Unknown error 00AA0001"},
      // The same low bits in another facility are not the disc layer's.
      {0xC0AB0002, u"Unknown error C0AB0002"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::utf16ToUtf8(burning::describeError(static_cast<std::int32_t>(c.code))),
              platform::utf16ToUtf8(c.text))
        << std::hex << c.code;
}

TEST(DescriberTest, SystemTextsComeFirstForWindowsCodes) {
  const std::string aborted = *platform::windowsErrorText(platform::ERROR_OPERATION_ABORTED);
  EXPECT_EQ(platform::utf16ToUtf8(burning::describeError(static_cast<std::int32_t>(0x800703E3))), aborted);
  EXPECT_EQ(burning::hresultFromWin32(platform::ERROR_OPERATION_ABORTED), static_cast<std::int32_t>(0x800703E3));
  EXPECT_EQ(burning::hresultFromWin32(-1), -1);

  appendDiscDescriber();
  burning::appendDescriber(
      [](std::int32_t hr) { return hr == 0x7ABCDEF ? std::u16string(u"mine") : std::u16string(); });
  EXPECT_EQ(burning::describeError(0x7ABCDEF), u"mine");
  const burning::ComError error(static_cast<std::int32_t>(0xC0AA0002), u"IDiscFormat2Data::Write");
  EXPECT_EQ(error.message(), u"The request was cancelled");
  EXPECT_EQ(error.context(), u"IDiscFormat2Data::Write");
}

TEST(DiscNamesTest, MediaTypesActionsAndProfiles) {
  EXPECT_EQ(mediaTypeName(2), u"CD-R");
  EXPECT_EQ(mediaTypeName(4), u"DVD");
  EXPECT_EQ(mediaTypeName(19), u"BD-RE");
  EXPECT_EQ(mediaTypeName(20), u"Unknown");
  EXPECT_EQ(mediaTypeName(-1), u"Unknown");
  EXPECT_EQ(writeActionName(0), u"Validating media");
  EXPECT_EQ(writeActionName(6), u"Completed");
  EXPECT_EQ(writeActionName(7), u"Unknown action");

  EXPECT_EQ(mediaTypeOfProfile(0x09), 2);
  EXPECT_EQ(mediaTypeOfProfile(0x1B), 6);
  EXPECT_EQ(mediaTypeOfProfile(0xFFFF), 0);
  EXPECT_EQ(writeProfileOfMediaType(9), 0x11);
  EXPECT_EQ(writeProfileOfMediaType(4), 0);  // a pressed DVD is not written
  EXPECT_TRUE(isUsableProfile(0x1B));
  EXPECT_FALSE(isUsableProfile(0x1A));  // DVD+RW alone does not make a recorder usable
}

}  // namespace
}  // namespace quor::burning
