// FAT's date and time fields in the process's local time: 2-second times, 10 ms creation field.
#pragma once

#include <cstdint>
#include <ctime>

namespace quor::fat {

struct DosTime {
  std::uint16_t date = 0;
  std::uint16_t time = 0;
  std::uint8_t hundredths = 0;  // 0-199: the odd second and the hundredths of the creation time
};

// Times before 1980 or after 2107 are clamped to the first or last time FAT can hold.
DosTime toDosTime(const timespec& t);
// A zero or impossible date gives the epoch.
timespec fromDosTime(std::uint16_t date, std::uint16_t time, std::uint8_t hundredths = 0);

}  // namespace quor::fat
