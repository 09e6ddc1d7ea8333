/*
 * Clears memory through explicit_bzero, leaving null or empty ranges alone.
 */
#include "crypto/wipe.h"

#include <string.h>

namespace quor::crypto {

void secureWipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) {
    explicit_bzero(p, n);
  }
}

}  // namespace quor::crypto
