// Input: one control byte, a PIN length byte (up to 31 only with control bit 0x40), 31 PIN bytes, 20 layout bytes, a
// candidate number (2 bytes), then the unscrambled header (missing bytes are zero). Depending on the control byte the
// harness forces the fixed fields, plants a Verifier and a WrappedArea that the PIN's candidate decrypts (so that the
// confirmation runs on fuzzer-chosen plaintext), seals the header, and scrambles it. Every operation then runs on the
// stored block.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/aes.h"
#include "crypto/md5.h"
#include "driver/volume/header_ops.h"
#include "base/byte_order.h"

namespace {

using namespace quor::volume;
namespace crypto = quor::crypto;

constexpr std::size_t kPrefix = 1 + 1 + 31 + 20 + 2;

void check(bool condition) {
  if (!condition) std::abort();
}

// The text of search candidate j for pin and layout.
std::string candidate(const std::string& pin, const std::string& layout, unsigned j) {
  std::string text;
  for (std::size_t k = 0; k < std::min<std::size_t>(pin.size(), 10); ++k, j /= 3) {
    const std::size_t t = static_cast<std::size_t>(pin[k] - '0');
    switch (j % 3) {
      case 0:
        text += 'a';
        text += pin[k];
        break;
      case 1:
        text += 'b';
        text += layout[t];
        break;
      default:
        text += 'c';
        text += layout[10 + t];
        break;
    }
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kPrefix) return 0;
  const std::uint8_t control = data[0];
  std::string pin;
  // Long PINs cost up to 59049 digests under the sanitizers; let most inputs search briefly.
  const std::size_t pinSize = data[1] % ((control & 0x40) ? 33 : 7);
  for (std::size_t i = 0; i < pinSize; ++i) pin += static_cast<char>('0' + data[2 + i] % 11);
  std::string layout;
  for (std::size_t i = 0; i < 20; ++i) layout += static_cast<char>('0' + data[33 + i] % 10);
  if (control & 0x20) layout.pop_back();
  const unsigned j = static_cast<unsigned>(data[53] | data[54] << 8);

  std::array<std::uint8_t, kHeaderSize> h{};
  std::memcpy(h.data(), data + kPrefix, std::min(size - kPrefix, kHeaderSize));
  if (control & 0x01) {
    quor::base::storeLe<std::uint32_t>(h.data() + VolumeHeader::kFormatVersionOffset, kFormatVersion);
    quor::base::storeLe<std::uint32_t>(h.data() + VolumeHeader::kProtectionKindOffset, kProtectionPassword);
    quor::base::storeLe<std::uint16_t>(
        h.data() + VolumeHeader::kUserDataLengthOffset,
        static_cast<std::uint16_t>(quor::base::loadLe<std::uint16_t>(h.data() + VolumeHeader::kUserDataLengthOffset) %
                                   (kMaxUserData + 2)));
  }
  const bool planted = (control & 0x02) && !pin.empty() && pin.find(':') == std::string::npos;
  if (planted) {
    std::uint8_t* kb = h.data() + VolumeHeader::kKeyBlockOffset;
    const std::string text = candidate(pin, layout + "0", j);
    crypto::md5(text.data(), text.size(), kb + KeyBlock::kVerifierSaltOffset, 8, kb + KeyBlock::kVerifierOffset);
    std::uint8_t wrapKey[16];
    crypto::md5(text.data(), text.size(), kb + KeyBlock::kWrapSaltOffset, 8, wrapKey);
    crypto::AesKeyPair pair;
    crypto::setKey(pair, wrapKey, 16);
    (void)crypto::cbcEncrypt(pair.encrypt, kb + KeyBlock::kWrappedAreaOffset, kb + KeyBlock::kWrappedAreaOffset,
                             KeyBlock::kWrappedAreaSize, nullptr);  // whole blocks
  }
  if (control & 0x04) sealHeader(h);
  scrambleHeader(h);

  const bool valid = probeVolume(h);
  std::array<std::uint8_t, kMaxUserData> out{};
  std::size_t length = 0;
  if (readUserData(h, out, length) == STATUS_SUCCESS) check(valid && length <= kMaxUserData);
  if (getUserData(h, out, length) == STATUS_SUCCESS) check(valid && length <= kMaxUserData);
  VolumeId id{};
  check((readVolumeId(h, id) == STATUS_SUCCESS) == valid);
  check(openWithKey(h, id) != STATUS_SUCCESS || valid);
  VolumeKey key;
  const NtStatus opened = openWithPin(h, pin, layout, key, id);
  check(opened != STATUS_SUCCESS || valid);

  const auto before = h;
  const std::size_t newLength = (control >> 3) * 137u;
  const std::span<const std::uint8_t> newData(data, std::min(size, newLength));
  const NtStatus set = setUserData(h, newData);
  if (set == STATUS_SUCCESS) {
    check(probeVolume(h));
    check(getUserData(h, out, length) == STATUS_SUCCESS && length == newData.size());
    check(std::memcmp(out.data(), newData.data(), newData.size()) == 0);
  } else {
    check(h == before);
  }
  return 0;
}
