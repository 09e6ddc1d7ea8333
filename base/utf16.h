// UTF-16 <-> UTF-8, independent of the C locale. Records, registry names and FAT long names are
// UTF-16; Linux paths, the registry store's text and the kernel layer's names are UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quor::base {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Lossless for well-formed text; an unpaired surrogate or an invalid byte becomes U+FFFD, so that
// a name or a message is never lost to a conversion.
std::string utf16ToUtf8(std::u16string_view text);
std::u16string utf8ToUtf16(std::string_view text);

// For input that must be refused when ill-formed (lone surrogates, invalid or overlong UTF-8).
std::optional<std::string> utf16ToUtf8Strict(std::u16string_view text);
std::optional<std::u16string> utf8ToUtf16Strict(std::string_view text);

// The code point that starts at `at`, which moves past it; std::nullopt for an unpaired surrogate
// (`at` then moves past that one unit).
std::optional<char32_t> decodeUtf16(std::u16string_view text, std::size_t& at);
// A code point beyond U+10FFFF is appended as U+FFFD.
void appendUtf16(std::u16string& out, char32_t codePoint);

}  // namespace quor::base
