// File names as FAT stores them: UTF-8 from FUSE, UTF-16 long names, 8.3 short names.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quor::fat {

using ShortName = std::array<std::uint8_t, 11>;  // space-padded base and extension

inline constexpr std::uint8_t kLowerBase = 0x08;  // byte 12: the base is shown in lower case
inline constexpr std::uint8_t kLowerExt = 0x10;   // byte 12: the extension is shown in lower case

// The simple upper-case mapping used to compare names without regard to case.
char16_t upcase(char16_t c);
std::u16string upcase(std::u16string_view s);

// The longest long name, in UTF-16 units.
inline constexpr std::size_t kMaxLongNameUnits = 255;

// A long name FAT can store: 1-255 UTF-16 units, none of the reserved characters, not "." or
// "..", not ending in a space or a period (other systems drop those, so the name would change).
bool validLongName(std::u16string_view name);

// How a new name is stored.
struct NamePlan {
  ShortName shortName{};
  std::uint8_t caseFlags = 0;  // kLowerBase / kLowerExt
  bool needsLongName = false;
};

// Chooses the short name for `longName`: the name itself when it fits 8.3 (with the case flags
// when its base and extension are each in one case), else the basis name with the first free
// numeric tail ~1..~999999. `taken` says whether a short name already exists in the folder.
// nullopt when every tail is taken.
std::optional<NamePlan> planName(std::u16string_view longName, const std::function<bool(const ShortName&)>& taken);

std::uint8_t shortNameChecksum(const ShortName& name);

// The name as shown for an entry without a long name: base, '.', extension, lower-cased as the
// flags say; bytes above 0x7F are code page 437.
std::u16string shortNameForDisplay(const ShortName& name, std::uint8_t caseFlags);

}  // namespace quor::fat
