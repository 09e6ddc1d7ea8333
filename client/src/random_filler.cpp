#include "quor/client/random_filler.h"

#include <cstdint>
#include <cstring>
#include <mutex>

#include "crypto/mt19937.h"
#include "quor/platform/files.h"

namespace quor::client {
namespace {

struct SharedGenerator {
  std::mutex mutex;
  crypto::Mt19937 generator;
  bool seeded = false;
};

SharedGenerator& shared() {
  static SharedGenerator instance;
  return instance;
}

}  // namespace

void RandomFiller::fill(void* data, std::size_t length) {
  auto& state = shared();
  // The programs fill from one task at a time; the lock only keeps two fills from corrupting
  // the generator's state.
  std::lock_guard lock(state.mutex);
  if (!state.seeded) {
    state.generator.initGenrand(platform::tickCount());
    state.seeded = true;
  }
  auto* p = static_cast<unsigned char*>(data);
  auto* end = p + length;
  while (p < end && reinterpret_cast<std::uintptr_t>(p) % 4 != 0) {
    *p++ = static_cast<unsigned char>(state.generator.next());
  }
  while (end - p >= 4) {
    const std::uint32_t word = state.generator.next();
    std::memcpy(p, &word, sizeof word);
    p += 4;
  }
  while (p < end) {
    *p++ = static_cast<unsigned char>(state.generator.next());
  }
}

}  // namespace quor::client
