// The sectors a FAT file system lives on, as the engine sees them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/sector.h"

namespace quor::fat {

inline constexpr std::size_t kDeviceSectorSize = base::kSectorSize;

// Transfers are whole 512-byte sectors; a run of contiguous sectors comes as one call so the
// device can move it as one transfer. Every call returns 0 or a negative errno.
class SectorDevice {
 public:
  virtual ~SectorDevice() = default;
  virtual std::uint64_t sectorCount() const = 0;
  virtual bool writable() const = 0;
  [[nodiscard]] virtual int read(std::uint64_t firstSector, std::span<std::byte> out) = 0;
  [[nodiscard]] virtual int write(std::uint64_t firstSector, std::span<const std::byte> in) = 0;
  // Everything written so far becomes durable.
  [[nodiscard]] virtual int flush() = 0;
};

}  // namespace quor::fat
