/*
 * Turns Windows error codes, errno values and UTF-16 messages into one exception type that holds a
 * narrow and a wide text. The other constructors delegate to the last one, which derives the wide
 * text from the narrow one, so a character that the current C locale cannot express is already '?'
 * in both.
 */
#include "quor/client/quor_error.h"

#include <climits>
#include <cuchar>
#include <cwchar>
#include <string>

#include "base/utf16.h"
#include "quor/platform/win_error.h"

namespace quor::client {
namespace {

constexpr std::size_t kMaxLocatedMessage = 1024;

}  // namespace

std::string formatWindowsError(std::int32_t code) {
  if (auto text = platform::windowsErrorText(code)) {
    return *text;
  }
  return "Windows error " + std::to_string(code);
}

std::string toNarrow(const std::u16string& text) {
  std::string out;
  std::mbstate_t state{};
  char buffer[MB_LEN_MAX];
  // The loop header has no step because decodeUtf16 moves i past the units it reads.
  for (std::size_t i = 0; i < text.size();) {
    // An unpaired surrogate cannot be expressed in any locale, so it takes the '?' path below.
    const char32_t c = base::decodeUtf16(text, i).value_or(0xD800);
    std::size_t n = std::c32rtomb(buffer, c, &state);
    if (n == static_cast<std::size_t>(-1)) {
      // After a failed conversion the state is unspecified, so it is reset before the next
      // character.
      state = std::mbstate_t{};
      out.push_back('?');
    } else {
      out.append(buffer, n);
    }
  }
  return out;
}

std::u16string toWide(const std::string& text) {
  std::u16string out;
  std::mbstate_t state{};
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    char32_t c = 0;
    std::size_t n = std::mbrtoc32(&c, p, left, &state);
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
      // An invalid or truncated sequence: give one byte up and go on.
      state = std::mbstate_t{};
      out.push_back(u'\uFFFD');
      ++p;
      --left;
      continue;
    }
    // The character came from input consumed earlier, so p and left stay where they are.
    if (n == static_cast<std::size_t>(-3)) {
      base::appendUtf16(out, c);
      continue;
    }
    // mbrtoc32 reports a NUL as length 0; without the correction p would not move and the loop
    // would not end.
    if (n == 0) {
      n = 1;  // an embedded NUL stays part of the text
    }
    base::appendUtf16(out, c);
    p += n;
    left -= n;
  }
  return out;
}

QuorError::QuorError(std::int32_t code) : QuorError(code, formatWindowsError(code), std::nullopt, -1) {}

QuorError::QuorError(const std::u16string& message, const std::optional<std::u16string>& file, int line)
    : QuorError(-1, toNarrow(message), file, line) {}

QuorError::QuorError(std::int32_t code, const std::u16string& message, const std::optional<std::u16string>& file,
                     int line)
    : QuorError(code, toNarrow(message), file, line) {}

QuorError::QuorError(std::int32_t code, std::string narrow, const std::optional<std::u16string>& file, int line)
    : std::runtime_error(narrow), code_(code) {
  std::u16string converted = toWide(narrow);
  if (file && line != -1) {
    std::u16string located = converted + u"\t at " + *file + u":" + toWide(std::to_string(line)) + u"\n";
    if (located.size() > kMaxLocatedMessage) {
      located.resize(kMaxLocatedMessage);
    }
    wideMessage_ = std::move(located);
  } else {
    wideMessage_ = std::move(converted);
  }
}

QuorError QuorError::fromErrno(int err) { return QuorError(platform::windowsErrorFromErrno(err)); }

}  // namespace quor::client
