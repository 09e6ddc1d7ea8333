// UTF-16 <-> UTF-8 for the platform library and its callers: the one conversion of base/, under
// the platform's names. Lossless for well-formed text; ill-formed input becomes U+FFFD.
#pragma once

#include "base/utf16.h"

namespace quor::platform {

using base::utf16ToUtf8;
using base::utf8ToUtf16;

}  // namespace quor::platform
