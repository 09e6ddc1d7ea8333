// Storage sizes as people type them on a command line: "4096", "64M", "500MB", "1GiB", "1.5g".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quor::cli {

// What parseSize accepts, for the message about a size it refused.
inline constexpr char kSizeForms[] =
    "a number of bytes, or a number with K, M, G or T, with or without B or iB after it, in any case "
    "and with decimals allowed (K is 1024 bytes, M 1024 K and so on), e.g. 64M, 500MB, 1GiB, 1.5G";

// The size in bytes, rounded down to a whole byte. Nothing for any other text, for a size of zero,
// for a fraction of a byte written without a unit ("1.5"), and for a size beyond 64 bits.
std::optional<std::uint64_t> parseSize(std::string_view text);

}  // namespace quor::cli
