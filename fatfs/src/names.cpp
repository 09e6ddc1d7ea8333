// Long and short FAT names: UTF conversion, validation, the 8.3 basis with numeric tails.
#include "names.h"

#include <algorithm>

namespace quor::fat {
namespace {

// Code page 437, 0x80-0xFF: the OEM code page short names are read in.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

bool reservedInLongName(char16_t c) {
  return c < 0x20 || c == u'"' || c == u'*' || c == u'/' || c == u':' || c == u'<' || c == u'>' || c == u'?' ||
         c == u'\\' || c == u'|';
}

// Characters a short name may hold as they are (after upper-casing), ASCII only so that every
// code page reads them the same.
bool allowedInShortName(char16_t c) {
  // Lower-case letters fail this test, so callers upper-case first. Space and period are missing
  // from the list too, and that is how "a b" and the second period of "a.b.c" are refused as exact
  // 8.3 names.
  if ((c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) return true;
  return std::u16string_view(u"!#$%&'()-@^_`{}~").find(c) != std::u16string_view::npos;
}

bool isLowerAscii(char16_t c) { return c >= u'a' && c <= u'z'; }
bool isUpperAscii(char16_t c) { return c >= u'A' && c <= u'Z'; }

// The name as an exact 8.3 name, if it is one: returns the case flags, or nullopt when the name
// needs a long entry (mixed case within a part, or anything that does not fit).
std::optional<NamePlan> exactShortName(std::u16string_view name) {
  // The split is at the first period. Without one, substr(0, npos) takes the whole name as the
  // base. ".profile" has an empty base and "name." an empty extension, so both are turned down
  // below.
  const auto dot = name.find(u'.');
  const auto base = name.substr(0, dot);
  const auto ext = dot == std::u16string_view::npos ? std::u16string_view{} : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return std::nullopt;
  if (dot != std::u16string_view::npos && ext.empty()) return std::nullopt;
  NamePlan plan;
  plan.shortName.fill(' ');
  auto part = [&](std::u16string_view text, std::size_t at, std::uint8_t lowerFlag) {
    bool lower = false, upper = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char16_t c = text[i];
      lower |= isLowerAscii(c);
      upper |= isUpperAscii(c);
      const char16_t u = isLowerAscii(c) ? static_cast<char16_t>(c - 32) : c;
      if (!allowedInShortName(u)) return false;
      plan.shortName[at + i] = static_cast<std::uint8_t>(u);
    }
    // "ReadMe.txt" still yields README/TXT, but with needsLongName set, since one flag per part
    // cannot describe mixed case. "readme.TXT" needs only kLowerBase. A part without letters, such
    // as "123", sets neither.
    if (lower && upper) plan.needsLongName = true;
    if (lower && !upper) plan.caseFlags |= lowerFlag;
    return true;
  };
  if (!part(base, 0, kLowerBase) || !part(ext, 8, kLowerExt)) return std::nullopt;
  // One part may have set its flag before the other turned out mixed. The long name carries the
  // spelling then, so no flag is kept.
  if (plan.needsLongName) plan.caseFlags = 0;
  return plan;
}

}  // namespace

char16_t upcase(char16_t c) {
  if (c < 0x80) return isLowerAscii(c) ? static_cast<char16_t>(c - 32) : c;
  // These blocks keep upper case 32 below lower case: 0xE9 becomes 0xC9 and 0x430 becomes 0x410.
  // 0xF7 is the division sign and 0x3C2 the final sigma, which has no capital at that distance.
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) || (c >= 0x430 && c <= 0x44F)) {
    return static_cast<char16_t>(c - 32);
  }
  if (c == 0xFF) return 0x178;
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 80);
  if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<char16_t>(c - 32);
  // Latin Extended-A and Cyrillic pairs: upper case on the even code point.
  if (((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177) || (c >= 0x460 && c <= 0x4BF)) && (c & 1)) {
    return static_cast<char16_t>(c - 1);
  }
  // Here the pairs start on an odd code point, so the even one is lower case: 0x13A becomes 0x139.
  if (((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) && !(c & 1)) {
    return static_cast<char16_t>(c - 1);
  }
  return c;
}

// Each unit maps to exactly one unit, so the length never changes. Surrogates fall in none of the
// ranges and pass through as they are.
std::u16string upcase(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = upcase(c);
  return out;
}

bool validLongName(std::u16string_view name) {
  if (name.empty() || name.size() > kMaxLongNameUnits || name == u"." || name == u"..") return false;
  // back() needs a non-empty string, which the check above has ensured.
  if (name.back() == u' ' || name.back() == u'.') return false;
  return std::none_of(name.begin(), name.end(), reservedInLongName);
}

