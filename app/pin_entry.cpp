/*
 * Decides what OK does on a PIN keypad, both when a PIN is chosen and when a storage is opened
 * with one. For a new PIN, startEntry() shows a random layout, the first validate() keeps the
 * digits and layout and shows the rotated layout, and the second compares both entries through
 * vidavezPassword(). For opening, validate() sends the layout text and digits to the driver and
 * either keeps the lettered disk or removes it again. A mismatch or a wrong PIN puts a fresh
 * random layout on the keypad.
 */
#include "app/pin_entry.h"

#include "quor/client/quor_error.h"

#include <chrono>
#include <limits>
#include <thread>
#include <utility>

namespace quor::app {

std::string pinText(const std::vector<std::uint32_t>& digits) {
  std::string text;
  text.reserve(digits.size());
  for (auto d : digits) text.push_back(static_cast<char>('0' + d));
  return text;
}

std::string vidavezPassword(const std::vector<std::uint32_t>& firstDigits, const KeypadLayout& firstLayout,
                            const std::vector<std::uint32_t>& secondDigits, const KeypadLayout& secondLayout) {
  if (firstDigits.size() != secondDigits.size()) return {};
  std::string password;
  password.reserve(2 * firstDigits.size());
  for (std::size_t i = 0; i < firstDigits.size(); ++i) {
    const std::uint32_t p = firstDigits[i];
    const std::uint32_t q = secondDigits[i];
    // Digits index the layout arrays below, which do not check their bounds, so a digit above 9
    // has to end here.
    if (p >= KeypadLayout::kKeys || q >= KeypadLayout::kKeys) return {};
    // With an identity first layout and its rotation, first digit 3 gives "a3" if 3 is pressed
    // again, "b3" for key 2, where animal 3 now lies, and "c3" for key 4, where object 3 now lies.
    // Any other key is a mismatch.
    if (p == q) {
      password += 'a';
      password += static_cast<char>('0' + p);
    } else if (firstLayout.animal[p] == secondLayout.animal[q]) {
      password += 'b';
      password += static_cast<char>('0' + firstLayout.animal[p]);
    } else if (firstLayout.object[p] == secondLayout.object[q]) {
      password += 'c';
      password += static_cast<char>('0' + firstLayout.object[p]);
    } else {
      return {};
    }
  }
  return password;
}

void CreatePinValidator::startEntry(PinKeypad& keypad) {
  firstDone_ = false;
  firstDigits_.clear();
  password_.clear();
  firstLayout_ = KeypadLayout();
  keypad.setLayout(firstLayout_);
  keypad.setPrompt(kEnterPinText);
  keypad.reset(false);
}

bool CreatePinValidator::validate(PinKeypad& keypad, std::string& message) {
  if (!firstDone_) {
    firstDone_ = true;
    firstDigits_ = keypad.digits();
    // Copied before setLayout() replaces it: the rotation is built from this layout, and the
    // second pass needs it to look up the first entry's pictures. Returning false with no message
    // keeps the keypad open.
    firstLayout_ = keypad.layout();
    keypad.setLayout(KeypadLayout(&firstLayout_));
    keypad.setPrompt(kReEnterPinText);
    keypad.reset(true);
    return false;
  }
  std::string password = vidavezPassword(firstDigits_, firstLayout_, keypad.digits(), keypad.layout());
  if (password.empty()) {
    message = kMismatchText;
    startEntry(keypad);
    return false;
  }
  password_ = std::move(password);
  firstDigits_.clear();
  firstDone_ = false;
  return true;
}

bool mayGoAway(int code, bool letterChosenFreely) {
  switch (code) {
    case 8:     // ERROR_NOT_ENOUGH_MEMORY
    case 14:    // ERROR_OUTOFMEMORY
    case 21:    // ERROR_NOT_READY: a disk still starting or going
    case 32:    // ERROR_SHARING_VIOLATION: another program holds the file for a moment
    case 33:    // ERROR_LOCK_VIOLATION
    case 170:   // ERROR_BUSY
    case 1110:  // ERROR_MEDIA_CHANGED
    case 1167:  // ERROR_DEVICE_NOT_CONNECTED: the driver host restarting
    case 1450:  // ERROR_NO_SYSTEM_RESOURCES
      return true;
    case 183:  // ERROR_ALREADY_EXISTS: another program took the free letter first
      return letterChosenFreely;
    default:
      return false;
  }
}

unsigned invalidPinDuration(unsigned failures) {
  constexpr std::uint64_t kMax = std::numeric_limits<unsigned>::max();
  if (failures >= 32) return static_cast<unsigned>(kMax);
  // The sum is formed in 64 bits so that the cap sees the true value: 1 failure gives 520 ms, 10
  // give 10740 ms, and from 29 on the result is held at the maximum.
  const std::uint64_t ms = ((std::uint64_t{1} << failures) + 50) * 10;
  return static_cast<unsigned>(ms > kMax ? kMax : ms);
}

OpenPinValidator::OpenPinValidator(OpenPinDriver& driver, std::string path, std::uint64_t offset, std::uint64_t length,
                                   char letter, bool readOnly)
    : driver_(driver),
      path_(std::move(path)),
      offset_(offset),
      length_(length),
      letter_(letter),
      readOnly_(readOnly),
      pause_([](unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }) {}

bool OpenPinValidator::validate(PinKeypad& keypad, std::string& message) {
  const std::string layout = keypad.layout().layoutText();
  const std::string pin = keypad.digitsText();
  keypad.setMessageDuration(kDefaultMessageDuration);

  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    bool created = false;
    try {
      disk_ = driver_.createDisk();
      created = true;
      driver_.attach(disk_, path_, readOnly_, offset_, length_);
      driver_.openWithPin(disk_, layout, pin);
      char letter = letter_;
      if (letter == 0) {
        const std::uint32_t used = driver_.usedDriveLetters();
        // The search starts at C, so A and B are never picked; with bits 2 and 3 set (C and D in
        // use) it yields E. It runs anew in each attempt, so a letter lost to another program is
        // passed over next time.
        for (char c = 'C'; c <= 'Z'; ++c) {
          if ((used & (1u << (c - 'A'))) == 0) {
            letter = c;
            break;
          }
        }
      }
      driver_.assignDriveLetter(disk_, letter);
      assigned_ = driver_.driveLetter(disk_);
      return true;
    } catch (const client::QuorError& error) {
      // Only a disk this attempt created is removed: when creation itself failed, the number
      // kept from an earlier attempt may by now belong to someone else's disk.
      if (created) {
        try {
          driver_.removeDisk(disk_);
        } catch (const client::QuorError&) {
          // The attempt's own failure is what the user needs to see.
        }
      }
      // Tested before the retry rule, so a wrong PIN ends the loop at once and counts as one
      // failure however many attempts came before it.
      if (error.code() == kInvalidPasswordCode) {
        ++failures_;
        keypad.setMessageDuration(invalidPinDuration(failures_));
        keypad.setLayout(KeypadLayout());
        message = kInvalidPinText;
        keypad.reset(false);
        return false;
      }
      if (attempt == kOpenAttempts || !mayGoAway(error.code(), letter_ == 0)) {
        keypad.showError(error.wideMessage());
        return false;
      }
      pause_(100);
    }
  }
  return false;
}

}  // namespace quor::app
