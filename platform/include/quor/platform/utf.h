// UTF-16 <-> UTF-8, independent of the C locale.
//
// The system's paths and registry names are UTF-16; Linux file names and the registry store's
// text are UTF-8. These conversions are lossless for well-formed text whatever locale the
// program runs under; an unpaired surrogate or an invalid byte becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace quor::platform {

std::string utf16ToUtf8(std::u16string_view text);
std::u16string utf8ToUtf16(std::string_view text);

}  // namespace quor::platform
