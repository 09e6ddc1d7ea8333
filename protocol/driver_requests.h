// The request protocol of the control device and the virtual disks: codes, record layouts and the
// constants both the driver and its clients rely on. Records are little-endian byte layouts; the
// offsets here are the only description of them in code. The header depends on nothing but base/
// and the standard storage codes, so the programs' client library shares it with the driver; the
// names sit in an inline namespace that a client can pull into its own scope whole.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/sector.h"
#include "protocol/storage_codes.h"

namespace quor::driver {
inline namespace requests {

inline constexpr std::uint32_t kControlDeviceType = 0x8383;
inline constexpr std::uint32_t kDiskDeviceType = 0x8384;

inline constexpr char kControlDeviceName[] = "\\Device\\QuorvaneCtl";
inline constexpr char kControlLinkName[] = "\\DosDevices\\QuorvaneCtl";
inline constexpr char kDiskDeviceNamePrefix[] = "\\Device\\QuorvaneDisk";
inline constexpr char kDiskLinkNamePrefix[] = "\\DosDevices\\QuorvaneDisk";

// Extension signatures, read as the four characters in memory order.
inline constexpr std::uint32_t kControlSignature = 0x54435651;  // "QVCT"
inline constexpr std::uint32_t kDiskSignature = 0x53445651;     // "QVDS"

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

// A disk also answers the platform's standard storage requests and the file-system controls a
// program sends on an opened disk (protocol/storage_codes.h, in quor::kernel); these are three of
// them under the names this driver's documentation gives them.
inline constexpr std::uint32_t IOCTL_VIDAVEZ_CHECK_VERIFY = kernel::IOCTL_STORAGE_CHECK_VERIFY;
inline constexpr std::uint32_t IOCTL_VIDAVEZ_CHECK_VERIFY2 = kernel::IOCTL_STORAGE_CHECK_VERIFY2;
inline constexpr std::uint32_t IOCTL_VIDAVEZ_MEDIA_REMOVAL = kernel::IOCTL_STORAGE_MEDIA_REMOVAL;

// The user data a volume keeps: SET_USER_DATA takes at most this many bytes, and GET_USER_DATA and
// READ_USER_DATA want room for all of them.
inline constexpr std::size_t kMaxUserData = 3072;

// A code whose function number (bits 2 to 13 of the code) has bit 0x100 set carries a PIN, a
// password or a key and arrives in the secure envelope.
inline constexpr std::uint32_t kSecureFunctionBit = 0x100;
constexpr bool isSecureCode(std::uint32_t code) { return (((code >> 2) & 0xFFF) & kSecureFunctionBit) != 0; }

// DriverVersion: Major, Minor, Build, Revision (u16 each), the version of the driver's build.
inline constexpr std::size_t kDriverVersionSize = 8;

inline constexpr std::size_t kDiskListMinimum = 16;
// DiskEvent: DiskNumber u64, Kind u8, Detail u8, NameLength u16, then the name and a UTF-16
// terminator; a waiter whose output cannot hold all of it gets the fixed part and Information 16.
inline constexpr std::size_t kDiskEventFixedPart = 12;
inline constexpr std::size_t kDiskEventMinimum = 16;

// VolumeProbe: Offset u64, PathLength u16, Path.
struct VolumeProbeRecord {
  static constexpr std::size_t kOffset = 0;
  static constexpr std::size_t kPathLength = 8;
  static constexpr std::size_t kPath = 10;
  static constexpr std::size_t kMinimum = 16;
  static constexpr std::size_t kFixedPart = 14;
};

// AttachInfo: IsDevice u8, ReadOnly u8, reserved, Offset i64, Length i64, PathLength u16, Path.
struct AttachInfoRecord {
  static constexpr std::size_t kIsDevice = 0;
  static constexpr std::size_t kReadOnly = 1;
  static constexpr std::size_t kOffset = 8;
  static constexpr std::size_t kLength = 16;
  static constexpr std::size_t kPathLength = 24;
  static constexpr std::size_t kPath = 26;
  static constexpr std::size_t kMinimum = 32;
};

// DiskInfo: DataSize, DataOffset, HeaderSize, VolumeOffset (i64 each), VolumeId[16], ReadOnly u8,
// IsDevice u8, DriveLetter u16, PathLength u16, Path.
struct DiskInfoRecord {
  static constexpr std::size_t kDataSize = 0;
  static constexpr std::size_t kDataOffset = 8;
  static constexpr std::size_t kHeaderSize = 16;
  static constexpr std::size_t kVolumeOffset = 24;
  static constexpr std::size_t kVolumeId = 32;
  static constexpr std::size_t kReadOnly = 48;
  static constexpr std::size_t kIsDevice = 49;
  static constexpr std::size_t kDriveLetter = 50;
  static constexpr std::size_t kPathLength = 52;
  static constexpr std::size_t kPath = 54;
  static constexpr std::size_t kMinimum = 56;
};

// OpenFileInfo (`ofi`): PINSize u8, PIN[63], LayoutSize u8, Layout[63].
struct OpenFileInfoRecord {
  static constexpr std::size_t kPinSize = 0;
  static constexpr std::size_t kPin = 1;
  static constexpr std::size_t kLayoutSize = 64;
  static constexpr std::size_t kLayout = 65;
  static constexpr std::size_t kSize = 128;
};

// CreateFileInfo (`cfi`): PasswordSize u8, Password[63].
struct CreateFileInfoRecord {
  static constexpr std::size_t kPasswordSize = 0;
  static constexpr std::size_t kPassword = 1;
  static constexpr std::size_t kSize = 64;
};

// KeyInfo: KeySize u8, Key[16].
struct KeyInfoRecord {
  static constexpr std::size_t kKeySize = 0;
  static constexpr std::size_t kKey = 1;
};

// RecreateInfo: PasswordSize u8, Password[63], VolumeId[16], KeySize u8, Key[16].
struct RecreateInfoRecord {
  static constexpr std::size_t kPasswordSize = 0;
  static constexpr std::size_t kPassword = 1;
  static constexpr std::size_t kVolumeId = 64;
  static constexpr std::size_t kKeySize = 80;
  static constexpr std::size_t kKey = 81;
};

using base::kSectorSize;
inline constexpr std::int64_t kHeaderBytes = 4096;

}  // namespace requests
}  // namespace quor::driver
