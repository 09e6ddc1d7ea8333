/*
 * Exercises registry access in three layers, under a temporary root that is set up again for each
 * test: RegistryKey opened by a prefixed path, RecentList kept in one multi-string value, and
 * SettingsStore above them. Values are often written through one object and read back through
 * another or through the platform functions, so the checks reach what is stored and not just what
 * an object remembers. Failures are told apart by the code of the QuorError raised. In the
 * RegistryKey constructor the second argument opens read-only and the third creates a missing key;
 * a SettingsStore needs its machine key to exist before it is built.
 */
#include "quor/client/registry_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../platform/temp_root.h"
#include "quor/client/quor_error.h"
#include "quor/client/settings_store.h"
#include "quor/platform/registry.h"
#include "quor/platform/win_error.h"

namespace quor::client {
namespace {

using Items = std::vector<std::u16string>;

// GoogleTest builds a new fixture for each test, so root_ is renewed with it. The tests that
// expect a key to be missing depend on starting without the keys of earlier tests.
class RegistryKeyTest : public ::testing::Test {
 protected:
  // A value written straight through the platform, for types and shapes RegistryKey never writes.
  static void rawValue(const std::u16string& subkey, const std::u16string& name, std::uint32_t type, const void* data,
                       std::uint32_t size) {
    platform::RegistryHandle key;
    // A failed ASSERT returns from this helper only. The test is marked as failed, but its body
    // goes on after the call.
    ASSERT_EQ(platform::registryCreateKey(platform::RegistryRoot::CurrentUser, subkey, key), 0);
    ASSERT_EQ(platform::registrySetValue(key, name, type, data, size), 0);
  }

  // Turns an expected exception into a number that can be compared in one line. 0 means that
  // nothing was raised; an exception of another type passes through and fails the test.
  static std::int32_t codeOf(const std::function<void()>& action) {
    try {
      action();
    } catch (const QuorError& error) {
      return error.code();
    }
    return 0;
  }

