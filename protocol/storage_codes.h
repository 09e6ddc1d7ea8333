// The platform's standard requests to disks, storage devices, CD-ROM drives and volumes, with
// their usual numbers, so that drivers written for the reference platform send and answer what
// they always did. The driver's and the mount manager's code headers take them from here.
#pragma once

#include <cstdint>

namespace quor::kernel {

inline constexpr std::uint32_t IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x00070000;
inline constexpr std::uint32_t IOCTL_DISK_GET_PARTITION_INFO = 0x00074004;
inline constexpr std::uint32_t IOCTL_DISK_SET_PARTITION_INFO = 0x0007C008;
inline constexpr std::uint32_t IOCTL_DISK_VERIFY = 0x00070014;
inline constexpr std::uint32_t IOCTL_DISK_IS_WRITABLE = 0x00070024;
inline constexpr std::uint32_t IOCTL_DISK_GET_PARTITION_INFO_EX = 0x00070048;
inline constexpr std::uint32_t IOCTL_DISK_GET_LENGTH_INFO = 0x0007405C;
inline constexpr std::uint32_t IOCTL_DISK_CHECK_VERIFY = 0x00074800;
inline constexpr std::uint32_t IOCTL_DISK_MEDIA_REMOVAL = 0x00074804;
inline constexpr std::uint32_t IOCTL_STORAGE_CHECK_VERIFY = 0x002D4800;
inline constexpr std::uint32_t IOCTL_STORAGE_CHECK_VERIFY2 = 0x002D0800;
inline constexpr std::uint32_t IOCTL_STORAGE_MEDIA_REMOVAL = 0x002D4804;
inline constexpr std::uint32_t IOCTL_CDROM_GET_DRIVE_GEOMETRY = 0x0002404C;
inline constexpr std::uint32_t IOCTL_CDROM_CHECK_VERIFY = 0x00024800;

// The queries a mount manager sends to an arriving volume.
inline constexpr std::uint32_t IOCTL_MOUNTDEV_QUERY_UNIQUE_ID = 0x004D0000;
inline constexpr std::uint32_t IOCTL_MOUNTDEV_QUERY_DEVICE_NAME = 0x004D0008;
inline constexpr std::uint32_t IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME = 0x004D000C;

// File-system controls on an opened volume.
inline constexpr std::uint32_t FSCTL_LOCK_VOLUME = 0x00090018;
inline constexpr std::uint32_t FSCTL_UNLOCK_VOLUME = 0x0009001C;
inline constexpr std::uint32_t FSCTL_DISMOUNT_VOLUME = 0x00090020;

}  // namespace quor::kernel
