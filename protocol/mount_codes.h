// Request codes and record layouts that the mount manager, file systems and storage devices
// answer, with their usual numbers so that drivers written for the reference platform send what
// they always sent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/drive_record.h"
#include "protocol/io_codes.h"
#include "protocol/storage_codes.h"

namespace quor::mount {

using kernel::ctlCode;

inline constexpr char kMountManagerDeviceName[] = "\\Device\\MountPointManager";

inline constexpr std::uint32_t kMountMgrType = 0x6D;  // 'm'
inline constexpr std::uint32_t IOCTL_MOUNTMGR_DELETE_POINTS =
    ctlCode(kMountMgrType, 1, kernel::METHOD_BUFFERED, kernel::FILE_READ_ACCESS | kernel::FILE_WRITE_ACCESS);
inline constexpr std::uint32_t IOCTL_MOUNTMGR_QUERY_POINTS =
    ctlCode(kMountMgrType, 2, kernel::METHOD_BUFFERED, kernel::FILE_ANY_ACCESS);
inline constexpr std::uint32_t IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION =
    ctlCode(kMountMgrType, 11, kernel::METHOD_BUFFERED, kernel::FILE_READ_ACCESS);

// The queries a mount manager sends to an arriving volume, the file-system controls on an opened
// volume and the storage requests that the storage devices of other volumes answer are the
// platform's standard codes (protocol/storage_codes.h, in quor::kernel).

// MOUNTMGR_MOUNT_POINT: SymbolicLinkNameOffset u32, SymbolicLinkNameLength u16, reserved u16,
// UniqueIdOffset u32, UniqueIdLength u16, reserved u16, DeviceNameOffset u32,
// DeviceNameLength u16, reserved u16. Offsets count from the record's start.
struct MountPointRecord {
  static constexpr std::size_t kLinkOffset = 0;
  static constexpr std::size_t kLinkLength = 4;
  static constexpr std::size_t kUniqueIdOffset = 8;
  static constexpr std::size_t kUniqueIdLength = 12;
  static constexpr std::size_t kDeviceOffset = 16;
  static constexpr std::size_t kDeviceLength = 20;
  static constexpr std::size_t kSize = 24;
};
// MOUNTMGR_MOUNT_POINTS: Size u32, NumberOfMountPoints u32, the records, then their strings.
inline constexpr std::size_t kMountPointsHeader = 8;

// The interface class of disks; it ends every disk interface name.
inline constexpr char kDiskInterfaceClass[] = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

}  // namespace quor::mount
