#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/keypad_layout.h"

namespace quor::app {

// Texts and limits shared by every keypad, windowed or not.
inline constexpr std::size_t kMaxPinDigits = 31;
inline constexpr unsigned kDefaultMessageDuration = 500;
inline constexpr unsigned kShortMessageDuration = 600;
inline constexpr const char* kTooLongText = "Too Long";
inline constexpr const char* kEnterPinText = "Enter Pincode";
inline constexpr const char* kReEnterPinText = "Re-Enter Pin code";
inline constexpr const char* kMismatchText = "Mismatch";
inline constexpr const char* kInvalidPinText = "Invalid Pincode";
// Told where a new PIN is chosen. Figures from bench_crypto_md5 on one core (docs/FORMAT.md, "How
// long a PIN should be").
inline constexpr const char* kPinOnlySecretText =
    "The PIN is the only secret of this storage: whoever gets a copy of its file can try PINs on their "
    "own computer, where nothing slows them down. Each digit stands for 30 possibilities, so one "
    "processor core tries every PIN of 4 digits in under a second, of 6 digits in about a minute, of 8 "
    "digits in under a day and of 10 digits in about two years. Choose 10 digits if the file may leave "
    "your hands; digits beyond the 10th add nothing.";

// One ASCII digit per key pressed.
std::string pinText(const std::vector<std::uint32_t>& digits);

// What a validator needs of a keypad; the Qt dialog and a terminal keypad both provide it.
class PinKeypad {
 public:
  virtual ~PinKeypad() = default;
  virtual const std::vector<std::uint32_t>& digits() const = 0;
  virtual const KeypadLayout& layout() const = 0;
  virtual void setLayout(const KeypadLayout& layout) = 0;
  virtual void setPrompt(const std::string& text) = 0;
  virtual void reset(bool redraw) = 0;
  virtual void setMessageDuration(unsigned milliseconds) = 0;
  virtual unsigned messageDuration() const = 0;
  // A failure the user must acknowledge ("Quorvane Error" box owned by the keypad).
  virtual void showError(const std::u16string& text) = 0;

  std::string digitsText() const { return pinText(digits()); }
};

// Decides what OK does once at least one digit was entered. True accepts and closes the keypad;
// false keeps it open and shows `message` when the validator set one.
class PinValidator {
 public:
  virtual ~PinValidator() = default;
  virtual bool validate(PinKeypad& keypad, std::string& message) = 0;
};

// The class-letter password of a double entry: per position "a" + digit when the same digit was
// pressed, else "b" + animal when the same animal was chosen, else "c" + object; empty when the
// entries do not match (other length, or a position with nothing in common).
std::string vidavezPassword(const std::vector<std::uint32_t>& firstDigits, const KeypadLayout& firstLayout,
                            const std::vector<std::uint32_t>& secondDigits, const KeypadLayout& secondLayout);

// The double entry at creation: the PIN is entered on a random layout, then again on its rotation.
class CreatePinValidator : public PinValidator {
 public:
  // Begins a fresh double entry on the keypad: new random layout, prompt, password cleared.
  void startEntry(PinKeypad& keypad);
  bool validate(PinKeypad& keypad, std::string& message) override;

  const std::string& password() const { return password_; }
  bool firstEntryDone() const { return firstDone_; }

 private:
  bool firstDone_ = false;
  std::vector<std::uint32_t> firstDigits_;
  KeypadLayout firstLayout_;
  std::string password_;
};

// The driver requests of one opening attempt. Implemented over the control- and disk-device
// clients; failures are raised as QuorError with the Windows error code.
class OpenPinDriver {
 public:
  virtual ~OpenPinDriver() = default;
  virtual std::uint64_t createDisk() = 0;
  virtual void attach(std::uint64_t disk, const std::string& path, bool readOnly, std::uint64_t offset,
                      std::uint64_t length) = 0;
  virtual void openWithPin(std::uint64_t disk, const std::string& layoutText, const std::string& pinText) = 0;
  // Bit n set: drive letter 'A' + n is in use.
  virtual std::uint32_t usedDriveLetters() = 0;
  virtual void assignDriveLetter(std::uint64_t disk, char letter) = 0;
  virtual char driveLetter(std::uint64_t disk) = 0;
  virtual void removeDisk(std::uint64_t disk) = 0;
};

inline constexpr int kInvalidPasswordCode = 86;
inline constexpr int kOpenAttempts = 20;
// A container shorter than the FAT inside it: no retry can lengthen it, so an open that meets it
// is not retried. Raised only for an open that could write; a read-only open may go on.
inline constexpr int kCutShortCode = 1392;  // ERROR_FILE_CORRUPT
inline constexpr const char16_t* kCutShortText = u"The storage is shorter than its file system: it was cut short";
// The same code from the driver: the container ends with its header, so the storage holds no data.
inline constexpr const char16_t* kHeaderAloneText =
    u"The storage holds no data: the file ends after its 4096-byte header, as a copy of the header alone or a "
    u"copy cut short would";

// Whether an opening that failed with `code` may succeed when tried again: a busy or starting
// disk, a file another program holds for a moment, a host that restarts. Every other failure (not
// supported, not a storage, access denied, cut short, a missing file) stays, so it is shown at
// once. A taken letter goes away only when the letter was chosen among the free ones.
bool mayGoAway(int code, bool letterChosenFreely);

// The refusal time after the n-th wrong PIN: (2^n + 50) * 10 ms, held to what fits the keypad's
// 32-bit duration so that a long run of failures never wraps around to a short wait.
unsigned invalidPinDuration(unsigned failures);

// Opening a storage by PIN: creates and binds a driver disk per OK, retries the driver failures
// that may go away (mayGoAway) and shows every other one at once.
class OpenPinValidator : public PinValidator {
 public:
  OpenPinValidator(OpenPinDriver& driver, std::string path, std::uint64_t offset, std::uint64_t length, char letter,
                   bool readOnly);

  bool validate(PinKeypad& keypad, std::string& message) override;

  std::uint64_t diskNumber() const { return disk_; }
  char assignedLetter() const { return assigned_; }
  unsigned failures() const { return failures_; }
  // Replaces the 100 ms pause between retries (tests).
  void setPause(std::function<void(unsigned milliseconds)> pause) { pause_ = std::move(pause); }

 private:
  OpenPinDriver& driver_;
  std::string path_;
  std::uint64_t offset_;
  std::uint64_t length_;
  char letter_;
  bool readOnly_;
  std::uint64_t disk_ = 0;
  char assigned_ = 0;
  unsigned failures_ = 0;
  std::function<void(unsigned)> pause_;
};

}  // namespace quor::app
