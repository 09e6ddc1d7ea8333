// Feeds arbitrary bytes to the big-integer component: the input is parsed as number text, and
// split into three signed operands on which every operation is compared with GMP.
#include <gmp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/bigint.h"

namespace {

using namespace quor::crypto;

// The magnitude is carried over as big-endian bytes and the sign applied afterwards, because
// mpz_import builds only non-negative values.
void toMpz(mpz_t out, const BigInt& a) {
  std::vector<std::uint8_t> bytes(2 * static_cast<std::size_t>(a.used) + 1);
  if (writeBytesBigEndian(&a, bytes.data(), bytes.size()) != kBigOk) std::abort();
  // Only the bytes that hold bits are imported: 9 bits give (9 + 7) / 8 = 2 bytes, however long
  // the buffer is.
  mpz_import(out, (static_cast<std::size_t>(countBits(&a)) + 7) / 8, 1, 1, 1, 0, bytes.data());
  if (a.sign != 0) mpz_neg(out, out);
}

// Checks the form as well as the value. GMP has no negative zero and drops leading zeros, so the
// comparison alone would miss both; they are tested on the digits themselves.
void check(const BigInt& ours, const mpz_t expected) {
  mpz_t got;
  mpz_init(got);
  toMpz(got, ours);
  bool zeroNegative = ours.used == 1 && ours.digits[0] == 0 && ours.sign != 0;
  bool leadingZero = ours.used > 1 && ours.digits[ours.used - 1] == 0;
  if (mpz_cmp(got, expected) != 0 || zeroNegative || leadingZero) std::abort();
  mpz_clear(got);
}

void load(BigInt* ours, mpz_t theirs, const std::uint8_t* p, std::size_t n, bool negative) {
  if (readBytesBigEndian(ours, p, n) != kBigOk) std::abort();
  mpz_import(theirs, n, 1, 1, 1, 0, p);
  // Zero stays positive even when the flag asks for a negative operand, since check() rejects a
  // negative zero.
  if (negative && mpz_sgn(theirs) != 0) {
    ours->sign = 1;
    mpz_neg(theirs, theirs);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  BigInt parsed;
  // c_str() ends the text at the first zero byte, so later bytes reach only the operands below.
  int status = readHex(&parsed, text.c_str());
  if (status != kBigOk && status != kBigTruncated) std::abort();

  if (size < 4 || size > 1200) return 0;
  std::uint8_t flags = data[0];
  // Each modulus is one more than the bytes left, so an operand may be empty or take them all.
  // With size 10, data[1] = 20 and data[2] = 9, a gets 20 % 8 = 4 bytes, b gets 9 % 4 = 1 and c
  // the last 2.
  std::size_t lengthA = data[1] % (size - 3 + 1);
  std::size_t lengthB = data[2] % (size - 3 - lengthA + 1);
  const std::uint8_t* pa = data + 3;
  const std::uint8_t* pb = pa + lengthA;
  const std::uint8_t* pc = pb + lengthB;
  std::size_t lengthC = size - 3 - lengthA - lengthB;

  BigInt a, b, c, r, q;
  mpz_t ma, mb, mc, e, f;
  mpz_inits(ma, mb, mc, e, f, nullptr);
  load(&a, ma, pa, lengthA, flags & 1);
  load(&b, mb, pb, lengthB, flags & 2);
  load(&c, mc, pc, lengthC, flags & 4);

  if (add(&a, &b, &r) != kBigOk) std::abort();
  mpz_add(e, ma, mb);
  check(r, e);
  if (subtract(&a, &b, &r) != kBigOk) std::abort();
  mpz_sub(e, ma, mb);
  check(r, e);
  if (multiply(&a, &b, &r) != kBigOk) std::abort();
  mpz_mul(e, ma, mb);
  check(r, e);
  if (square(&a, &r) != kBigOk) std::abort();
  mpz_mul(e, ma, ma);
  check(r, e);
  if (mpz_sgn(mb) == 0) {
    if (divide(&a, &b, &q, &r) != kBigUndefined) std::abort();
  } else {
    if (divide(&a, &b, &q, &r) != kBigOk) std::abort();
    // Division truncates toward zero, so -7 / 2 gives -3 remainder -1, while mpz_mod below gives
    // 1.
    mpz_tdiv_qr(e, f, ma, mb);
    check(q, e);
    check(r, f);
    if (mod(&a, &b, &r) != kBigOk) std::abort();
    mpz_mod(e, ma, mb);
    check(r, e);
  }
  // Exponentiation only on short exponents, so that one input stays fast.
  if (mpz_sgn(mc) != 0 && lengthB <= 8) {
    BigInt exponent;
    mpz_t me;
    mpz_init(me);
    load(&exponent, me, pb, lengthB, false);
    if (expMod(&a, &exponent, &c, &r) != kBigOk) std::abort();
    // The expected residue is taken modulo |c|, so the sign of c must not change the result.
    mpz_abs(f, mc);
    mpz_powm(e, ma, me, f);
    check(r, e);
    mpz_clear(me);
  }
  mpz_clears(ma, mb, mc, e, f, nullptr);
  return 0;
}
