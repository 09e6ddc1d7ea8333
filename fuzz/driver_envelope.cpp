// Secure envelopes from outside: any buffer unwrapped under a fixed session key must either be
// refused or give a payload inside the buffer, and a payload wrapped again must come back intact.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "crypto/aes.h"
#include "protocol/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const quor::crypto::AesKeyPair* keys = [] {
    static quor::crypto::AesKeyPair pair;
    const std::uint8_t key[16] = {0x51, 0x75, 0x6f, 0x72, 0x76, 0x61, 0x6e, 0x65, 0, 1, 2, 3, 4, 5, 6, 7};
    quor::crypto::setKey(pair, key, sizeof key);
    return &pair;
  }();
  // The first byte picks what the rest is: a buffer as it arrives, or a payload to wrap first.
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    std::vector<std::uint8_t> buffer(rest.begin(), rest.end());
    std::size_t payload = 0;
    if (quor::driver::unwrapEnvelope(keys->decrypt, buffer, &payload) == quor::kernel::STATUS_SUCCESS) {
      if (buffer.empty() || buffer.size() % 16 != 0 || payload + 16 > buffer.size()) std::abort();
    }
    return 0;
  }
  std::vector<std::uint8_t> wrapped = quor::driver::wrapEnvelope(keys->encrypt, rest);
  if (wrapped.size() != quor::driver::envelopeLength(rest.size())) std::abort();
  std::size_t payload = 0;
  if (quor::driver::unwrapEnvelope(keys->decrypt, wrapped, &payload) != quor::kernel::STATUS_SUCCESS ||
      payload != rest.size() || (payload != 0 && std::memcmp(wrapped.data(), rest.data(), payload) != 0)) {
    std::abort();
  }
  return 0;
}
