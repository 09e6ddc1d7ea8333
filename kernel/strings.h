// Object names of the kernel layer: ASCII case folding and comparison (UTF-16 records go through
// base/utf16.h).
#pragma once

#include <string>
#include <string_view>

namespace quor::kernel {

// Object names compare without regard to case; only ASCII letters are folded.
std::string upcaseAscii(std::string_view text);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix);

}  // namespace quor::kernel
