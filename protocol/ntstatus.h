// Status codes of the kernel layer and of every driver built on it. The numbers are the real
// NTSTATUS values, because they travel unchanged to user mode, where the platform library turns
// them into Windows error codes. Header-only so that user-mode code can share the vocabulary
// without linking the kernel layer.
#pragma once

#include <cstdint>

namespace quor::kernel {

using NtStatus = std::uint32_t;

// The values below are grouped by severity, which is held in the top two bits: those starting with
// 0x0 are successes, with 0x8 warnings and with 0xC errors. The group a value falls in decides
// what ntSuccess, ntWarning and ntError say about it, so a constant's number is part of its
// behaviour.
inline constexpr NtStatus STATUS_SUCCESS = 0x00000000;
// The same number as STATUS_SUCCESS: a wait satisfied by its first object cannot be told from
// plain success by value. ntStatusName therefore prints it as STATUS_SUCCESS.
inline constexpr NtStatus STATUS_WAIT_0 = 0x00000000;
// Has success severity, so ntSuccess returns true for a wait that timed out. Code that cares must
// compare with this value explicitly.
inline constexpr NtStatus STATUS_TIMEOUT = 0x00000102;
// Also passes ntSuccess, although the operation has not finished yet. Check for it before using
// any results.
inline constexpr NtStatus STATUS_PENDING = 0x00000103;
// A success that says the enumeration has more to give; contrast STATUS_NO_MORE_ENTRIES, which is
// a warning and fails ntSuccess.
inline constexpr NtStatus STATUS_MORE_ENTRIES = 0x00000105;

// A warning, not an error: the output was filled as far as it went and the rest did not fit.
// ntSuccess is false for it, so a caller that treats every non-success as a failure throws away
// usable data. STATUS_BUFFER_TOO_SMALL is the error counterpart.
inline constexpr NtStatus STATUS_BUFFER_OVERFLOW = 0x80000005;
inline constexpr NtStatus STATUS_NO_MORE_ENTRIES = 0x8000001A;
inline constexpr NtStatus STATUS_VERIFY_REQUIRED = 0x80000016;
// Busy is a warning here, so ntError returns false for it, while ntSuccess returns false as well.
inline constexpr NtStatus STATUS_DEVICE_BUSY = 0x80000011;

// From here on both top bits are set, so ntError is true for each value down to the end of the
// list.
inline constexpr NtStatus STATUS_UNSUCCESSFUL = 0xC0000001;
inline constexpr NtStatus STATUS_NOT_IMPLEMENTED = 0xC0000002;
inline constexpr NtStatus STATUS_INVALID_HANDLE = 0xC0000008;
// The single status unwrapEnvelope gives for every refusal, whether the length, the declared
// payload size or the magic was wrong, so the caller cannot tell which check failed.
inline constexpr NtStatus STATUS_INVALID_PARAMETER = 0xC000000D;
inline constexpr NtStatus STATUS_NO_SUCH_DEVICE = 0xC000000E;
inline constexpr NtStatus STATUS_NO_SUCH_FILE = 0xC000000F;
inline constexpr NtStatus STATUS_INVALID_DEVICE_REQUEST = 0xC0000010;
inline constexpr NtStatus STATUS_END_OF_FILE = 0xC0000011;
inline constexpr NtStatus STATUS_NO_MEDIA_IN_DEVICE = 0xC0000013;
inline constexpr NtStatus STATUS_NO_MEMORY = 0xC0000017;
inline constexpr NtStatus STATUS_ACCESS_DENIED = 0xC0000022;
inline constexpr NtStatus STATUS_BUFFER_TOO_SMALL = 0xC0000023;
inline constexpr NtStatus STATUS_OBJECT_TYPE_MISMATCH = 0xC0000024;
inline constexpr NtStatus STATUS_OBJECT_NAME_INVALID = 0xC0000033;
// The last name in the path is missing; STATUS_OBJECT_PATH_NOT_FOUND is for a missing directory
// before it.
inline constexpr NtStatus STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034;
inline constexpr NtStatus STATUS_OBJECT_NAME_COLLISION = 0xC0000035;
inline constexpr NtStatus STATUS_OBJECT_PATH_INVALID = 0xC0000039;
inline constexpr NtStatus STATUS_OBJECT_PATH_NOT_FOUND = 0xC000003A;
inline constexpr NtStatus STATUS_OBJECT_PATH_SYNTAX_BAD = 0xC000003B;
inline constexpr NtStatus STATUS_SHARING_VIOLATION = 0xC0000043;
inline constexpr NtStatus STATUS_QUOTA_EXCEEDED = 0xC0000044;
inline constexpr NtStatus STATUS_DELETE_PENDING = 0xC0000056;
inline constexpr NtStatus STATUS_PRIVILEGE_NOT_HELD = 0xC0000061;
inline constexpr NtStatus STATUS_WRONG_PASSWORD = 0xC000006A;
inline constexpr NtStatus STATUS_DISK_FULL = 0xC000007F;
inline constexpr NtStatus STATUS_INSUFFICIENT_RESOURCES = 0xC000009A;
inline constexpr NtStatus STATUS_MEDIA_WRITE_PROTECTED = 0xC00000A2;
inline constexpr NtStatus STATUS_DEVICE_NOT_READY = 0xC00000A3;
inline constexpr NtStatus STATUS_FILE_IS_A_DIRECTORY = 0xC00000BA;
inline constexpr NtStatus STATUS_NOT_SUPPORTED = 0xC00000BB;
inline constexpr NtStatus STATUS_INVALID_USER_BUFFER = 0xC00000E8;
inline constexpr NtStatus STATUS_FILE_CORRUPT_ERROR = 0xC0000102;
inline constexpr NtStatus STATUS_NOT_A_DIRECTORY = 0xC0000103;
inline constexpr NtStatus STATUS_TOO_MANY_OPENED_FILES = 0xC000011F;
inline constexpr NtStatus STATUS_CANCELLED = 0xC0000120;
inline constexpr NtStatus STATUS_DRIVER_INTERNAL_ERROR = 0xC0000183;
inline constexpr NtStatus STATUS_INVALID_DEVICE_STATE = 0xC0000184;
inline constexpr NtStatus STATUS_IO_DEVICE_ERROR = 0xC0000185;
inline constexpr NtStatus STATUS_NOT_FOUND = 0xC0000225;
inline constexpr NtStatus STATUS_VOLUME_DISMOUNTED = 0xC000026E;
inline constexpr NtStatus STATUS_DEVICE_REMOVED = 0xC00002B6;

// The severity is in the top two bits: 00 success, 01 information, 10 warning, 11 error.
constexpr bool ntSuccess(NtStatus s) { return (s >> 31) == 0; }
// Values from 0x40000000 to 0x7FFFFFFF. None of the constants above lies in that range, but
// ntSuccess accepts it too, because it looks at the top bit alone.
constexpr bool ntInformation(NtStatus s) { return (s >> 30) == 1; }
// STATUS_BUFFER_OVERFLOW, 0x80000005, shifted right by 30 gives 2 and so is a warning. The shift
// brings in zeros because NtStatus is unsigned; with a signed type a negative value would not
// compare equal to 2.
constexpr bool ntWarning(NtStatus s) { return (s >> 30) == 2; }
// Not the opposite of ntSuccess: a warning makes both false. STATUS_INVALID_PARAMETER, 0xC000000D,
// shifted right by 30 gives 3.
constexpr bool ntError(NtStatus s) { return (s >> 30) == 3; }

// The constant's name for messages and test output; "STATUS_(unnamed)" for values not listed.
constexpr const char* ntStatusName(NtStatus s) {
  // Every constant above has a case except STATUS_WAIT_0, whose value equals STATUS_SUCCESS and
  // would be a duplicate label. A new constant needs its own case here, or it will print as
  // unnamed. The results are string literals, so callers may keep the pointer and must not free
  // it.
  switch (s) {
    case STATUS_SUCCESS:
      return "STATUS_SUCCESS";
    case STATUS_TIMEOUT:
      return "STATUS_TIMEOUT";
    case STATUS_PENDING:
      return "STATUS_PENDING";
    case STATUS_MORE_ENTRIES:
      return "STATUS_MORE_ENTRIES";
    case STATUS_BUFFER_OVERFLOW:
      return "STATUS_BUFFER_OVERFLOW";
    case STATUS_NO_MORE_ENTRIES:
      return "STATUS_NO_MORE_ENTRIES";
    case STATUS_VERIFY_REQUIRED:
      return "STATUS_VERIFY_REQUIRED";
    case STATUS_DEVICE_BUSY:
      return "STATUS_DEVICE_BUSY";
    case STATUS_UNSUCCESSFUL:
      return "STATUS_UNSUCCESSFUL";
    case STATUS_NOT_IMPLEMENTED:
      return "STATUS_NOT_IMPLEMENTED";
    case STATUS_INVALID_HANDLE:
      return "STATUS_INVALID_HANDLE";
    case STATUS_INVALID_PARAMETER:
      return "STATUS_INVALID_PARAMETER";
    case STATUS_NO_SUCH_DEVICE:
      return "STATUS_NO_SUCH_DEVICE";
    case STATUS_NO_SUCH_FILE:
      return "STATUS_NO_SUCH_FILE";
    case STATUS_INVALID_DEVICE_REQUEST:
      return "STATUS_INVALID_DEVICE_REQUEST";
    case STATUS_END_OF_FILE:
      return "STATUS_END_OF_FILE";
    case STATUS_NO_MEDIA_IN_DEVICE:
      return "STATUS_NO_MEDIA_IN_DEVICE";
    case STATUS_NO_MEMORY:
      return "STATUS_NO_MEMORY";
    case STATUS_ACCESS_DENIED:
      return "STATUS_ACCESS_DENIED";
    case STATUS_BUFFER_TOO_SMALL:
      return "STATUS_BUFFER_TOO_SMALL";
    case STATUS_OBJECT_TYPE_MISMATCH:
      return "STATUS_OBJECT_TYPE_MISMATCH";
    case STATUS_OBJECT_NAME_INVALID:
      return "STATUS_OBJECT_NAME_INVALID";
    case STATUS_OBJECT_NAME_NOT_FOUND:
      return "STATUS_OBJECT_NAME_NOT_FOUND";
    case STATUS_OBJECT_NAME_COLLISION:
      return "STATUS_OBJECT_NAME_COLLISION";
    case STATUS_OBJECT_PATH_INVALID:
      return "STATUS_OBJECT_PATH_INVALID";
    case STATUS_OBJECT_PATH_NOT_FOUND:
      return "STATUS_OBJECT_PATH_NOT_FOUND";
    case STATUS_OBJECT_PATH_SYNTAX_BAD:
      return "STATUS_OBJECT_PATH_SYNTAX_BAD";
    case STATUS_SHARING_VIOLATION:
      return "STATUS_SHARING_VIOLATION";
    case STATUS_DELETE_PENDING:
      return "STATUS_DELETE_PENDING";
    case STATUS_PRIVILEGE_NOT_HELD:
      return "STATUS_PRIVILEGE_NOT_HELD";
    case STATUS_WRONG_PASSWORD:
      return "STATUS_WRONG_PASSWORD";
    case STATUS_DISK_FULL:
      return "STATUS_DISK_FULL";
    case STATUS_INSUFFICIENT_RESOURCES:
      return "STATUS_INSUFFICIENT_RESOURCES";
    case STATUS_QUOTA_EXCEEDED:
      return "STATUS_QUOTA_EXCEEDED";
    case STATUS_FILE_CORRUPT_ERROR:
      return "STATUS_FILE_CORRUPT_ERROR";
    case STATUS_MEDIA_WRITE_PROTECTED:
      return "STATUS_MEDIA_WRITE_PROTECTED";
    case STATUS_DEVICE_NOT_READY:
      return "STATUS_DEVICE_NOT_READY";
    case STATUS_FILE_IS_A_DIRECTORY:
      return "STATUS_FILE_IS_A_DIRECTORY";
    case STATUS_NOT_SUPPORTED:
      return "STATUS_NOT_SUPPORTED";
    case STATUS_INVALID_USER_BUFFER:
      return "STATUS_INVALID_USER_BUFFER";
    case STATUS_NOT_A_DIRECTORY:
      return "STATUS_NOT_A_DIRECTORY";
    case STATUS_TOO_MANY_OPENED_FILES:
      return "STATUS_TOO_MANY_OPENED_FILES";
    case STATUS_CANCELLED:
      return "STATUS_CANCELLED";
    case STATUS_DRIVER_INTERNAL_ERROR:
      return "STATUS_DRIVER_INTERNAL_ERROR";
    case STATUS_INVALID_DEVICE_STATE:
      return "STATUS_INVALID_DEVICE_STATE";
    case STATUS_IO_DEVICE_ERROR:
      return "STATUS_IO_DEVICE_ERROR";
    case STATUS_NOT_FOUND:
      return "STATUS_NOT_FOUND";
    case STATUS_VOLUME_DISMOUNTED:
      return "STATUS_VOLUME_DISMOUNTED";
    case STATUS_DEVICE_REMOVED:
      return "STATUS_DEVICE_REMOVED";
    // The number itself is lost in this text, so a message about an unlisted status should print
    // the value alongside the name. The function never returns null.
    default:
      return "STATUS_(unnamed)";
  }
}

}  // namespace quor::kernel
