// How a device control code is composed (device type, access, function, transfer method), for
// the kernel layer and for every record header that defines codes of its own.
#pragma once

#include <cstdint>

namespace quor::kernel {

constexpr std::uint32_t ctlCode(std::uint32_t deviceType, std::uint32_t function, std::uint32_t method,
                                std::uint32_t access) {
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
constexpr std::uint32_t deviceTypeOfCode(std::uint32_t code) { return code >> 16; }
constexpr std::uint32_t functionOfCode(std::uint32_t code) { return (code >> 2) & 0xFFF; }
inline constexpr std::uint32_t METHOD_BUFFERED = 0;
inline constexpr std::uint32_t FILE_ANY_ACCESS = 0;
inline constexpr std::uint32_t FILE_READ_ACCESS = 1;
inline constexpr std::uint32_t FILE_WRITE_ACCESS = 2;

}  // namespace quor::kernel
