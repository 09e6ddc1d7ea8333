// Windows error codes: the error vocabulary of all user-mode code.
//
// The programs decide by these numbers (a missing value is 2, a wrong PIN 86, a too small buffer
// 122, ...), so failing Linux calls are translated into them and the English texts that the user
// sees belong to them as well.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quor::platform {

inline constexpr std::int32_t ERROR_SUCCESS = 0;
inline constexpr std::int32_t ERROR_INVALID_FUNCTION = 1;
inline constexpr std::int32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::int32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr std::int32_t ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr std::int32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::int32_t ERROR_INVALID_HANDLE = 6;
inline constexpr std::int32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr std::int32_t ERROR_INVALID_DATA = 13;
inline constexpr std::int32_t ERROR_OUTOFMEMORY = 14;
inline constexpr std::int32_t ERROR_INVALID_DRIVE = 15;
inline constexpr std::int32_t ERROR_NOT_SAME_DEVICE = 17;
inline constexpr std::int32_t ERROR_NO_MORE_FILES = 18;
inline constexpr std::int32_t ERROR_WRITE_PROTECT = 19;
inline constexpr std::int32_t ERROR_NOT_READY = 21;
inline constexpr std::int32_t ERROR_CRC = 23;
inline constexpr std::int32_t ERROR_SEEK = 25;
inline constexpr std::int32_t ERROR_WRITE_FAULT = 29;
inline constexpr std::int32_t ERROR_READ_FAULT = 30;
inline constexpr std::int32_t ERROR_GEN_FAILURE = 31;
inline constexpr std::int32_t ERROR_SHARING_VIOLATION = 32;
inline constexpr std::int32_t ERROR_LOCK_VIOLATION = 33;
inline constexpr std::int32_t ERROR_HANDLE_EOF = 38;
inline constexpr std::int32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr std::int32_t ERROR_FILE_EXISTS = 80;
inline constexpr std::int32_t ERROR_INVALID_PASSWORD = 86;
inline constexpr std::int32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::int32_t ERROR_BROKEN_PIPE = 109;
inline constexpr std::int32_t ERROR_BUFFER_OVERFLOW = 111;
inline constexpr std::int32_t ERROR_DISK_FULL = 112;
inline constexpr std::int32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr std::int32_t ERROR_INVALID_NAME = 123;
inline constexpr std::int32_t ERROR_NEGATIVE_SEEK = 131;
inline constexpr std::int32_t ERROR_DIR_NOT_EMPTY = 145;
inline constexpr std::int32_t ERROR_BAD_PATHNAME = 161;
inline constexpr std::int32_t ERROR_BUSY = 170;
inline constexpr std::int32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr std::int32_t ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr std::int32_t ERROR_FILE_TOO_LARGE = 223;
inline constexpr std::int32_t ERROR_MORE_DATA = 234;
inline constexpr std::int32_t ERROR_NO_MORE_ITEMS = 259;
inline constexpr std::int32_t ERROR_DIRECTORY = 267;
inline constexpr std::int32_t ERROR_ELEVATION_REQUIRED = 740;
inline constexpr std::int32_t ERROR_OPERATION_ABORTED = 995;
inline constexpr std::int32_t ERROR_IO_INCOMPLETE = 996;
inline constexpr std::int32_t ERROR_IO_PENDING = 997;
inline constexpr std::int32_t ERROR_NOACCESS = 998;
inline constexpr std::int32_t ERROR_UNRECOGNIZED_VOLUME = 1005;
inline constexpr std::int32_t ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr std::int32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr std::int32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr std::int32_t ERROR_SERVICE_DISABLED = 1058;
inline constexpr std::int32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr std::int32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr std::int32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr std::int32_t ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr std::int32_t ERROR_SERVICE_EXISTS = 1073;
inline constexpr std::int32_t ERROR_IO_DEVICE = 1117;
inline constexpr std::int32_t ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr std::int32_t ERROR_NOT_FOUND = 1168;
inline constexpr std::int32_t ERROR_CANCELLED = 1223;
inline constexpr std::int32_t ERROR_CONNECTION_REFUSED = 1225;
inline constexpr std::int32_t ERROR_PRIVILEGE_NOT_HELD = 1314;
inline constexpr std::int32_t ERROR_INTERNAL_ERROR = 1359;
inline constexpr std::int32_t ERROR_FILE_CORRUPT = 1392;
inline constexpr std::int32_t ERROR_TIMEOUT = 1460;
inline constexpr std::int32_t ERROR_INSTALL_FAILURE = 1603;
inline constexpr std::int32_t ERROR_DATATYPE_MISMATCH = 1629;
inline constexpr std::int32_t ERROR_UNRECOGNIZED_MEDIA = 1785;
inline constexpr std::int32_t ERROR_NOT_ENOUGH_QUOTA = 1816;
inline constexpr std::int32_t ERROR_CANT_RESOLVE_FILENAME = 1921;

// The Windows error code for an errno value. Codes without a closer match become
// ERROR_GEN_FAILURE, so that a failure is never reported as success (errno 0 gives 0).
[[nodiscard]] std::int32_t windowsErrorFromErrno(int err) noexcept;

// windowsErrorFromErrno(errno), read at the call: the counterpart of GetLastError() after a
// failed POSIX call.
[[nodiscard]] std::int32_t lastErrorFromErrno() noexcept;

// The system's English text for a code, a short sentence ending in "\r\n" as system texts do;
// nothing when the system has no text for it.
std::optional<std::string> windowsErrorText(std::int32_t code);

}  // namespace quor::platform
