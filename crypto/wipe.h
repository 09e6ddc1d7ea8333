#pragma once

#include <cstddef>

namespace quor::crypto {

// Overwrites n bytes at p with zeros in a way the optimiser may not drop, even when the memory is
// freed or goes out of scope right after. Used for every buffer that held key material.
void secureWipe(void* p, std::size_t n) noexcept;

}  // namespace quor::crypto
