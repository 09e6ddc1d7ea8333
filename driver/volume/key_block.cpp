/*
 * Wraps a volume key under a password and finds that password again from a PIN. A password is a
 * row of letter and digit pairs, one per PIN position; the letter says whether the digit is the
 * typed one or its symbol in one of the two layers of the layout. wrapKeyBlock() derives a
 * verifier and a wrapping key from the password's prefix with two salts. findPassword() tries the
 * letter combinations against the verifier, unwraps the area with the one that matches, and lets
 * confirmPassword() check the positions the search did not cover.
 */
#include "driver/volume/key_block.h"

#include <algorithm>
#include <cstring>

#include "crypto/aes.h"
#include "crypto/md5.h"
#include "crypto/mt19937.h"
#include "crypto/wipe.h"

namespace quor::volume {

namespace {

// Room for the longest message hashed in the search: the pairs and then a salt.
constexpr std::size_t kMaxMessage = kPasswordPrefix + KeyBlock::kSaltSize;

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view s) noexcept { return std::all_of(s.begin(), s.end(), isDigit); }

// Scratch that held password characters, wrapping keys or unwrapped key blocks; wiped whatever
// way the scope is left.
template <std::size_t N>
struct Scratch {
  std::uint8_t bytes[N] = {};
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { crypto::secureWipe(bytes, N); }
};

// MD5(prefix || salt), the verifier and the wrapping key alike.
void saltedDigest(const std::uint8_t* prefix, std::size_t prefixSize, const std::uint8_t* salt,
                  std::uint8_t out[16]) noexcept {
  crypto::md5(prefix, prefixSize, salt, KeyBlock::kSaltSize, out);
}

// The stored password must account for every typed position, not just the searched ones.
bool confirmPassword(const std::uint8_t* plain, std::string_view pin, std::string_view layout) noexcept {
  const std::size_t n = pin.size();
  if (plain[KeyBlock::kWrappedPasswordSizeOffset] != 2 * n) return false;
  const std::uint8_t* stored = plain + KeyBlock::kWrappedPasswordOffset;
  bool ok = true;
  for (std::size_t k = 0; k < n; ++k) {
    const char letter = static_cast<char>(stored[2 * k]);
    const char symbol = static_cast<char>(stored[2 * k + 1]);
    const std::size_t t = static_cast<std::size_t>(pin[k] - '0');
    char expected;
    switch (letter) {
      case 'a':
        expected = pin[k];
        break;
      case 'b':
        expected = layout[t];
        break;
      case 'c':
        expected = layout[10 + t];
        break;
      default:
        return false;
    }
    ok &= symbol == expected;
  }
  return ok;
}

}  // namespace

VolumeKey::VolumeKey(std::span<const std::uint8_t, kVolumeKeySize> bytes) noexcept {
  std::memcpy(bytes_.data(), bytes.data(), kVolumeKeySize);
}

VolumeKey::VolumeKey(const VolumeKey& other) noexcept : bytes_(other.bytes_) {}

VolumeKey& VolumeKey::operator=(const VolumeKey& other) noexcept {
  bytes_ = other.bytes_;
  return *this;
}

// Each copy wipes its own bytes when its lifetime ends, so passing keys by value or holding them
// in locals needs no extra cleanup.
VolumeKey::~VolumeKey() { crypto::secureWipe(bytes_.data(), bytes_.size()); }

// Accepts "a1b7" but not "a1b" (odd size), "d1" (unknown letter) or an empty string.
// wrapKeyBlock() stores the size in one byte, so kMaxPasswordSize must not exceed 255.
bool isValidPassword(std::string_view password) noexcept {
  if (password.size() < 2 || password.size() > kMaxPasswordSize || password.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < password.size(); i += 2) {
    const char letter = password[i];
    if (letter != 'a' && letter != 'b' && letter != 'c') return false;
    if (!isDigit(password[i + 1])) return false;
  }
  return true;
}

[[nodiscard]] NtStatus wrapKeyBlock(KeyBlockBytes keyBlock, std::string_view password, const VolumeKey* givenKey,
                                    crypto::DriverRandom& rng, VolumeKey& keyOut) {
  if (!isValidPassword(password)) return STATUS_INVALID_PARAMETER;

  std::uint8_t* block = keyBlock.data();
  // An unseeded generator would hand out a predictable volume key: refuse rather than write one.
  if (!rng.fill(block, KeyBlock::kRandomDrawSize)) return STATUS_DRIVER_INTERNAL_ERROR;
  std::uint8_t* area = block + KeyBlock::kWrappedAreaOffset;
  // Replaces the drawn key, so it must come after the draw.
  if (givenKey != nullptr) std::memcpy(area + KeyBlock::kWrappedKeyOffset, givenKey->data(), kVolumeKeySize);
  // Must happen before the encryption below, which works in place and turns the area into
  // ciphertext.
  std::memcpy(keyOut.bytes().data(), area + KeyBlock::kWrappedKeyOffset, kVolumeKeySize);
  area[KeyBlock::kWrappedPasswordSizeOffset] = static_cast<std::uint8_t>(password.size());
  std::memcpy(area + KeyBlock::kWrappedPasswordOffset, password.data(), password.size());

  const auto* prefix = reinterpret_cast<const std::uint8_t*>(password.data());
  // findPassword() hashes two characters for each of at most kSearchedPositions digits.
  // kPasswordPrefix must equal twice that number, or longer passwords would never match their
  // verifier.
  const std::size_t prefixSize = std::min(password.size(), kPasswordPrefix);
  Scratch<16> wrapKey;
  saltedDigest(prefix, prefixSize, block + KeyBlock::kWrapSaltOffset, wrapKey.bytes);
  crypto::AesKeyPair cipher;  // its schedules wipe themselves
  crypto::setKey(cipher, wrapKey.bytes, sizeof wrapKey.bytes);
  (void)crypto::cbcEncrypt(cipher.encrypt, area, area, KeyBlock::kWrappedAreaSize, nullptr);  // whole blocks
  // Uses its own salt: with the wrapping salt this digest would equal the wrapping key, and it is
  // stored unencrypted.
  saltedDigest(prefix, prefixSize, block + KeyBlock::kVerifierSaltOffset, block + KeyBlock::kVerifierOffset);
  return STATUS_SUCCESS;
}

