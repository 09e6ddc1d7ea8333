// Conversion between POSIX times and FAT's local date and time fields.
#include "dos_time.h"

namespace quor::fat {

// Packs local calendar time into FAT's bit fields and unpacks it again, with years counted from
// 1980 and seconds stored in steps of two. Both directions depend on the process's time zone.
DosTime toDosTime(const timespec& t) {
  std::tm local{};
  const std::time_t seconds = t.tv_sec;
  DosTime out;
  if (!localtime_r(&seconds, &local) || local.tm_year < 80) {
    out.date = (1 << 5) | 1;
    return out;
  }
  if (local.tm_year > 207) {
    out.date = static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31);
    out.time = static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29);
    return out;
  }
  out.date = static_cast<std::uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  out.time = static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  const int second = local.tm_sec > 59 ? 59 : local.tm_sec;
  // 13.57 seconds is stored as 6 in the time field, meaning 12 seconds, and 157 here; fromDosTime
  // adds the two back together.
  out.hundredths = static_cast<std::uint8_t>((second % 2) * 100 + t.tv_nsec / 10000000);
  return out;
}

timespec fromDosTime(std::uint16_t date, std::uint16_t time, std::uint8_t hundredths) {
  const int day = date & 0x1F;
  const int month = (date >> 5) & 0x0F;
  if (day == 0 || month == 0 || month > 12) return {};
  std::tm local{};
  local.tm_year = (date >> 9) + 80;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = time >> 11;
  local.tm_min = (time >> 5) & 0x3F;
  local.tm_sec = (time & 0x1F) * 2;
  if (hundredths > 199) hundredths = 0;
  local.tm_sec += hundredths / 100;
  // FAT stores no daylight-saving flag, so mktime is left to work it out for the date.
  local.tm_isdst = -1;
  const std::time_t seconds = mktime(&local);
  if (seconds == static_cast<std::time_t>(-1)) return {};
  return timespec{seconds, static_cast<long>(hundredths % 100) * 10000000};
}

}  // namespace quor::fat
