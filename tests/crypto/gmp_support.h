#pragma once

#include <gmp.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "crypto/bigint.h"

namespace quor::crypto::test {

// Owning mpz_t for tests.
struct Mpz {
  mpz_t v;
  Mpz() { mpz_init(v); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
  ~Mpz() { mpz_clear(v); }
  std::string hex() const {
    char* s = mpz_get_str(nullptr, 16, v);
    std::string out(s);
    std::free(s);
    return out;
  }
};

// Goes through the byte interface, not readHex, so that conversion errors cannot cancel out.
inline void toMpz(mpz_t out, const BigInt& a) {
  std::vector<std::uint8_t> bytes(2 * static_cast<std::size_t>(a.used) + 1);
  if (writeBytesBigEndian(&a, bytes.data(), bytes.size()) != kBigOk) std::abort();
  std::size_t n = (static_cast<std::size_t>(countBits(&a)) + 7) / 8;
  mpz_import(out, n, 1, 1, 1, 0, bytes.data());
  if (a.sign != 0) mpz_neg(out, out);
}

inline std::string hexOf(const BigInt& a) {
  Mpz m;
  toMpz(m.v, a);
  return m.hex();
}

inline void fromMpz(BigInt* out, const mpz_t v) {
  char* s = mpz_get_str(nullptr, 16, v);
  if (readHex(out, s) != kBigOk) std::abort();
  std::free(s);
}

// A random magnitude of n 16-bit digits in one of several shapes that stress carries, borrows
// and quotient estimates; the top digit is nonzero.
inline void randomOperand(std::mt19937_64& rng, int n, mpz_t out) {
  std::vector<std::uint16_t> digits(static_cast<std::size_t>(n));
  int shape = static_cast<int>(rng() % 6);
  for (auto& d : digits) {
    switch (shape) {
      case 0:
        d = 0xFFFF;
        break;
      case 1:
        d = rng() % 4 == 0 ? static_cast<std::uint16_t>(rng()) : 0;
        break;
      case 2:
        d = rng() % 2 == 0 ? 0xFFFF : 0;
        break;
      default:
        d = static_cast<std::uint16_t>(rng());
    }
  }
  if (digits.back() == 0) digits.back() = static_cast<std::uint16_t>(1 + rng() % 0xFFFF);
  mpz_import(out, digits.size(), -1, 2, 0, 0, digits.data());
}

}  // namespace quor::crypto::test