[[nodiscard]] NtStatus findPassword(ConstKeyBlockBytes keyBlock, std::string_view pin, std::string_view layout,
                                    VolumeKey& keyOut) noexcept {
  if (pin.empty() || pin.size() > kMaxPinSize || !allDigits(pin)) return STATUS_INVALID_PARAMETER;
  // The layout is indexed up to 10 + 9, so its size must be checked before the pairs are built.
  if (layout.size() != kLayoutSize || !allDigits(layout)) return STATUS_INVALID_PARAMETER;

  const std::uint8_t* block = keyBlock.data();
  const std::uint8_t* verifier = block + KeyBlock::kVerifierOffset;
  const std::size_t m = std::min(pin.size(), kSearchedPositions);
  const std::size_t candidateSize = 2 * m;

  // The pair each searched position stands for under each letter: the key's digit, its layer-b
  // symbol, its layer-c symbol. Kept in scratch because it spells out the PIN.
  Scratch<kSearchedPositions * 3 * 2> choices;
  // Six bytes per position and two per letter: position 2 under letter 1 ('b') starts at byte 14.
  auto choice = [&](std::size_t k, std::size_t letter) { return choices.bytes + 6 * k + 2 * letter; };
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t t = static_cast<std::size_t>(pin[k] - '0');
    const char pairs[6] = {'a', pin[k], 'b', layout[t], 'c', layout[10 + t]};
    std::memcpy(choice(k, 0), pairs, sizeof pairs);
  }

  // Candidate j is the base-3 odometer below, pair 0 being its least significant digit. The
  // message buffer is updated in place, only at the pairs whose digit changed.
  Scratch<kMaxMessage> message;
  std::uint8_t digit[kSearchedPositions] = {};
  // Candidate 0 takes letter 'a' everywhere, matching the zeroed digits.
  for (std::size_t k = 0; k < m; ++k) std::memcpy(message.bytes + 2 * k, choice(k, 0), 2);
  std::memcpy(message.bytes + candidateSize, block + KeyBlock::kVerifierSaltOffset, KeyBlock::kSaltSize);
  const std::size_t messageSize = candidateSize + KeyBlock::kSaltSize;

  bool found = false;
  // Tries up to 3^m candidates, so 81 for four searched positions.
  for (;;) {
    std::uint8_t digest[16];
    crypto::md5(message.bytes, messageSize, digest);
    if (std::memcmp(digest, verifier, sizeof digest) == 0) {
      found = true;
      break;
    }
    std::size_t k = 0;
    // Carries as in ordinary counting: digits 2, 2, 0 become 0, 0, 1, and three pairs of the
    // message are rewritten.
    while (k < m && digit[k] == 2) {
      digit[k] = 0;
      std::memcpy(message.bytes + 2 * k, choice(k, 0), 2);
      ++k;
    }
    // The carry ran past the last digit, so the combinations are used up.
    if (k == m) break;
    ++digit[k];
    std::memcpy(message.bytes + 2 * k, choice(k, digit[k]), 2);
  }
  if (!found) return STATUS_WRONG_PASSWORD;

  Scratch<16> wrapKey;
  // The loop stopped before advancing, so the message still begins with the matching candidate.
  saltedDigest(message.bytes, candidateSize, block + KeyBlock::kWrapSaltOffset, wrapKey.bytes);
  crypto::AesKeyPair cipher;
  crypto::setKey(cipher, wrapKey.bytes, sizeof wrapKey.bytes);
  Scratch<KeyBlock::kWrappedAreaSize> plain;
  (void)crypto::cbcDecrypt(cipher.decrypt, block + KeyBlock::kWrappedAreaOffset, plain.bytes,
                           KeyBlock::kWrappedAreaSize, nullptr);  // whole blocks
  // The verifier covers just the first m positions; a PIN wrong in a later one is caught here,
  // with the same status as a failed search.
  if (!confirmPassword(plain.bytes, pin, layout)) return STATUS_WRONG_PASSWORD;
  std::memcpy(keyOut.bytes().data(), plain.bytes + KeyBlock::kWrappedKeyOffset, kVolumeKeySize);
  return STATUS_SUCCESS;
}

}  // namespace quor::volume
