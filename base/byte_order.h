// Little- and big-endian integers in byte buffers, whatever the host's own order: every record,
// header and on-disk structure of the system is read and written through these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace quor::base {

template <class T>
constexpr T loadLe(const std::uint8_t* p) noexcept {
  using U = std::make_unsigned_t<T>;
  U value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
  return static_cast<T>(value);
}

template <class T>
constexpr void storeLe(std::uint8_t* p, T value) noexcept {
  using U = std::make_unsigned_t<T>;
  const auto bits = static_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

template <class T>
constexpr T loadBe(const std::uint8_t* p) noexcept {
  using U = std::make_unsigned_t<T>;
  U value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<U>(value << 8 | p[i]);
  return static_cast<T>(value);
}

template <class T>
constexpr void storeBe(std::uint8_t* p, T value) noexcept {
  using U = std::make_unsigned_t<T>;
  const auto bits = static_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(bits >> (8 * (sizeof(T) - 1 - i)));
}

}  // namespace quor::base
