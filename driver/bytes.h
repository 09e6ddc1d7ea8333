// Little-endian field access on request buffers.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace quor::driver {

template <class T>
T loadLe(const std::uint8_t* p) {
  using U = std::make_unsigned_t<T>;
  U value = 0;
  // Building the value byte by byte needs no alignment of p and ignores the host's byte order: 34
  // 12 loads as 0x1234.
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
  return static_cast<T>(value);
}

template <class T>
void storeLe(std::uint8_t* p, T value) {
  using U = std::make_unsigned_t<T>;
  // Shifts work on the unsigned form, so a 16-bit -2 is stored as FE FF.
  U bits = static_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

}  // namespace quor::driver
