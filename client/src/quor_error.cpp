#include "quor/client/quor_error.h"

#include <climits>
#include <cuchar>
#include <cwchar>
#include <string>

#include "quor/platform/win_error.h"

namespace quor {
namespace {

constexpr std::size_t kMaxLocatedMessage = 1024;

void appendUtf16(std::u16string& out, char32_t c) {
  if (c >= 0x10000 && c <= 0x10FFFF) {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(c));
  }
}

}  // namespace

std::string formatWindowsError(std::int32_t code) {
  if (auto text = windowsErrorText(code)) {
    return *text;
  }
  return "Windows error " + std::to_string(code);
}

std::string toNarrow(const std::u16string& text) {
  std::string out;
  std::mbstate_t state{};
  char buffer[MB_LEN_MAX];
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    std::size_t n = std::c32rtomb(buffer, c, &state);
    if (n == static_cast<std::size_t>(-1)) {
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
    if (n == static_cast<std::size_t>(-3)) {
      appendUtf16(out, c);
      continue;
    }
    if (n == 0) {
      n = 1;  // an embedded NUL stays part of the text
    }
    appendUtf16(out, c);
    p += n;
    left -= n;
  }
  return out;
}

QuorError::QuorError(std::int32_t code)
    : QuorError(code, formatWindowsError(code), std::nullopt, -1) {}

QuorError::QuorError(const std::u16string& message, const std::optional<std::u16string>& file,
                     int line)
    : QuorError(-1, toNarrow(message), file, line) {}

QuorError::QuorError(std::int32_t code, const std::u16string& message,
                     const std::optional<std::u16string>& file, int line)
    : QuorError(code, toNarrow(message), file, line) {}

QuorError::QuorError(std::int32_t code, std::string narrow,
                     const std::optional<std::u16string>& file, int line)
    : std::runtime_error(narrow), code_(code) {
  std::u16string converted = toWide(narrow);
  if (file && line != -1) {
    std::u16string located = converted + u"\t at " + *file + u":" +
                             toWide(std::to_string(line)) + u"\n";
    if (located.size() > kMaxLocatedMessage) {
      located.resize(kMaxLocatedMessage);
    }
    wideMessage_ = std::move(located);
  } else {
    wideMessage_ = std::move(converted);
  }
}

QuorError QuorError::fromErrno(int err) { return QuorError(windowsErrorFromErrno(err)); }

}  // namespace quor
