// Storages as text for scripts and people.
#include "cli/terminal_output.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "quor/platform/utf.h"

namespace quor::cli {

namespace {

// Characters on the screen: UTF-8 continuation bytes take no column.
std::size_t columns(const std::string& text) {
  std::size_t n = 0;
  // A continuation byte has 10 as its top two bits, so a two-byte letter counts once, by its lead
  // byte.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

std::string humanSize(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  unsigned unit = 0;
  // Tenths of the unit, computed from the bytes so that rounding happens once.
  std::uint64_t divisor = 1024;
  // Dividing bytes, instead of multiplying the divisor for the comparison, cannot overflow. The
  // bound on unit keeps the index inside kUnits; at EiB the divisor is 2^60.
  while (unit + 1 < std::size(kUnits) && bytes / divisor >= 1024) {
    divisor *= 1024;
    ++unit;
  }
  const std::uint64_t whole = bytes / divisor;
  // The remainder is below the divisor, so this is 0 to 9, cut off and not rounded: 2047 bytes
  // give 1 whole and 1023 * 10 / 1024 = 9, hence "1.9 KiB".
  const std::uint64_t tenths =
      static_cast<std::uint64_t>(static_cast<unsigned __int128>(bytes % divisor) * 10 / divisor);
  return std::to_string(whole) + "." + std::to_string(tenths) + " " + kUnits[unit];
}

std::string openedText(const StorageReport& storage) {
  std::string text = "disk " + std::to_string(storage.disk) + "\n";
  if (storage.letter != 0) text += "drive " + driveText(storage.letter) + "\n";
  if (!storage.folder.empty()) {
    // Said before a copy starts: a larger file would fail only after gigabytes were written.
    text += "folder " + storage.folder + "\n";
    // FAT32 keeps a file's length in 32 bits, so 2^32 - 1 bytes is the most it can record.
    text += "limit FAT32: files up to 4 GiB - 1 byte each\n";
  }
  return text;
}

std::string listTable(const std::vector<StorageReport>& storages) {
  if (storages.empty()) return "No storage is open.\n";
  // The header is an ordinary row, so its words count towards the column widths too.
  std::vector<std::vector<std::string>> rows = {{"DISK", "DRIVE", "ACCESS", "SIZE", "NAME", "PATH"}};
  for (const auto& s : storages) {
    rows.push_back({std::to_string(s.disk), s.letter != 0 ? driveText(s.letter) : "-", s.readOnly ? "ro" : "rw",
                    humanSize(s.size), s.name, s.path});
  }
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], columns(row[i]));
  }
  std::string text;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      text += row[i];
      // The last column gets no padding, so short paths leave no blanks at the end of a line.
      if (i + 1 == row.size()) break;
      // Sizes line up on the right, as numbers do.
      const std::string padding(widths[i] - columns(row[i]) + 2, ' ');
      // Column 3 is SIZE, so this index must follow the order of the header row. The cell is
      // already in text: its fill is inserted in front of it and the gap of two goes behind. "512
      // B" in a column 8 wide gets 3 spaces before and 2 after.
      if (i == 3) {
        text.insert(text.size() - row[i].size(), padding.substr(2));
        text += "  ";
      } else {
        text += padding;
      }
    }
    text += "\n";
  }
  return text;
}

std::string listTabSeparated(const std::vector<StorageReport>& storages) {
  std::string text;
  for (const auto& s : storages) {
    text += std::to_string(s.disk) + "\t" + (s.letter != 0 ? driveText(s.letter) : "-") + "\t" +
            (s.readOnly ? "ro" : "rw") + "\t" + std::to_string(s.size) + "\t" + s.name + "\t" + s.path + "\n";
  }
  return text;
}

std::string infoText(const StorageInfo& info) {
  std::string text = "path\t" + info.path + "\nkind\t" + (info.inImage ? "iso" : "volume") + "\nname\t" + info.name +
                     "\ncreator\t" + info.creator + "\ncreated\t" + info.created + "\n";
  // The test is on inImage, not on the value, so an offset of 0 is still printed.
  if (info.inImage) text += "offset\t" + std::to_string(info.offset) + "\n";
  if (info.disk) text += "disk\t" + std::to_string(*info.disk) + "\n";
  return text;
}

std::string narrow(const std::u16string& text) {
  std::string s = platform::utf16ToUtf8(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace quor::cli
