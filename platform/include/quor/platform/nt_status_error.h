// The Windows error code for an NTSTATUS, as the system translates a driver's status for the
// caller of a device request (ERROR_INVALID_PASSWORD for STATUS_WRONG_PASSWORD, ...).
#pragma once

#include <cstdint>

namespace quor::platform {

// Codes that only this translation produces.
inline constexpr std::int32_t ERROR_BAD_COMMAND = 22;
inline constexpr std::int32_t WAIT_TIMEOUT = 258;
inline constexpr std::int32_t ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr std::int32_t ERROR_MEDIA_CHANGED = 1110;
inline constexpr std::int32_t ERROR_NO_SYSTEM_RESOURCES = 1450;
inline constexpr std::int32_t ERROR_DEVICE_REMOVED = 1617;
inline constexpr std::int32_t ERROR_INVALID_USER_BUFFER = 1784;

// STATUS_SUCCESS gives 0. Statuses the system does not know give ERROR_MR_MID_NOT_FOUND (317), as
// on the reference platform; statuses that wrap a Windows error code (facility 7) give that code,
// and customer codes pass through unchanged.
[[nodiscard]] std::int32_t windowsErrorFromNtStatus(std::uint32_t status) noexcept;

}  // namespace quor::platform