std::optional<NamePlan> planName(std::u16string_view longName, const std::function<bool(const ShortName&)>& taken) {
  // An exact name that is already taken falls through to the numeric tails: with README/TXT in
  // use, "ReadMe.txt" becomes README~1/TXT.
  if (auto exact = exactShortName(longName)) {
    if (!taken(exact->shortName)) return exact;
  }
  // The basis: spaces and leading periods dropped, the last period splits base and extension,
  // characters a short name cannot hold become '_'.
  std::u16string stripped;
  for (char16_t c : longName) {
    // Spaces go wherever they stand, periods only while nothing has been kept yet. ".bashrc"
    // becomes "bashrc", which then has no period left to split at.
    if (c == u' ' || (c == u'.' && stripped.empty())) continue;
    stripped.push_back(c);
  }
  const auto lastDot = stripped.rfind(u'.');
  std::u16string base, ext;
  for (std::size_t i = 0; i < stripped.size(); ++i) {
    const char16_t c = stripped[i];
    // Periods before the last one are dropped from the base: "a.b.c" gives base "ab" and extension
    // "c". When there is no period, lastDot is npos, which i never reaches, so everything goes to
    // the base.
    if (i == lastDot) continue;
    if (lastDot != std::u16string::npos && i > lastDot) {
      ext.push_back(c);
    } else if (c != u'.') {
      base.push_back(c);
    }
  }
  auto toShort = [](char16_t c) -> std::uint8_t {
    // Works on single UTF-16 units, so a character stored as a surrogate pair turns into two
    // underscores.
    const char16_t u = isLowerAscii(c) ? static_cast<char16_t>(c - 32) : c;
    return allowedInShortName(u) ? static_cast<std::uint8_t>(u) : '_';
  };
  std::string baseBytes, extBytes;
  for (char16_t c : base) baseBytes.push_back(static_cast<char>(toShort(c)));
  for (std::size_t i = 0; i < ext.size() && i < 3; ++i) extBytes.push_back(static_cast<char>(toShort(ext[i])));
  // A name made only of spaces and periods leaves nothing in front of the tail, so an underscore
  // fills in.
  if (baseBytes.empty()) baseBytes = "_";

  NamePlan plan;
  plan.needsLongName = true;
  for (unsigned tail = 1; tail <= 999999; ++tail) {
    const std::string suffix = "~" + std::to_string(tail);
    // The head shrinks as the tail grows: LONGFILENAME gives LONGFI~1, then LONGF~10, and at the
    // last tail L~999999. The suffix has at most 7 characters, so the subtraction cannot wrap and
    // one base character always remains.
    const std::string head = baseBytes.substr(0, 8 - suffix.size());
    plan.shortName.fill(' ');
    std::copy(head.begin(), head.end(), plan.shortName.begin());
    std::copy(suffix.begin(), suffix.end(), plan.shortName.begin() + static_cast<long>(head.size()));
    std::copy(extBytes.begin(), extBytes.end(), plan.shortName.begin() + 8);
    if (!taken(plan.shortName)) return plan;
  }
  return std::nullopt;
}

std::uint8_t shortNameChecksum(const ShortName& name) {
  std::uint8_t sum = 0;
  // Rotates the sum right by one bit, then adds the byte modulo 256. After 0x41 the sum is 0x41;
  // adding 0x42 gives 0x80 + 0x20 + 0x42 = 0xE2. The order of the bytes therefore matters.
  for (std::uint8_t b : name) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + b);
  return sum;
}

std::u16string shortNameForDisplay(const ShortName& name, std::uint8_t caseFlags) {
  auto decode = [](std::uint8_t b, bool lower) -> char16_t {
    if (b >= 0x80) return kCp437High[b - 0x80];
    if (lower && b >= 'A' && b <= 'Z') return static_cast<char16_t>(b + 32);
    return b;
  };
  std::u16string out;
  // Padding is trimmed from the end only, so a space inside the name survives. An all-blank name
  // gives an empty string, which the label decoding in Volume::Impl::init relies on.
  int baseEnd = 8;
  while (baseEnd > 0 && name[baseEnd - 1] == ' ') --baseEnd;
  for (int i = 0; i < baseEnd; ++i) {
    // A first byte of 0xE5 marks a deleted entry, so a name that really starts with that byte is
    // stored with 0x05 and turned back here.
    const std::uint8_t b = (i == 0 && name[0] == 0x05) ? 0xE5 : name[i];
    out.push_back(decode(b, caseFlags & kLowerBase));
  }
  int extEnd = 11;
  while (extEnd > 8 && name[extEnd - 1] == ' ') --extEnd;
  if (extEnd > 8) out.push_back(u'.');
  for (int i = 8; i < extEnd; ++i) out.push_back(decode(name[i], caseFlags & kLowerExt));
  return out;
}

}  // namespace quor::fat
