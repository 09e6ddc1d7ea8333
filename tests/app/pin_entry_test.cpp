/*
 * Tests PIN entry on a keypad whose keys carry a digit, an animal and an object, with fakes in
 * place of the window and the driver. Creating a PIN takes two entries on two related layouts,
 * which are matched position by position into a password of letter and number pairs. Opening sends
 * the layout text and the typed digits to the driver, then claims a drive letter. The tests queue
 * failures in the fake driver and read back the disks it made and removed, the pauses, and what
 * the keypad was told to show.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>

#include "quor/client/quor_error.h"
#include "fake_keypad.h"

using namespace quor::app;
using quor::client::QuorError;

namespace {

// Comparing sets ignores order but catches repeats: a sequence of ten with one number twice leaves
// at most nine members and so differs from the full set.
bool isPermutation(const KeypadLayout::Sequence& s) {
  return std::set<std::uint32_t>(s.begin(), s.end()) == std::set<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
}

// With the identity a key's picture number equals its digit, which keeps the expected strings
// below easy to work out by hand.
const KeypadLayout::Sequence kIdentity{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
const KeypadLayout::Sequence kReversed{9, 8, 7, 6, 5, 4, 3, 2, 1, 0};

}  // namespace

TEST(KeypadLayout, RandomLayoutsArePermutationsAndVary) {
  std::set<std::string> texts;
  for (int i = 0; i < 50; ++i) {
    KeypadLayout layout;
    EXPECT_TRUE(isPermutation(layout.animal));
    EXPECT_TRUE(isPermutation(layout.object));
    texts.insert(layout.layoutText());
  }
  // Layouts made in the same second must still differ: they are not clock-seeded.
  EXPECT_GT(texts.size(), 45u);
}

TEST(KeypadLayout, SecondLayoutSharesNoPictureWithTheFirstOnAnyDigit) {
  for (int i = 0; i < 50; ++i) {
    const KeypadLayout first;
    // The second layout shifts the animals one key down and the objects one key up. What digit 7
    // carried in the first is now split: its animal is on key 6 and its object on key 8. Since
    // each row is a permutation, a shift by one can leave no picture in place, and the three ways
    // to repeat a digit always fall on three different keys.
    const KeypadLayout second(&first);
    ASSERT_TRUE(isPermutation(second.animal));
    ASSERT_TRUE(isPermutation(second.object));
    for (std::uint32_t d = 0; d < 10; ++d) {
      EXPECT_NE(first.animal[d], second.animal[d]);
      EXPECT_NE(first.object[d], second.object[d]);
      EXPECT_EQ(second.animal[d], first.animal[(d + 1) % 10]);
      EXPECT_EQ(second.object[d], first.object[(d + 9) % 10]);
    }
  }
}

TEST(KeypadLayout, LayoutTextIsAnimalsThenObjects) {
  EXPECT_EQ(KeypadLayout(kIdentity, kReversed).layoutText(), "01234567899876543210");
  EXPECT_EQ(pinText({3, 0, 9}), "309");
}

TEST(VidavezPassword, ClassLettersAndTheirPrecedence) {
  const KeypadLayout first(kIdentity, kIdentity);
  // Second layout: key 5 carries animal 1 and object 2; key 6 carries object 1.
  const KeypadLayout second({9, 8, 7, 6, 3, 1, 4, 2, 5, 0}, {9, 8, 3, 7, 6, 2, 1, 4, 0, 5});
  struct Case {
    const char* name;
    std::vector<std::uint32_t> a, b;
    KeypadLayout secondLayout;
    std::string expected;
  };
  // Each position is tried by digit (a), then animal (b), then object (c); the number after the
  // letter is the digit or picture matched. One position without a match empties the whole result:
  // in "nothing in common" 1 and 5 share animal 1, but 2 and 3 share nothing, so no "b1" is left
  // over.
  const Case cases[] = {
      {"same digit", {4, 4, 0}, {4, 4, 0}, second, "a4a4a0"},
      {"same animal", {1}, {5}, second, "b1"},
      {"same object", {1}, {6}, second, "c1"},
      {"digit wins over animal and object", {7}, {7}, first, "a7"},
      {"animal wins over object",
       {2},
       {5},
       KeypadLayout({9, 8, 7, 6, 3, 2, 4, 1, 5, 0}, {9, 8, 3, 7, 6, 2, 1, 4, 0, 5}),
       "b2"},
      {"nothing in common", {1, 2}, {5, 3}, second, ""},
      {"different length", {1, 2}, {1}, second, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vidavezPassword(c.a, first, c.b, c.secondLayout), c.expected) << c.name;
}

TEST(CreatePinValidator, DoubleEntryByDigitAnimalAndObject) {
  FakeKeypad keypad;
  CreatePinValidator validator;
  validator.startEntry(keypad);
  EXPECT_EQ(keypad.prompt, kEnterPinText);
  // A copy is needed, because validate replaces keypad.current when it moves on to the second
  // entry.
  const KeypadLayout first = keypad.current;

  std::string message;
  keypad.entered = {2, 7, 7, 0};
  // False here does not mean an error: the empty message and the new prompt show that the first
  // entry was taken and the second is awaited.
  EXPECT_FALSE(validator.validate(keypad, message));
  EXPECT_TRUE(message.empty());
  EXPECT_EQ(keypad.prompt, kReEnterPinText);
  EXPECT_EQ(keypad.resets.back(), true);
  EXPECT_TRUE(keypad.entered.empty());
  const KeypadLayout second = keypad.current;
  EXPECT_EQ(second, KeypadLayout(&first));

  // Position 0 by digit, 1 by animal, 2 by object, 3 by digit.
  keypad.entered = {2, second.digitOfAnimal(first.animal[7]), second.digitOfObject(first.object[7]), 0};
  EXPECT_TRUE(validator.validate(keypad, message));
  // For b and c the number is the picture's, not the digit's. The second entry comes to 2, 6, 8,
  // 0, since the pictures of digit 7 moved to keys 6 and 8.
  const std::string expected =
      std::string("a2") + "b" + char('0' + first.animal[7]) + "c" + char('0' + first.object[7]) + "a0";
  EXPECT_EQ(validator.password(), expected);
  EXPECT_FALSE(validator.firstEntryDone());
}

TEST(CreatePinValidator, LongestPinGivesSixtyTwoCharacters) {
  FakeKeypad keypad;
  CreatePinValidator validator;
  validator.startEntry(keypad);
  std::string message;
  keypad.entered.assign(kMaxPinDigits, 8);
  ASSERT_FALSE(validator.validate(keypad, message));
  // The first validate emptied the entry, so the digits are set again. Both entries match by
  // digit, giving "a8" for each position; 62 characters therefore mean a limit of 31 digits.
  keypad.entered.assign(kMaxPinDigits, 8);
  ASSERT_TRUE(validator.validate(keypad, message));
  EXPECT_EQ(validator.password().size(), 62u);
}

TEST(CreatePinValidator, MismatchRestartsOnANewLayout) {
  FakeKeypad keypad;
  CreatePinValidator validator;
  validator.startEntry(keypad);
  std::string message;
  keypad.entered = {1, 2, 3};
  ASSERT_FALSE(validator.validate(keypad, message));
  const KeypadLayout second = keypad.current;

  keypad.entered = {1, 2};  // one digit short
  EXPECT_FALSE(validator.validate(keypad, message));
  EXPECT_EQ(message, kMismatchText);
  EXPECT_EQ(keypad.prompt, kEnterPinText);
  // A mismatch drops the first entry as well, so the user can't go on guessing against it.
  EXPECT_FALSE(validator.firstEntryDone());
  EXPECT_TRUE(validator.password().empty());
  EXPECT_EQ(keypad.resets.back(), false);
  EXPECT_NE(keypad.current, second);

  // The restarted entry is a full double entry again.
  message.clear();
  keypad.entered = {5};
  EXPECT_FALSE(validator.validate(keypad, message));
  EXPECT_TRUE(message.empty());
  keypad.entered = {5};
  EXPECT_TRUE(validator.validate(keypad, message));
  EXPECT_EQ(validator.password(), "a5");
}

namespace {

// Stands in for the driver and records what the validator asks of it. Each queued failure is
// thrown once, oldest first, and an empty queue means success, whatever PIN is sent.
struct FakeDriver : OpenPinDriver {
  std::uint64_t nextDisk = 7;
  std::vector<std::uint64_t> created, removed;
  std::vector<QuorError> openFailures;  // consumed one per openWithPin
  bool createFails = false;
  std::uint32_t used = 0;
  char assigned = 0;
  std::string lastLayout, lastPin;

  std::uint64_t createDisk() override {
    // Throwing before the push keeps created a list of disks that really came into being, so it
    // can be compared with removed.
    if (createFails) throw QuorError(31, u"create failed");
    created.push_back(nextDisk);
    return nextDisk++;
  }
  void attach(std::uint64_t, const std::string&, bool, std::uint64_t, std::uint64_t) override {}
  void openWithPin(std::uint64_t, const std::string& layout, const std::string& pin) override {
    lastLayout = layout;
    lastPin = pin;
    if (!openFailures.empty()) {
      // The error is copied before the erase, which would leave a reference to the front element
      // dangling.
      QuorError e = openFailures.front();
      openFailures.erase(openFailures.begin());
      throw e;
    }
  }
  std::uint32_t usedDriveLetters() override { return used; }
  std::vector<QuorError> assignFailures;  // consumed one per assignDriveLetter
  void assignDriveLetter(std::uint64_t, char letter) override {
    if (!assignFailures.empty()) {
      QuorError e = assignFailures.front();
      assignFailures.erase(assignFailures.begin());
      throw e;
    }
    assigned = letter;
  }
  char driveLetter(std::uint64_t) override { return assigned; }
  void removeDisk(std::uint64_t disk) override { removed.push_back(disk); }
};

}  // namespace

TEST(OpenPinValidator, SendsLayoutAndPinAndTakesTheLowestFreeLetter) {
  FakeDriver driver;
  // Bit 0 stands for A. B is free in this mask too, yet E is expected: the search passes over B.
  driver.used = (1u << 0) | (1u << 2) | (1u << 3);  // A, C, D
  FakeKeypad keypad;
  keypad.entered = {4, 0, 2};
  OpenPinValidator validator(driver, "/tmp/box.vol", 0, 0, 0, false);
  std::string message;
  EXPECT_TRUE(validator.validate(keypad, message));
  EXPECT_EQ(driver.lastPin, "402");
  EXPECT_EQ(driver.lastLayout, keypad.current.layoutText());
  EXPECT_EQ(validator.assignedLetter(), 'E');
  EXPECT_TRUE(driver.removed.empty());

  FakeDriver driver2;
  OpenPinValidator fixed(driver2, "/tmp/box.vol", 0, 0, 'Q', true);
  EXPECT_TRUE(fixed.validate(keypad, message));
  EXPECT_EQ(fixed.assignedLetter(), 'Q');
}

TEST(OpenPinValidator, WrongPinGrowsTheRefusalAndChangesTheLayout) {
  FakeDriver driver;
  FakeKeypad keypad;
  OpenPinValidator validator(driver, "/tmp/box.vol", 0, 0, 0, false);
  const unsigned expected[] = {520, 540, 580, 660, 820};
  for (unsigned n = 0; n < 5; ++n) {
    // One failure is queued per round, so a wrong password must not be retried: a second attempt
    // would find the queue empty and succeed.
    driver.openFailures.push_back(QuorError(kInvalidPasswordCode, u"wrong password"));
    keypad.entered = {1, 2, 3};
    const KeypadLayout before = keypad.current;
    std::string message;
    EXPECT_FALSE(validator.validate(keypad, message));
    EXPECT_EQ(message, kInvalidPinText);
    // The time is 500 + 10 * 2^n for the nth wrong PIN in a row: 520 for the first, 820 for the
    // fifth.
    EXPECT_EQ(keypad.duration, expected[n]);
    EXPECT_NE(keypad.current, before);
    EXPECT_TRUE(keypad.entered.empty());
    EXPECT_EQ(keypad.resets.back(), false);
  }
  EXPECT_EQ(driver.removed, driver.created);
  EXPECT_TRUE(keypad.errors.empty());
  // A right PIN afterwards resets the display duration to the default.
  std::string message;
  EXPECT_TRUE(validator.validate(keypad, message));
  EXPECT_EQ(keypad.duration, kDefaultMessageDuration);
}

TEST(OpenPinValidator, OtherFailuresAreRetriedTwentyTimesThenShown) {
  FakeDriver driver;
  for (int i = 0; i < kOpenAttempts; ++i) driver.openFailures.push_back(QuorError(21, u"no media"));
  FakeKeypad keypad;
  keypad.entered = {9};
  OpenPinValidator validator(driver, "/tmp/box.vol", 0, 0, 0, false);
  std::vector<unsigned> pauses;
  // The replaced pause only records its length, so the test doesn't wait.
  validator.setPause([&](unsigned ms) { pauses.push_back(ms); });
  std::string message;
  EXPECT_FALSE(validator.validate(keypad, message));
  EXPECT_TRUE(message.empty());
  EXPECT_EQ(driver.created.size(), 20u);
  EXPECT_EQ(driver.removed, driver.created);
  // There are 19 pauses for 20 attempts: none follows the last one.
  EXPECT_EQ(pauses, std::vector<unsigned>(19, 100));
  EXPECT_EQ(keypad.errors, std::vector<std::u16string>{u"no media"});
  // Only wrong PINs count as failures, so a missing medium doesn't lengthen the next refusal.
  EXPECT_EQ(validator.failures(), 0u);

  // Success on a later attempt after transient failures.
  driver.openFailures = {QuorError(21, u"no media"), QuorError(21, u"no media")};
  // Two failures are queued, so the third attempt inside this one call succeeds.
  EXPECT_TRUE(validator.validate(keypad, message));
}

// A failure that no retry can mend (the kind the driver does not support, a file that is not a
// storage, access denied, a container cut short, a missing file, a fixed letter in use) is shown
// after one attempt, whichever step met it.
TEST(OpenPinValidator, FailuresThatCannotGoAwayAreShownAtOnce) {
  struct Case {
    int code;
    const char16_t* text;
    bool atAssignment;
    char letter;
  };
  const Case cases[] = {
      {50, u"The request is not supported.", false, 0},
      {1005, u"The volume does not contain a recognized file system.", false, 0},
      {5, u"Access is denied.", false, 0},
      {2, u"The system cannot find the file specified.", false, 0},
      {kCutShortCode, kCutShortText, true, 0},
      {183, u"Cannot create a file when that file already exists.", true, 'Q'},
  };
  // The queue holds enough failures for every attempt, so a wrongful retry would show up as a
  // second created disk instead of passing as a success.
  for (const Case& k : cases) {
    FakeDriver driver;
    for (int i = 0; i < kOpenAttempts; ++i) {
      (k.atAssignment ? driver.assignFailures : driver.openFailures).push_back(QuorError(k.code, k.text));
    }
    FakeKeypad keypad;
    keypad.entered = {9};
    OpenPinValidator validator(driver, "/tmp/box.vol", 0, 0, k.letter, false);
    std::vector<unsigned> pauses;
    validator.setPause([&](unsigned ms) { pauses.push_back(ms); });
    std::string message;
    EXPECT_FALSE(validator.validate(keypad, message)) << k.code;
    EXPECT_EQ(driver.created.size(), 1u) << k.code;
    EXPECT_EQ(driver.removed, driver.created) << k.code;
    EXPECT_TRUE(pauses.empty()) << k.code;
    EXPECT_EQ(keypad.errors, std::vector<std::u16string>{k.text}) << k.code;
  }
  // A letter taken by another program between the look and the claim is a race: the next free one.
  FakeDriver raced;
  // Code 183 is final for the fixed letter Q above, but with letter 0 the validator chooses for
  // itself and starts over with a new disk.
  raced.assignFailures.push_back(QuorError(183, u"taken"));
  FakeKeypad keypad;
  keypad.entered = {9};
  OpenPinValidator validator(raced, "/tmp/box.vol", 0, 0, 0, false);
  validator.setPause([](unsigned) {});
  std::string message;
  EXPECT_TRUE(validator.validate(keypad, message));
  EXPECT_EQ(raced.created.size(), 2u);
}

// When createDisk throws there is no disk number yet, so a removal could only hit a disk that
// isn't this attempt's.
TEST(OpenPinValidator, FailedCreationRemovesNoDisk) {
  FakeDriver driver;
  driver.createFails = true;
  FakeKeypad keypad;
  keypad.entered = {1};
  OpenPinValidator validator(driver, "/tmp/box.vol", 0, 0, 0, false);
  validator.setPause([](unsigned) {});
  std::string message;
  EXPECT_FALSE(validator.validate(keypad, message));
  EXPECT_TRUE(driver.removed.empty());
  EXPECT_EQ(keypad.errors, std::vector<std::u16string>{u"create failed"});
}

TEST(OpenPinValidator, RefusalTimeTable) {
  EXPECT_EQ(invalidPinDuration(1), 520u);
  EXPECT_EQ(invalidPinDuration(10), 10740u);
  EXPECT_EQ(invalidPinDuration(15), 328180u);
  // Long runs of failures saturate instead of wrapping to a short refusal.
  unsigned previous = 0;
  // At n = 29 the sum 500 + 10 * 2^29 no longer fits 32 bits. The loop runs well past that point,
  // so a wrapped value would show as a drop.
  for (unsigned n = 1; n < 64; ++n) {
    EXPECT_GE(invalidPinDuration(n), previous) << n;
    previous = invalidPinDuration(n);
  }
  EXPECT_EQ(invalidPinDuration(40), std::numeric_limits<unsigned>::max());
}
