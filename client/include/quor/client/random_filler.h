// RandomFiller: pseudo-random bytes for the unused space of new storages.
//
// One process-wide MT19937, seeded with the tick count on first use. It is not a cryptographic
// generator: it only makes unused space look like encrypted data.
#pragma once

#include <cstddef>

namespace quor::client {

class RandomFiller {
 public:
  // Single bytes (the low byte of one output each) up to the first address that is a multiple of
  // four, then whole 32-bit outputs, then single bytes for the last one to three.
  static void fill(void* data, std::size_t length);
};

}  // namespace quor::client
