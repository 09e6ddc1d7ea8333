/*
 * Turns Linux-style errno values into Windows error codes and Windows error codes into English
 * message text. The two halves meet only in the numeric code: a failed POSIX call goes through
 * lastErrorFromErrno or windowsErrorFromErrno, and the resulting code can later be handed to
 * windowsErrorText. The message table is constant and the functions keep no state of their own;
 * the one outside input is the calling thread's errno, which must be read before another call
 * changes it.
 */
#include "quor/platform/win_error.h"

#include <cerrno>

namespace quor::platform {
namespace {

// One row of the message table. The braces around each row reject a constant that does not fit in
// a signed 32-bit value, because narrowing is an error there.
struct CodeText {
  std::int32_t code;
  // Points to a string literal, so nothing owns or frees it. It is stored without a line ending;
  // windowsErrorText adds that.
  const char* text;
};

// Ordered by code so that the table reads like the system's own list.
constexpr CodeText kTexts[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_INVALID_DRIVE, "The system cannot find the drive specified."},
    {ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_CRC, "Data error (cyclic redundancy check)."},
    {ERROR_SEEK, "The drive cannot locate a specific area or track on the disk."},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device."},
    {ERROR_READ_FAULT, "The system cannot read from the specified device."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION,
     "The process cannot access the file because another process has locked a portion of the file."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PASSWORD, "The specified network password is not correct."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_BUFFER_OVERFLOW, "The file name is too long."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_NEGATIVE_SEEK, "An attempt was made to move the file pointer before the beginning of the file."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_BAD_PATHNAME, "The specified path is invalid."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_FILE_TOO_LARGE, "The file size exceeds the limit allowed and cannot be saved."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_DIRECTORY, "The directory name is invalid."},
    {ERROR_ELEVATION_REQUIRED, "The requested operation requires elevation."},
    {ERROR_OPERATION_ABORTED,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request."},
    {ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state."},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
    {ERROR_NOACCESS, "Invalid access to memory location."},
    {ERROR_UNRECOGNIZED_VOLUME,
     "The volume does not contain a recognized file system. Please make sure that all required "
     "file system drivers are loaded and that the volume is not corrupted."},
    {ERROR_INVALID_SERVICE_CONTROL, "The requested control is not valid for this service."},
    {ERROR_SERVICE_REQUEST_TIMEOUT, "The service did not respond to the start or control request in a timely fashion."},
    {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
    {ERROR_SERVICE_DISABLED,
     "The service cannot be started, either because it is disabled or because it has no enabled "
     "devices associated with it."},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot accept control messages at this time."},
    {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
    {ERROR_SERVICE_MARKED_FOR_DELETE, "The specified service has been marked for deletion."},
    {ERROR_SERVICE_EXISTS, "The specified service already exists."},
    {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error."},
    {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected."},
    {ERROR_NOT_FOUND, "Element not found."},
    {ERROR_CANCELLED, "The operation was canceled by the user."},
    {ERROR_CONNECTION_REFUSED, "The remote computer refused the network connection."},
    {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client."},
    {ERROR_INTERNAL_ERROR, "An internal error occurred."},
    {ERROR_FILE_CORRUPT, "The file or directory is corrupted and unreadable."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_INSTALL_FAILURE, "Fatal error during installation."},
    {ERROR_DATATYPE_MISMATCH, "Data of this type is not supported."},
    {ERROR_UNRECOGNIZED_MEDIA, "The disk media is not recognized. It may not be formatted."},
    {ERROR_NOT_ENOUGH_QUOTA, "Not enough quota is available to process this command."},
    {ERROR_CANT_RESOLVE_FILENAME, "The name of the file cannot be resolved by the system."},
};

}  // namespace

// A pure mapping that neither reads nor changes errno. Several errno values share one Windows
// code, so the result cannot be turned back into the original errno. Each code returned here has a
// row in kTexts; a new mapping needs a row there too, or windowsErrorText will have no message for
// it.
std::int32_t windowsErrorFromErrno(int err) noexcept {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    // ENOENT does not say whether the last name or a directory on the way to it was missing, so
    // both cases come back as ERROR_FILE_NOT_FOUND.
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    // Here something used as a directory within the path exists but is not one, which makes the
    // path itself the problem.
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    // Opening a directory as if it were a plain file is an access failure on Windows, so EISDIR
    // joins the permission errors.
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    // The per-process limit (EMFILE) and the system-wide limit (ENFILE) are not told apart.
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    // A missing device behind a node and a drive with no medium both read as a drive that is not
    // ready.
    case ENXIO:
    case ENOMEDIUM:
      return ERROR_NOT_READY;
    case ENODEV:
      return ERROR_FILE_NOT_FOUND;
    // Writing to a program file that is being executed is the nearest thing to a Windows sharing
    // conflict.
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case EBUSY:
      return ERROR_BUSY;
    // On Linux EOPNOTSUPP has the same value as ENOTSUP, so it is covered here and a separate case
    // label for it would not compile.
    case ENOTSUP:
      return ERROR_NOT_SUPPORTED;
    // The table also has a message for ERROR_FILE_EXISTS, but EEXIST is never translated to that
    // code.
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case EINVAL:
    case EOVERFLOW:
      return ERROR_INVALID_PARAMETER;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    // An exhausted disk quota is reported as a full disk, although the volume itself may still
    // have space.
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ESPIPE:
      return ERROR_NEGATIVE_SEEK;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EFBIG:
      return ERROR_FILE_TOO_LARGE;
    // A call interrupted by a signal looks the same to the caller as a cancelled one. Code that
    // wants to retry on EINTR must do so before translating.
    case ECANCELED:
    case EINTR:
      return ERROR_OPERATION_ABORTED;
    case EFAULT:
      return ERROR_NOACCESS;
    case EIO:
      return ERROR_IO_DEVICE;
    // ENOTTY is what an ioctl gives for a request the device does not know, so it is grouped with
    // a system call that does not exist.
    case ENOSYS:
    case ENOTTY:
      return ERROR_INVALID_FUNCTION;
    case ECONNREFUSED:
      return ERROR_CONNECTION_REFUSED;
    case ETIMEDOUT:
      return ERROR_TIMEOUT;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    // Any errno without a case, EAGAIN for example, becomes a general failure. It never becomes
    // ERROR_SUCCESS, so an unknown error cannot pass for success.
    default:
      return ERROR_GEN_FAILURE;
  }
}

// Call this directly after the failing call, since cleanup such as close or free in between may
// replace errno. Calls that succeed generally leave errno as it was, so the result means something
// only after a failure.
std::int32_t lastErrorFromErrno() noexcept { return windowsErrorFromErrno(errno); }

// Returns nullopt for a code without a row, which leaves the fallback wording to the caller. Not
// noexcept, because building the string may allocate.
std::optional<std::string> windowsErrorText(std::int32_t code) {
  // A linear search, so correctness does not depend on the order of the table. If a code appeared
  // twice, the first row would win.
  for (const auto& entry : kTexts) {
    if (entry.code == code) {
      // Windows system messages end in CR LF, and the text here does the same: ERROR_ACCESS_DENIED
      // gives "Access is denied." followed by those two characters. A caller that puts the text
      // inside a longer line has to trim them.
      return std::string(entry.text) + "\r\n";
    }
  }
  return std::nullopt;
}

}  // namespace quor::platform
