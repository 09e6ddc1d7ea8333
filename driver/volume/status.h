#pragma once

#include <cstdint>

// The results of the header operations are NT status values, so that the disk's control worker
// can complete a request with them unchanged.
namespace quor::volume {

using NtStatus = std::int32_t;

inline constexpr NtStatus kStatusSuccess = 0;
inline constexpr NtStatus kStatusUnsuccessful = static_cast<NtStatus>(0xC0000001u);
inline constexpr NtStatus kStatusInvalidParameter = static_cast<NtStatus>(0xC000000Du);
inline constexpr NtStatus kStatusWrongPassword = static_cast<NtStatus>(0xC000006Au);
inline constexpr NtStatus kStatusNotSupported = static_cast<NtStatus>(0xC00000BBu);
inline constexpr NtStatus kStatusDriverInternalError = static_cast<NtStatus>(0xC0000183u);

}  // namespace quor::volume
