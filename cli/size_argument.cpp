#include "cli/size_argument.h"

#include <array>
#include <cctype>
#include <string>

namespace quor::cli {

namespace {

// The unit's multiplier by its lower-case spelling; K, KB and KiB all mean 1024 bytes, as
// storage sizes are told everywhere else in the product in powers of two.
std::optional<std::uint64_t> unitOf(const std::string& unit) {
  static constexpr std::array<std::pair<char, unsigned>, 4> kPowers = {{{'k', 10}, {'m', 20}, {'g', 30}, {'t', 40}}};
  if (unit.empty() || unit == "b") return 1;
  for (const auto& [letter, shift] : kPowers) {
    if (unit[0] != letter) continue;
    const std::string rest = unit.substr(1);
    if (rest.empty() || rest == "b" || rest == "ib") return std::uint64_t{1} << shift;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> parseSize(std::string_view text) {
  // More fraction digits than this cannot change a size of whole bytes below 2^64 by a byte.
  constexpr std::size_t kMaxFractionDigits = 15;
  std::size_t at = 0;
  unsigned __int128 whole = 0;
  std::size_t wholeDigits = 0;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at, ++wholeDigits) {
    whole = whole * 10 + static_cast<unsigned>(text[at] - '0');
    if (whole > ~std::uint64_t{0}) return std::nullopt;
  }
  unsigned __int128 fraction = 0, scale = 1;
  std::size_t fractionDigits = 0;
  if (at < text.size() && text[at] == '.') {
    for (++at; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at, ++fractionDigits) {
      if (fractionDigits >= kMaxFractionDigits) continue;
      fraction = fraction * 10 + static_cast<unsigned>(text[at] - '0');
      scale *= 10;
    }
    if (fractionDigits == 0) return std::nullopt;
  }
  if (wholeDigits == 0) return std::nullopt;
  while (at < text.size() && text[at] == ' ') ++at;
  std::string unitText;
  for (; at < text.size(); ++at) unitText += static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
  const std::optional<std::uint64_t> unit = unitOf(unitText);
  if (!unit) return std::nullopt;
  if (*unit == 1 && fraction != 0) return std::nullopt;
  const unsigned __int128 bytes = whole * *unit + fraction * *unit / scale;
  if (bytes == 0 || bytes > ~std::uint64_t{0}) return std::nullopt;
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace quor::cli
