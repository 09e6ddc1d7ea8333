// The traveler medium's open line.
#include "app/traveler_autorun.h"

#include <algorithm>

#include "quor/platform/runtime_root.h"

namespace quor::app {
namespace {

char16_t lowered(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// The four-iterator form of std::equal compares lengths too, so "open" does not match "opened".
// Only A to Z fold; any other letter must be the same code unit.
bool equalIgnoringCase(std::u16string_view a, std::u16string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char16_t x, char16_t y) { return lowered(x) == lowered(y); });
}

// The first match wins when a key occurs twice. The pointer leads into `entries`, so it is good
// only while they live unchanged; nullptr means the key is absent.
const std::u16string* entry(const imaging::AutorunFile::Entries& entries, std::u16string_view key) {
  for (const auto& [name, value] : entries) {
    if (equalIgnoringCase(name, key)) return &value;
  }
  return nullptr;
}

}  // namespace

std::optional<CommandLine> travelerCommandLine(const imaging::AutorunFile::Entries& entries) {
  const std::u16string* label = entry(entries, u"label");
  const std::u16string* open = entry(entries, u"open");
  // The null tests stand first because `*label` is read in the same condition.
  if (label == nullptr || open == nullptr || !equalIgnoringCase(*label, u"Quorvane Box")) return std::nullopt;
  std::size_t pos = 0;
  if (!nextToken(*open, pos)) return std::nullopt;
  // `pos` now lies behind the program token, so its name is never taken for a storage.
  CommandLine line = CommandLine::parse(std::u16string_view(*open).substr(pos));
  if (!line.has(u"travelmode") || line.positional().empty()) return std::nullopt;
  return line;
}

std::optional<CommandLine> travelerCommandLine(char16_t letter) {
  const imaging::DosDevicesFolders drives(platform::runtimeDirectory() + "/dosdevices");
  imaging::AutorunFile autorun(drives);
  if (!autorun.read(letter)) return std::nullopt;
  return travelerCommandLine(autorun.entries());
}

}  // namespace quor::app
