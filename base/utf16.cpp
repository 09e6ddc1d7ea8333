/*
 * Converts text one code point at a time: a decoder takes the next one from the input, an appender
 * writes it in the other encoding. The lenient and strict conversions share these helpers and
 * differ only in what they do with std::nullopt, which the former replace by U+FFFD and the latter
 * return. Both loops end because a decoder moves `at` by at least one unit, even on ill-formed
 * input; it reads text[at] unchecked, so `at` must be below the size.
 */
#include "base/utf16.h"

namespace quor::base {
namespace {

// U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 0x02, 0x80 | 0x2C, so E2 82 AC. Surrogates
// are not checked here; the callers pass only decoded code points or U+FFFD.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The code point that starts at `at`, which moves past it; std::nullopt for a sequence that is not
// well-formed (`at` then moves past its first byte).
std::optional<char32_t> decodeUtf8(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  char32_t c = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    length = 1;
    c = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    c = lead & 0x1F;
    minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    c = lead & 0x0F;
    minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    c = lead & 0x07;
    minimum = 0x10000;
  }
  // A length of 0 means the byte cannot lead, such as 0x80 or 0xFF. The size test comes before the
  // loop so that a sequence cut off by the end of the text is not read past it.
  bool valid = length != 0 && at + length <= text.size();
  for (std::size_t k = 1; valid && k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) {
      valid = false;
    } else {
      c = (c << 6) | (next & 0x3F);
    }
  }
  // Overlong forms fail the minimum: C0 AF gives 0x2F, below 0x80. ED A0 80 gives the surrogate
  // U+D800, and F4 90 80 80 gives 0x110000.
  if (valid && (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) valid = false;
  if (!valid) {
    // One byte only, so valid text after a broken sequence survives: E2 82 41 fails at E2 and at
    // 82, then yields "A".
    ++at;
    return std::nullopt;
  }
  at += length;
  return c;
}

}  // namespace

std::optional<char32_t> decodeUtf16(std::u16string_view text, std::size_t& at) {
  const char32_t c = text[at++];
  // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. A high surrogate without its partner
  // leaves `at` on the next unit, which is then decoded by itself.
  if (c >= 0xD800 && c <= 0xDBFF && at < text.size() && text[at] >= 0xDC00 && text[at] <= 0xDFFF) {
    return 0x10000 + ((c - 0xD800) << 10) + (text[at++] - 0xDC00);
  }
  if (c >= 0xD800 && c <= 0xDFFF) return std::nullopt;
  return c;
}

void appendUtf16(std::u16string& out, char32_t codePoint) {
  if (codePoint > 0x10FFFF) codePoint = kReplacementCharacter;
  if (codePoint >= 0x10000) {
    codePoint -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(codePoint));
  }
}

std::string utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) appendUtf8(out, decodeUtf16(text, at).value_or(kReplacementCharacter));
  return out;
}

std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for the whole result: no sequence gives more units than it has bytes, and four bytes
  // give two.
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) appendUtf16(out, decodeUtf8(text, at).value_or(kReplacementCharacter));
  return out;
}

std::optional<std::string> utf16ToUtf8Strict(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto c = decodeUtf16(text, at);
    if (!c) return std::nullopt;
    appendUtf8(out, *c);
  }
  return out;
}

std::optional<std::u16string> utf8ToUtf16Strict(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto c = decodeUtf8(text, at);
    if (!c) return std::nullopt;
    appendUtf16(out, *c);
  }
  return out;
}

}  // namespace quor::base
