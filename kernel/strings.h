// Text helpers for driver code: records carry UTF-16, the kernel layer's names and paths are UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quor::kernel {

// std::nullopt for ill-formed input (lone surrogates, invalid UTF-8).
std::optional<std::string> utf16ToUtf8(std::u16string_view text);
std::optional<std::u16string> utf8ToUtf16(std::string_view text);

// Object names compare without regard to case; only ASCII letters are folded.
std::string upcaseAscii(std::string_view text);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix);

}  // namespace quor::kernel