  platform::test::TempRoot root_;
};

TEST_F(RegistryKeyTest, PrefixesAreMatchedCaseSensitivelyAndSelectTheirRoot) {
  // Besides lower case and the long root name, the list has a bare root without its backslash and
  // one followed by a slash, so the backslash counts as part of the prefix.
  const std::u16string bad[] = {u"hkcu\\Software", u"HKEY_CURRENT_USER\\Software", u"HKCU", u"Software\\Quorvane",
                                u"HKU/Software"};
  for (const auto& path : bad) {
    try {
      RegistryKey key(path, false, true);
      ADD_FAILURE() << "opened a path without a valid prefix";
    } catch (const QuorError& error) {
      EXPECT_EQ(error.code(), -1);
      EXPECT_STREQ(error.what(), "Bad prefix of registry key");
    }
  }
  // Each prefix opens its own root: a value written through one is not seen through another.
  const std::u16string prefixes[] = {u"HKCR\\", u"HKLM\\", u"HKCU\\", u"HKU\\", u"HKCC\\"};
  // All five values are written before the first is read. If two prefixes shared a root, the later
  // write would replace the earlier one: HKCU would then read 3, the number of HKU, instead of 2.
  for (std::uint32_t i = 0; i < 5; ++i) {
    RegistryKey key(prefixes[i] + u"Software\\Q", false, true);
    key.writeDword(u"Root", i);
  }
  for (std::uint32_t i = 0; i < 5; ++i) {
    RegistryKey key(prefixes[i] + u"Software\\Q", true, false);
    EXPECT_EQ(key.readDword(u"Root"), i);
  }
  // Goes around RegistryKey to show that HKU really leads to the Users root and that the prefix is
  // not stored as part of the subkey.
  platform::RegistryHandle users;
  ASSERT_EQ(platform::registryOpenKey(platform::RegistryRoot::Users, u"Software\\Q", false, users), 0);
}

TEST_F(RegistryKeyTest, MissingKeysAndValuesGiveTheirCodes) {
  EXPECT_EQ(codeOf([] { RegistryKey(u"HKCU\\Missing\\Key", true, false); }), platform::ERROR_FILE_NOT_FOUND);
  // Opening for writing does not create the key by itself; that takes the third argument.
  EXPECT_EQ(codeOf([] { RegistryKey(u"HKCU\\Missing\\Key", false, false); }), platform::ERROR_FILE_NOT_FOUND);
  // The key stays open for writing while a second, read-only handle to it is used below, so both
  // views of the same key are tested together.
  RegistryKey created(u"HKCU\\Missing\\Key", false, true);
  EXPECT_TRUE(created.isOpen());
  RegistryKey reopened(u"HKCU\\Missing\\Key", true, false);

  EXPECT_FALSE(reopened.valueExists(u"None"));
  EXPECT_EQ(codeOf([&] { created.deleteValue(u"None"); }), platform::ERROR_FILE_NOT_FOUND);
  // The string reads test the type before the status: a missing value is a type mismatch.
  EXPECT_EQ(codeOf([&] { reopened.readString(u"None"); }), platform::ERROR_DATATYPE_MISMATCH);
  EXPECT_EQ(codeOf([&] { reopened.readMultiString(u"None"); }), platform::ERROR_DATATYPE_MISMATCH);
  EXPECT_EQ(codeOf([&] { reopened.readDword(u"None"); }), platform::ERROR_FILE_NOT_FOUND);
  // A key opened read-only cannot be written.
  EXPECT_EQ(codeOf([&] { reopened.writeDword(u"X", 1); }), platform::ERROR_ACCESS_DENIED);
}

TEST_F(RegistryKeyTest, TypesAreCheckedOnRead) {
  RegistryKey key(u"HKCU\\Types", false, true);
  key.writeString(u"Text", u"value");
  key.writeDword(u"Number", 42);
  key.writeMultiString(u"List", {u"a"});
  const unsigned char bigEndian[4] = {0, 0, 0, 1};
  // These values need the raw helper because their types differ from those the write methods above
  // store. The subkey is given without a prefix here, since the helper names the root itself.
  rawValue(u"Types", u"BigEndian", platform::REG_DWORD_BIG_ENDIAN, bigEndian, 4);
  const unsigned char binary[6] = {1, 2, 3, 4, 5, 6};
  rawValue(u"Types", u"Binary", platform::REG_BINARY, binary, 6);
  const char16_t expand[] = u"%HOME%/x";
  rawValue(u"Types", u"Expand", platform::REG_EXPAND_SZ, expand, sizeof expand);

  EXPECT_EQ(codeOf([&] { key.readDword(u"Text"); }), platform::ERROR_DATATYPE_MISMATCH);
  EXPECT_EQ(codeOf([&] { key.readString(u"Number"); }), platform::ERROR_DATATYPE_MISMATCH);
  EXPECT_EQ(codeOf([&] { key.readString(u"List"); }), platform::ERROR_DATATYPE_MISMATCH);
  EXPECT_EQ(codeOf([&] { key.readMultiString(u"Text"); }), platform::ERROR_DATATYPE_MISMATCH);
  // The four bytes as stored, whatever the declared byte order or length.
  EXPECT_EQ(key.readDword(u"BigEndian"), 0x01000000u);
  // Only the first four of the six bytes count, lowest byte first: 01 02 03 04 gives 0x04030201.
  // In the same way 00 00 00 01 above gives 0x01000000.
  EXPECT_EQ(key.readDword(u"Binary"), 0x04030201u);
  // The variable comes back unexpanded, and the terminator that sizeof counted in the stored data
  // is not part of the result.
  EXPECT_EQ(key.readString(u"Expand"), u"%HOME%/x");
  EXPECT_EQ(key.readString(u"Text"), u"value");
}

TEST_F(RegistryKeyTest, StringsLongerThanTheFirstBufferAndOddSizesAreReadWhole) {
  RegistryKey key(u"HKCU\\Long", false, true);
  const std::u16string longText(1000, u'x');
  key.writeString(u"Long", longText);
  EXPECT_EQ(key.readString(u"Long"), longText);

  // Written without terminator and with an odd byte count (299 characters and a half): read
  // whole, the last byte as a character of its own, without querying for ever.
  const std::u16string big(300, u'y');
  // 300 characters take 600 bytes, so 599 cut off the high byte of the last one. That byte is zero
  // for 'y', which is why the half character still reads as a whole 'y' and the result equals big.
  rawValue(u"Long", u"Odd", platform::REG_SZ, big.data(), 599);
  EXPECT_EQ(key.readString(u"Odd"), big);
}

TEST_F(RegistryKeyTest, MultiStringsAreStoredAsWindowsStoresThem) {
  RegistryKey key(u"HKCU\\Multi", false, true);
  key.writeMultiString(u"Two", {u"a", u"b"});
  key.writeMultiString(u"None", {});
  std::uint32_t type = 0;
  char16_t raw[8] = {};
  // The size goes in as the room in the buffer, 16 bytes, and comes back as the size of the value.
  // It must be set again before the next query, or the room would be given as the 10 bytes of the
  // first value.
  std::uint32_t size = sizeof raw;
  ASSERT_EQ(platform::registryQueryValue(key.handle(), u"Two", &type, raw, &size), 0);
  EXPECT_EQ(type, platform::REG_MULTI_SZ);
  // The length is passed explicitly because the text has zeros inside: a, 0, b, 0 and the closing
  // 0 make 5 characters. An empty list is just the closing 0, hence the 2 bytes below.
  EXPECT_EQ(std::u16string(raw, size / 2), std::u16string(u"a\0b\0\0", 5));
  size = sizeof raw;
  ASSERT_EQ(platform::registryQueryValue(key.handle(), u"None", &type, raw, &size), 0);
  EXPECT_EQ(size, 2u);

  EXPECT_EQ(key.readMultiString(u"Two"), (Items{u"a", u"b"}));
  EXPECT_EQ(key.readMultiString(u"None"), Items{});
  // The list ends at the first empty item.
  const char16_t gap[] = u"one\0\0two\0";
  rawValue(u"Multi", u"Gap", platform::REG_MULTI_SZ, gap, sizeof gap);
  EXPECT_EQ(key.readMultiString(u"Gap"), Items{u"one"});
  const std::u16string many(400, u'z');
  key.writeMultiString(u"Long", {many, u"end"});
  // The long item alone takes 800 bytes, and the short one after it shows that the rest of the
  // list is not lost when a value is large.
  EXPECT_EQ(key.readMultiString(u"Long"), (Items{many, u"end"}));
}

TEST_F(RegistryKeyTest, RecentListKeepsTheNewestFirstAndAtMostItsMaximum) {
  RecentList list(20, u"HKCU\\Software\\R", u"RecentItems");
  EXPECT_TRUE(list.items().empty());
  for (int i = 1; i <= 20; ++i) {
    // Adds itemA to itemT, one at a time, so the stored order is T down to A.
    list.add(u"item" + std::u16string(1, char16_t(u'A' + i - 1)));
  }
  ASSERT_EQ(list.items().size(), 20u);
  EXPECT_EQ(list.items().front(), u"itemT");

  list.add(u"itemE");  // already present: moved, not duplicated
  EXPECT_EQ(list.items().size(), 20u);
  EXPECT_EQ(list.items()[0], u"itemE");
  EXPECT_EQ(list.items()[1], u"itemT");

  list.add(u"new");  // a 21st item drops the oldest
  EXPECT_EQ(list.items().size(), 20u);
  EXPECT_EQ(list.items()[0], u"new");
  // itemA was the oldest and is gone. Moving itemE earlier changed only its own place, so itemB is
  // now last.
  EXPECT_EQ(list.items().back(), u"itemB");

  list.add(u"ITEMT");  // matching is case-sensitive
  EXPECT_EQ(list.items()[0], u"ITEMT");
  EXPECT_EQ(list.items().back(), u"itemC");

  // Every operation starts from the stored value: a second list sees the first one's changes.
  RecentList other(20, u"HKCU\\Software\\R", u"RecentItems");
  // The list is ITEMT, new, itemE, itemT and so on. Removing "new" leaves 19 items, index 0 is in
  // front already, and index 99 is ignored by both calls without an error.
  other.remove(u"new");
  other.moveToFront(0);
  other.moveToFront(99);
  other.removeAt(99);
  // Index 2 counts in the stored list, where "new" is already gone: ITEMT, itemE, itemT. With the
  // older copy in list it would have picked itemE.
  list.moveToFront(2);
  EXPECT_EQ(list.items()[0], u"itemT");
  EXPECT_EQ(list.items()[1], u"ITEMT");
  EXPECT_EQ(list.items().size(), 19u);
  list.removeAt(0);
  // The removal went through list, so other has to load the stored items again to see it.
  EXPECT_EQ(other.load().front(), u"ITEMT");

  // A smaller maximum cuts what it loads.
  RecentList small(3, u"HKCU\\Software\\R", u"RecentItems");
  EXPECT_EQ(small.items().size(), 3u);
}

// Adds the machine key that a SettingsStore cannot be built without. The temporary RegistryKey is
// closed again at the end of the statement.
class SettingsStoreTest : public RegistryKeyTest {
 protected:
  void SetUp() override { RegistryKey(kMachineSettingsKey, false, true).writeString(u"InstallPath", u"/opt/quorvane"); }
};

// Uses the plain fixture on purpose of the check: SettingsStoreTest would have created the machine
// key, and the constructor would not fail.
TEST_F(RegistryKeyTest, SettingsNeedTheMachineKey) {
  EXPECT_EQ(codeOf([] { SettingsStore settings; }), platform::ERROR_FILE_NOT_FOUND);
}

TEST_F(SettingsStoreTest, OptionsHaveTheirDefaultsAndCountAnyNonzeroValueAsOn) {
  SettingsStore settings;
  EXPECT_TRUE(settings.getOption(kOptionInstallTravelMode));
  EXPECT_TRUE(settings.getOption(kOptionOpenExplorer));
  EXPECT_FALSE(settings.getOption(kOptionUnmountOnExit));
  EXPECT_FALSE(settings.getOption(1172));

  // Opens without creating, so the user key must be there by now. The option read as off above,
  // and the change shows through the same object, so the earlier answer was not kept.
  RegistryKey(kUserSettingsKey, false, false).writeDword(u"UnmountOnExit", 2);
  EXPECT_TRUE(settings.getOption(kOptionUnmountOnExit));
  settings.setOption(kOptionOpenExplorer, false);
  // 1172 is not a known option number: it reads as off, and setting it neither raises an error nor
  // leaves a value under that name.
  settings.setOption(1172, true);
  EXPECT_FALSE(settings.getOption(kOptionOpenExplorer));
  EXPECT_EQ(RegistryKey(kUserSettingsKey, true, false).readDword(u"OpenExplorer"), 0u);
  EXPECT_FALSE(RegistryKey(kUserSettingsKey, true, false).valueExists(u"1172"));

  settings.recentItems().add(u"/media/stick/vault.qzv");
  EXPECT_EQ(RegistryKey(kUserSettingsKey, true, false).readMultiString(u"RecentItems"),
            Items{u"/media/stick/vault.qzv"});

  EXPECT_EQ(settings.installPath(), u"/opt/quorvane");
  // The stored path has no final slash and the argument has one; they still count as the same
  // folder.
  EXPECT_TRUE(settings.runsFromInstallDirectory(u"/opt/quorvane/"));
  EXPECT_FALSE(settings.runsFromInstallDirectory(u"/usr/bin/"));
}

TEST_F(SettingsStoreTest, TheStartupEntryFollowsAllUsersAndSurvivesOtherChanges) {
  const std::u16string perUser = u"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  const std::u16string perMachine = u"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  EXPECT_EQ(SettingsStore::runKeyPath(), perUser);
  RegistryKey machine(kMachineSettingsKey, false, false);
  // A missing AllUsers value and a zero both select the key of the current user.
  machine.writeDword(u"AllUsers", 0);
  EXPECT_EQ(SettingsStore::runKeyPath(), perUser);
  machine.writeDword(u"AllUsers", 1);
  EXPECT_EQ(SettingsStore::runKeyPath(), perMachine);

  // The run key is opened without creating it: writing fails quietly until it exists.
  SettingsStore::setStartWithWindows(perMachine, true);
  RegistryKey(perMachine, false, true);
  // The key is there now but the entry is not, so the failed write above was not kept for later.
  EXPECT_FALSE(SettingsStore::startWithWindows(perMachine));
  SettingsStore::setStartWithWindows(perMachine, true);
  ASSERT_TRUE(SettingsStore::startWithWindows(perMachine));
  const std::u16string command = RegistryKey(perMachine, true, false).readString(kStartupValueName);
  EXPECT_EQ(command.front(), u'"');
  // The last 10 characters are the closing quote, a space and the 8 of -hidegui. With the opening
  // quote checked above, the program path is quoted and may contain spaces.
  EXPECT_EQ(command.substr(command.size() - 10), u"\" -hidegui");

  SettingsStore settings;
  settings.setOption(kOptionUnmountOnExit, true);
  // Switching on an entry that is already on is accepted, and a single switch off is enough
  // afterwards.
  SettingsStore::setStartWithWindows(perMachine, true);
  EXPECT_TRUE(SettingsStore::startWithWindows(perMachine));
  SettingsStore::setStartWithWindows(perMachine, false);
  EXPECT_FALSE(SettingsStore::startWithWindows(perMachine));
}

}  // namespace
}  // namespace quor::client
