// The driver's request codes and record sizes as the programs see them. Record layouts are
// little-endian; the offsets are written out where the records are built and read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor {

// Control device requests.
inline constexpr std::uint32_t IOCTL_CTL_LIST_DISKS = 0x83836004;
inline constexpr std::uint32_t IOCTL_CTL_WAIT_EVENT = 0x83836008;
inline constexpr std::uint32_t IOCTL_CTL_INVALIDATE_VOLUME = 0x8383600C;
inline constexpr std::uint32_t IOCTL_CTL_PROBE_VOLUME = 0x83836010;
inline constexpr std::uint32_t IOCTL_CTL_GET_VERSION = 0x83836014;
inline constexpr std::uint32_t IOCTL_CTL_LIST_DISK_INTERFACES = 0x83836018;
inline constexpr std::uint32_t IOCTL_CTL_GET_DEVICE_SIZE = 0x8383601C;
inline constexpr std::uint32_t IOCTL_CTL_COUNT_DELETED_DISKS = 0x83836020;
inline constexpr std::uint32_t IOCTL_CTL_REMOVE_ALL_DISKS = 0x83836024;
inline constexpr std::uint32_t IOCTL_CTL_READ_USER_DATA = 0x83836028;
inline constexpr std::uint32_t IOCTL_CTL_READ_VOLUME_ID = 0x83836030;
inline constexpr std::uint32_t IOCTL_CTL_CREATE_DISK = 0x8383E034;
inline constexpr std::uint32_t IOCTL_CTL_REMOVE_DISK = 0x8383E400;
inline constexpr std::uint32_t IOCTL_CTL_KEY_AGREEMENT = 0x8383E000;

// Virtual disk requests.
inline constexpr std::uint32_t IOCTL_VD_GET_INFO = 0x83846008;
inline constexpr std::uint32_t IOCTL_VD_SET_USER_DATA = 0x8384600C;
inline constexpr std::uint32_t IOCTL_VD_GET_USER_DATA = 0x83846010;
inline constexpr std::uint32_t IOCTL_VD_CHECK_BACKING = 0x83846018;
inline constexpr std::uint32_t IOCTL_VD_VERIFY_BACKING = 0x8384601C;
inline constexpr std::uint32_t IOCTL_VD_OPEN_RAW = 0x8384E000;
inline constexpr std::uint32_t IOCTL_VD_CLOSE = 0x8384E004;
inline constexpr std::uint32_t IOCTL_VD_ASSIGN_LETTER = 0x8384E014;
inline constexpr std::uint32_t IOCTL_VD_ATTACH = 0x8384E020;
inline constexpr std::uint32_t IOCTL_VD_OPEN_PIN = 0x8384E400;
inline constexpr std::uint32_t IOCTL_VD_CREATE_PASSWORD = 0x8384E404;
inline constexpr std::uint32_t IOCTL_VD_OPEN_KEY = 0x8384E408;
inline constexpr std::uint32_t IOCTL_VD_CREATE_KEY = 0x8384E40C;

// Standard disk requests used to format a new volume.
inline constexpr std::uint32_t IOCTL_DISK_GET_PARTITION_INFO_EX = 0x00070048;
inline constexpr std::uint32_t IOCTL_DISK_GET_LENGTH_INFO = 0x0007405C;

// Bit 0x100 of the function number: the input travels in the secure envelope.
inline constexpr std::uint32_t kSecureCodeBit = 0x400;
constexpr bool isSecureCode(std::uint32_t code) { return (code & kSecureCodeBit) != 0; }

inline constexpr std::size_t kMaxUserData = 3072;
inline constexpr std::size_t kOpenFileInfoSize = 128;
inline constexpr std::size_t kCreateFileInfoSize = 64;
inline constexpr std::size_t kMaxSecretText = 63;  // PIN, Layout and Password fields

// Disk numbers come back as all ones when no disk matches.
inline constexpr std::uint64_t kNoDisk = ~std::uint64_t{0};

inline constexpr char kControlDevicePath[] = "\\\\.\\QuorvaneCtl";

}  // namespace quor
