/*
 * Turns NT status codes into the Win32 error codes that the rest of the platform code returns.
 * Codes that need no table are handled first by their bit pattern; the others go through one
 * switch. The mapping is pure and keeps no state, but it is not reversible, because several
 * statuses share an error.
 */
#include "quor/platform/nt_status_error.h"

#include "protocol/ntstatus.h"
#include "quor/platform/win_error.h"

namespace quor::platform {

namespace k = quor::kernel;

std::int32_t windowsErrorFromNtStatus(std::uint32_t status) noexcept {
  // Success and codes with bit 0x20000000, which marks application-defined statuses, pass through
  // with all their bits: 0xE0000001 comes back as the same 32 bits, a negative number in the
  // signed result.
  if (status == k::STATUS_SUCCESS || (status & 0x20000000u) != 0) return static_cast<std::int32_t>(status);
  const std::uint32_t high = status >> 16;
  // These high words wrap a Win32 code in the low 16 bits: 0x80070005 yields 5, which is
  // ERROR_ACCESS_DENIED.
  if (high == 0x8007 || high == 0xC007 || high == 0xC001) return static_cast<std::int32_t>(status & 0xFFFF);
  switch (status) {
    case k::STATUS_TIMEOUT:
      return WAIT_TIMEOUT;
    case k::STATUS_PENDING:
      return ERROR_IO_PENDING;
    case k::STATUS_MORE_ENTRIES:
      return ERROR_MORE_DATA;
    // A warning that part of the data was delivered, hence "more data". STATUS_BUFFER_TOO_SMALL
    // below is an error and maps to ERROR_INSUFFICIENT_BUFFER, so callers can tell the two apart.
    case k::STATUS_BUFFER_OVERFLOW:
      return ERROR_MORE_DATA;
    case k::STATUS_NO_MORE_ENTRIES:
      return ERROR_NO_MORE_ITEMS;
    case k::STATUS_VERIFY_REQUIRED:
      return ERROR_MEDIA_CHANGED;
    case k::STATUS_DEVICE_BUSY:
      return ERROR_BUSY;
    case k::STATUS_UNSUCCESSFUL:
      return ERROR_GEN_FAILURE;
    case k::STATUS_NOT_IMPLEMENTED:
      return ERROR_INVALID_FUNCTION;
    case k::STATUS_INVALID_HANDLE:
      return ERROR_INVALID_HANDLE;
    case k::STATUS_INVALID_PARAMETER:
      return ERROR_INVALID_PARAMETER;
    // A missing device and a missing file look the same to the caller, as do missing object names
    // further down; a missing directory on the way is kept apart as ERROR_PATH_NOT_FOUND.
    case k::STATUS_NO_SUCH_DEVICE:
      return ERROR_FILE_NOT_FOUND;
    case k::STATUS_NO_SUCH_FILE:
      return ERROR_FILE_NOT_FOUND;
    case k::STATUS_INVALID_DEVICE_REQUEST:
      return ERROR_INVALID_FUNCTION;
    case k::STATUS_END_OF_FILE:
      return ERROR_HANDLE_EOF;
    case k::STATUS_NO_MEDIA_IN_DEVICE:
      return ERROR_NOT_READY;
    case k::STATUS_NO_MEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    case k::STATUS_ACCESS_DENIED:
      return ERROR_ACCESS_DENIED;
    case k::STATUS_BUFFER_TOO_SMALL:
      return ERROR_INSUFFICIENT_BUFFER;
    case k::STATUS_OBJECT_TYPE_MISMATCH:
      return ERROR_INVALID_HANDLE;
    case k::STATUS_OBJECT_NAME_INVALID:
      return ERROR_INVALID_NAME;
    case k::STATUS_OBJECT_NAME_NOT_FOUND:
      return ERROR_FILE_NOT_FOUND;
    case k::STATUS_OBJECT_NAME_COLLISION:
      return ERROR_ALREADY_EXISTS;
    case k::STATUS_OBJECT_PATH_INVALID:
      return ERROR_BAD_PATHNAME;
    case k::STATUS_OBJECT_PATH_NOT_FOUND:
      return ERROR_PATH_NOT_FOUND;
    case k::STATUS_OBJECT_PATH_SYNTAX_BAD:
      return ERROR_BAD_PATHNAME;
    case k::STATUS_SHARING_VIOLATION:
      return ERROR_SHARING_VIOLATION;
    // After the mapping this cannot be told from a real denial, nor can opening a directory as a
    // file; code that needs the difference must look at the status itself.
    case k::STATUS_DELETE_PENDING:
      return ERROR_ACCESS_DENIED;
    case k::STATUS_PRIVILEGE_NOT_HELD:
      return ERROR_PRIVILEGE_NOT_HELD;
    case k::STATUS_WRONG_PASSWORD:
      return ERROR_INVALID_PASSWORD;
    case k::STATUS_DISK_FULL:
      return ERROR_DISK_FULL;
    case k::STATUS_INSUFFICIENT_RESOURCES:
      return ERROR_NO_SYSTEM_RESOURCES;
    case k::STATUS_QUOTA_EXCEEDED:
      return ERROR_NOT_ENOUGH_QUOTA;
    case k::STATUS_FILE_CORRUPT_ERROR:
      return ERROR_FILE_CORRUPT;
    case k::STATUS_MEDIA_WRITE_PROTECTED:
      return ERROR_WRITE_PROTECT;
    case k::STATUS_DEVICE_NOT_READY:
      return ERROR_NOT_READY;
    case k::STATUS_FILE_IS_A_DIRECTORY:
      return ERROR_ACCESS_DENIED;
    case k::STATUS_NOT_SUPPORTED:
      return ERROR_NOT_SUPPORTED;
    case k::STATUS_INVALID_USER_BUFFER:
      return ERROR_INVALID_USER_BUFFER;
    case k::STATUS_NOT_A_DIRECTORY:
      return ERROR_DIRECTORY;
    case k::STATUS_TOO_MANY_OPENED_FILES:
      return ERROR_TOO_MANY_OPEN_FILES;
    case k::STATUS_CANCELLED:
      return ERROR_OPERATION_ABORTED;
    case k::STATUS_DRIVER_INTERNAL_ERROR:
      return ERROR_IO_DEVICE;
    case k::STATUS_INVALID_DEVICE_STATE:
      return ERROR_BAD_COMMAND;
    case k::STATUS_IO_DEVICE_ERROR:
      return ERROR_IO_DEVICE;
    case k::STATUS_NOT_FOUND:
      return ERROR_NOT_FOUND;
    case k::STATUS_VOLUME_DISMOUNTED:
      return ERROR_NOT_READY;
    case k::STATUS_DEVICE_REMOVED:
      return ERROR_DEVICE_REMOVED;
    // An unlisted status must not look like success, so it gets an error of its own that no case
    // above returns.
    default:
      return ERROR_MR_MID_NOT_FOUND;
  }
}

}  // namespace quor::platform
