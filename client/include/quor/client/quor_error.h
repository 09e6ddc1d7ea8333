// QuorError: the one exception type of all user-mode code.
//
// Text shown to the user is UTF-16 throughout the programs and is held as std::u16string; the
// narrow message (what()) is the same text in the multibyte encoding of the current C locale.
// Thrown by value, caught by reference.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace quor::client {

// The system's text for a Windows error code (ending in "\r\n"), or "Windows error %d" when the
// system has none.
std::string formatWindowsError(std::int32_t code);

class QuorError : public std::runtime_error {
 public:
  // A failed system call: the message is formatWindowsError(code).
  explicit QuorError(std::int32_t code);
  // A failure of the program's own: code -1.
  explicit QuorError(const std::u16string& message, const std::optional<std::u16string>& file = std::nullopt,
                     int line = -1);
  // A failure that handlers tell apart by its code.
  QuorError(std::int32_t code, const std::u16string& message, const std::optional<std::u16string>& file = std::nullopt,
            int line = -1);

  // The error of the errno value of a failed POSIX call, translated to its Windows code.
  static QuorError fromErrno(int err);

  std::int32_t code() const noexcept { return code_; }
  const std::u16string& wideMessage() const noexcept { return wideMessage_; }

 private:
  QuorError(std::int32_t code, std::string narrow, const std::optional<std::u16string>& file, int line);

  std::int32_t code_;
  std::u16string wideMessage_;
};

// Conversions under the current C locale (the locale's multibyte encoding on the narrow side).
// Characters the locale cannot express become '?' in narrow text; bytes that are not valid in the
// locale become U+FFFD in wide text, so that a message is never lost to a conversion.
std::string toNarrow(const std::u16string& text);
std::u16string toWide(const std::string& text);

}  // namespace quor::client
