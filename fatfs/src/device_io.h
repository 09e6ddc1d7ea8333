// Byte-range transfers on the sector device, kept inside the volume's bounds.
#pragma once

#include <cstdint>
#include <span>

#include "fatfs/sector_device.h"

namespace quor::fat {

class DeviceIo {
 public:
  DeviceIo(SectorDevice& device, std::uint64_t limitBytes) : device_(device), limit_(limitBytes) {}
  void setLimit(std::uint64_t limitBytes) { limit_ = limitBytes; }
  // Sector-aligned ranges go to the device as one call; partial sectors are read and merged.
  [[nodiscard]] int read(std::uint64_t offset, std::span<std::uint8_t> out);
  [[nodiscard]] int write(std::uint64_t offset, std::span<const std::uint8_t> in);
  [[nodiscard]] int zero(std::uint64_t offset, std::uint64_t length);
  [[nodiscard]] int flush() { return device_.flush(); }
  SectorDevice& device() { return device_; }

 private:
  bool inside(std::uint64_t offset, std::uint64_t length) const {
    return offset <= limit_ && length <= limit_ - offset;
  }
  SectorDevice& device_;
  std::uint64_t limit_;
};

}  // namespace quor::fat
