// The sectors of an opened disk as the FAT engine's device: every transfer is a synchronous
// request to the disk device, so each byte passes the disk's I/O queue and its encryption.
#pragma once

#include <cstdint>
#include <memory>

#include "fatfs/volume.h"
#include "kernel/kernel.h"

namespace quor::mount {

class DiskSectors final : public fat::SectorDevice {
 public:
  // `bytes` is the disk's length; a trailing part sector is not used.
  DiskSectors(kernel::Kernel& kernel, std::shared_ptr<kernel::DeviceObject> disk, std::int64_t bytes, bool writable);

  std::uint64_t sectorCount() const override { return sectors_; }
  bool writable() const override { return writable_; }
  int read(std::uint64_t firstSector, std::span<std::byte> out) override;
  int write(std::uint64_t firstSector, std::span<const std::byte> in) override;
  // The disk's flush request, which the disk answers with an fdatasync of its container.
  int flush() override;

 private:
  kernel::Kernel& kernel_;
  std::shared_ptr<kernel::DeviceObject> disk_;
  std::uint64_t sectors_;
  bool writable_;
};

// The errno that stands for a failed disk request.
int errnoOfDiskStatus(kernel::NtStatus status);

}  // namespace quor::mount
