// Sizes as people type them, and what is refused.
#include <gtest/gtest.h>

#include "cli/size_argument.h"

namespace {

using quor::cli::parseSize;

TEST(SizeArgument, AcceptsTheFormsPeopleType) {
  // The last case below needs whole-number arithmetic: T × 0.9999999999 is T - 109.95, rounded
  // down to T - 110, while a double close to 2^64 can only step by 2048 bytes.
  constexpr std::uint64_t K = 1024, M = K * K, G = M * K, T = G * K;
  const struct {
    const char* text;
    std::uint64_t bytes;
  } cases[] = {
      {"4096", 4096},
      {"512b", 512},
      {"3M", 3 * M},
      {"3m", 3 * M},
      {"500MB", 500 * M},
      {"500mb", 500 * M},
      {"1gb", G},
      {"1GiB", G},
      {"1gib", G},
      {"1GIB", G},
      {"2k", 2 * K},
      {"2KiB", 2 * K},
      {"1.5G", G + G / 2},
      {"0.5m", M / 2},
      {"2T", 2 * T},
      {"1 GiB", G},
      {"1.0009765625K", K + 1},  // a fraction that is exactly one byte
      {"0.3K", 307},             // 307.2 bytes, rounded down
      {"16777215.9999999999T", 16777215 * T + (T - 110)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseSize(c.text), std::optional<std::uint64_t>(c.bytes)) << c.text;
  }
}

TEST(SizeArgument, RefusesWhatIsNoSize) {
  // Zero is refused, and so is a fraction without a unit, such as 1.5. Both 18446744073709551616
  // and 16777216T come to 2^64, one more than 64 bits can hold, so the parser must notice the
  // overflow instead of wrapping to 0.
  for (const char* text : {"", "0", "0M", "0.0001", "1.5", "M", ".5G", "5.G", "1Q", "1 MB B", "1MBi", "1iB", "-1M",
                           "1e6", "1,5G", "18446744073709551616", "16777216T", "1KK", " 1M"}) {
    EXPECT_EQ(parseSize(text), std::nullopt) << "'" << text << "'";
  }
  EXPECT_EQ(parseSize("18446744073709551615"), std::optional<std::uint64_t>(18446744073709551615ULL));
}

}  // namespace
