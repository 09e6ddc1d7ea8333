/*
 * Compares big-integer arithmetic with GMP on random operands, then settles parsing, byte
 * conversion, storage and error codes with chosen cases. The random tests draw each operand in
 * GMP, load it with fromMpz, do the operation on both sides and compare the results as hex text.
 * Operations return a status and write through pointers, so the status is asserted before the
 * value is looked at. The generators have fixed seeds, and many failure messages print the
 * operands so a case can be replayed alone.
 */
#include "crypto/bigint.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "gmp_support.h"

namespace quor::crypto {
namespace {

using test::fromMpz;
using test::hexOf;
using test::Mpz;

// Lengths on both sides of the Karatsuba thresholds (22 for products, 23 for squares) and of the
// split points below them, mixed with uniform ones.
int pickLength(std::mt19937_64& rng) {
  static const int kEdges[] = {1, 2, 11, 12, 21, 22, 23, 24, 33, 43, 44, 45, 46, 64, 65, 80};
  // Half of the draws take a listed edge length, and the rest are spread evenly over 1 to 80.
  return rng() % 2 == 0 ? kEdges[rng() % std::size(kEdges)] : static_cast<int>(1 + rng() % 80);
}

// Gives zero about once in 25 draws, since random digits would hardly ever produce it, and
// otherwise makes about half of the values negative.
void randomSigned(std::mt19937_64& rng, int n, mpz_t out) {
  if (rng() % 25 == 0) {
    mpz_set_ui(out, 0);
    return;
  }
  test::randomOperand(rng, n, out);
  if (rng() % 2 == 0) mpz_neg(out, out);
}

TEST(BigInt, ArithmeticMatchesGmpOnRandomOperands) {
  std::mt19937_64 rng(1024);
  for (int round = 0; round < 4000; ++round) {
    Mpz ma, mb, expect, expectR;
    randomSigned(rng, pickLength(rng), ma.v);
    randomSigned(rng, pickLength(rng), mb.v);
    // c is reused by each operation in the round, so an operation must also replace the digits and
    // sign left by the one before.
    BigInt a, b, c, q, r;
    fromMpz(&a, ma.v);
    fromMpz(&b, mb.v);

    ASSERT_EQ(add(&a, &b, &c), kBigOk);
    mpz_add(expect.v, ma.v, mb.v);
    ASSERT_EQ(hexOf(c), expect.hex()) << "add " << ma.hex() << " " << mb.hex();

    ASSERT_EQ(subtract(&a, &b, &c), kBigOk);
    mpz_sub(expect.v, ma.v, mb.v);
    ASSERT_EQ(hexOf(c), expect.hex()) << "subtract " << ma.hex() << " " << mb.hex();

    ASSERT_EQ(multiply(&a, &b, &c), kBigOk);
    mpz_mul(expect.v, ma.v, mb.v);
    ASSERT_EQ(hexOf(c), expect.hex()) << "multiply " << ma.hex() << " " << mb.hex();

    ASSERT_EQ(square(&a, &c), kBigOk);
    mpz_mul(expect.v, ma.v, ma.v);
    ASSERT_EQ(hexOf(c), expect.hex()) << "square " << ma.hex();

    // GMP promises only the sign of this result, not its size, so it is reduced to -1, 0 or 1
    // before the comparison.
    int order = mpz_cmpabs(ma.v, mb.v);
    ASSERT_EQ(compareMagnitude(&a, &b), order < 0 ? -1 : (order > 0 ? 1 : 0));

    // GMP traps on a zero divisor. When this block is skipped, q and r keep their initial zero,
    // which still satisfies the invariants below.
    if (mpz_sgn(mb.v) != 0) {
      ASSERT_EQ(divide(&a, &b, &q, &r), kBigOk);
      // Division truncates toward zero, while mod is never negative: -7 by 2 gives quotient -3 and
      // remainder -1, but mod gives 1.
      mpz_tdiv_qr(expect.v, expectR.v, ma.v, mb.v);
      ASSERT_EQ(hexOf(q), expect.hex()) << "quotient " << ma.hex() << " / " << mb.hex();
      ASSERT_EQ(hexOf(r), expectR.hex()) << "remainder " << ma.hex() << " / " << mb.hex();
      ASSERT_EQ(mod(&a, &b, &c), kBigOk);
      mpz_mod(expect.v, ma.v, mb.v);
      ASSERT_EQ(hexOf(c), expect.hex()) << "mod " << ma.hex() << " " << mb.hex();
    }
    // Sign-magnitude invariants: no leading zero digit, zero never negative.
    for (const BigInt* x : {&a, &b, &c, &q, &r}) {
      // Zero is stored as one digit holding 0, so used never drops to 0.
      ASSERT_GE(x->used, 1);
      ASSERT_TRUE(x->used == 1 || x->digits[x->used - 1] != 0);
      ASSERT_FALSE(x->used == 1 && x->digits[0] == 0 && x->sign != 0);
    }
  }
}

TEST(BigInt, PowerOfTwoDivisorsShiftAndMaskWithTruncatingSigns) {
  std::mt19937_64 rng(2);
  for (int round = 0; round < 600; ++round) {
    Mpz ma, mb, eq, er;
    randomSigned(rng, pickLength(rng), ma.v);
    // Sets one bit from 0 to 1299, so the divisor ranges from 1 to a value that can exceed the
    // dividend. Negative dividends are the hard part: -5 / 4 must give -1 remainder -1, where a
    // plain arithmetic shift and mask would give -2 and 3.
    mpz_setbit(mb.v, static_cast<mp_bitcnt_t>(rng() % 1300));
    if (rng() % 2 == 0) mpz_neg(mb.v, mb.v);
    BigInt a, b, q, r;
    fromMpz(&a, ma.v);
    fromMpz(&b, mb.v);
    ASSERT_EQ(divide(&a, &b, &q, &r), kBigOk);
    mpz_tdiv_qr(eq.v, er.v, ma.v, mb.v);
    ASSERT_EQ(hexOf(q), eq.hex()) << ma.hex() << " / " << mb.hex();
    ASSERT_EQ(hexOf(r), er.hex()) << ma.hex() << " / " << mb.hex();
  }
}

TEST(BigInt, ResultsMayOverwriteTheirOperands) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 300; ++round) {
    Mpz ma, mb, expect, expectR;
    randomSigned(rng, pickLength(rng), ma.v);
    randomSigned(rng, pickLength(rng), mb.v);
    if (mpz_sgn(mb.v) == 0) mpz_set_ui(mb.v, 3);
    BigInt a, b;
    // Each case destroys at least one operand, so both are restored from the GMP values before the
    // next one.
    auto reload = [&] {
      fromMpz(&a, ma.v);
      fromMpz(&b, mb.v);
    };
    reload();
    ASSERT_EQ(add(&a, &b, &a), kBigOk);
    mpz_add(expect.v, ma.v, mb.v);
    ASSERT_EQ(hexOf(a), expect.hex());
    reload();
    ASSERT_EQ(subtract(&a, &b, &b), kBigOk);
    mpz_sub(expect.v, ma.v, mb.v);
    ASSERT_EQ(hexOf(b), expect.hex());
    reload();
    // All three arguments are the same object, and the zero result must lose the sign that a
    // negative a had.
    ASSERT_EQ(subtract(&a, &a, &a), kBigOk);
    ASSERT_EQ(hexOf(a), "0");
    ASSERT_EQ(a.sign, 0);
    reload();
    ASSERT_EQ(add(&a, &a, &a), kBigOk);
    mpz_add(expect.v, ma.v, ma.v);
    ASSERT_EQ(hexOf(a), expect.hex());
    reload();
    ASSERT_EQ(multiply(&a, &a, &a), kBigOk);
    mpz_mul(expect.v, ma.v, ma.v);
    ASSERT_EQ(hexOf(a), expect.hex());
    reload();
    ASSERT_EQ(square(&b, &b), kBigOk);
    mpz_mul(expect.v, mb.v, mb.v);
    ASSERT_EQ(hexOf(b), expect.hex());
    reload();
    // The quotient lands on the divisor and the remainder on the dividend, so neither result may
    // be stored while its operand is still needed.
    ASSERT_EQ(divide(&a, &b, &b, &a), kBigOk);
    mpz_tdiv_qr(expect.v, expectR.v, ma.v, mb.v);
    ASSERT_EQ(hexOf(b), expect.hex());
    ASSERT_EQ(hexOf(a), expectR.hex());
    reload();
    // The result replaces the modulus, which may still be needed to bring a negative remainder up
    // into range.
    ASSERT_EQ(mod(&a, &b, &b), kBigOk);
    mpz_mod(expect.v, ma.v, mb.v);
    ASSERT_EQ(hexOf(b), expect.hex());
  }
}

TEST(BigInt, ExpModMatchesGmpPowm) {
  std::mt19937_64 rng(4);
  for (int round = 0; round < 400; ++round) {
    Mpz mbase, mexp, mmod, absMod, expect;
    randomSigned(rng, pickLength(rng), mbase.v);
    // Every fifth round uses exponent 0, 1 or 2, where square-and-multiply has almost nothing to
    // do.
    if (round % 5 == 0) {
      mpz_set_ui(mexp.v, rng() % 3);
    } else {
      test::randomOperand(rng, 1 + static_cast<int>(rng() % 40), mexp.v);
    }
    test::randomOperand(rng, 1 + static_cast<int>(rng() % 70), mmod.v);
    // Forces an odd modulus in every seventh round.
    if (round % 7 == 0) mpz_setbit(mmod.v, 0);
    if (round % 11 == 0) mpz_neg(mmod.v, mmod.v);
    // expMod reduces by the magnitude of the modulus, so GMP is given the absolute value when the
    // sign was flipped above.
    mpz_abs(absMod.v, mmod.v);
    BigInt base, exponent, modulus, result;
    fromMpz(&base, mbase.v);
    fromMpz(&exponent, mexp.v);
    fromMpz(&modulus, mmod.v);
    ASSERT_EQ(expMod(&base, &exponent, &modulus, &result), kBigOk);
    mpz_powm(expect.v, mbase.v, mexp.v, absMod.v);
    ASSERT_EQ(hexOf(result), expect.hex()) << "base " << mbase.hex() << " exp " << mexp.hex() << " mod " << mmod.hex();
  }
  // Powers of two as moduli make mu one digit longer than usual; one as modulus gives zero.
  for (int bits : {1, 16, 17, 1023, 1024}) {
    Mpz mmod, mbase, mexp, expect;
    // The modulus is 2 to the power bits, and 16 is the first exponent that needs a second 16-bit
    // digit. With bits = 1 the modulus is 2, and as the base is odd the result is 1.
    mpz_setbit(mmod.v, static_cast<mp_bitcnt_t>(bits));
    mpz_set_str(mbase.v, "123456789abcdef0123456789abcdef", 16);
    mpz_set_str(mexp.v, "fedcba987654321", 16);
    BigInt base, exponent, modulus, result;
    fromMpz(&base, mbase.v);
    fromMpz(&exponent, mexp.v);
    fromMpz(&modulus, mmod.v);
    ASSERT_EQ(expMod(&base, &exponent, &modulus, &result), kBigOk);
    mpz_powm(expect.v, mbase.v, mexp.v, mmod.v);
    EXPECT_EQ(hexOf(result), expect.hex()) << bits;
  }
  BigInt base, exponent, one, result;
  ASSERT_EQ(setSmall(&base, 7), kBigOk);
  ASSERT_EQ(setSmall(&exponent, 0), kBigOk);
  ASSERT_EQ(setSmall(&one, 1), kBigOk);
  // 7 to the power 0 is 1, but modulo 1 it must still be reduced to 0, so an early return of 1 for
  // a zero exponent would fail.
  ASSERT_EQ(expMod(&base, &exponent, &one, &result), kBigOk);
  EXPECT_EQ(hexOf(result), "0");
}

// Long operands: unbalanced products beyond the word kernel's buffers, deep Karatsuba recursion,
// and a modulus long enough that Barrett's partial products take the digit-by-digit path.
TEST(BigInt, LongOperandsMatchGmp) {
  std::mt19937_64 rng(5);
  // The shapes range from very unequal lengths, 500 by 5, to nearly equal ones, 1500 by 1499,
  // where the quotient is very short.
  const std::pair<int, int> shapes[] = {{1000, 300}, {500, 5}, {400, 400}, {777, 390}, {1500, 1499}};
  for (const auto& [na, nb] : shapes) {
    Mpz ma, mb, expect, expectR;
    test::randomOperand(rng, na, ma.v);
    test::randomOperand(rng, nb, mb.v);
    BigInt a, b, c, q, r;
    fromMpz(&a, ma.v);
    fromMpz(&b, mb.v);
    ASSERT_EQ(multiply(&a, &b, &c), kBigOk);
    mpz_mul(expect.v, ma.v, mb.v);
    EXPECT_EQ(hexOf(c), expect.hex()) << na << "x" << nb;
    ASSERT_EQ(square(&a, &c), kBigOk);
    mpz_mul(expect.v, ma.v, ma.v);
    EXPECT_EQ(hexOf(c), expect.hex()) << na;
    ASSERT_EQ(divide(&a, &b, &q, &r), kBigOk);
    mpz_tdiv_qr(expect.v, expectR.v, ma.v, mb.v);
    EXPECT_EQ(hexOf(q), expect.hex()) << na << "/" << nb;
    EXPECT_EQ(hexOf(r), expectR.hex()) << na << "/" << nb;
  }
  Mpz mbase, mexp, mmod, expect;
  // The base is longer than the modulus, so it has to be reduced before the first multiplication.
  test::randomOperand(rng, 450, mbase.v);
  test::randomOperand(rng, 3, mexp.v);
  test::randomOperand(rng, 420, mmod.v);
  BigInt base, exponent, modulus, result;
  fromMpz(&base, mbase.v);
  fromMpz(&exponent, mexp.v);
  fromMpz(&modulus, mmod.v);
  ASSERT_EQ(expMod(&base, &exponent, &modulus, &result), kBigOk);
  mpz_powm(expect.v, mbase.v, mexp.v, mmod.v);
  EXPECT_EQ(hexOf(result), expect.hex());
}

TEST(BigInt, ErrorCasesReturnTheirCodes) {
  // A default-built BigInt is already a valid zero, so zero needs no setup.
  BigInt a, zero, negative, result, q;
  ASSERT_EQ(setSmall(&a, 12345), kBigOk);
  ASSERT_EQ(setSmall(&negative, -3), kBigOk);
  EXPECT_EQ(divide(&a, &zero, &q, &result), kBigUndefined);
  EXPECT_EQ(mod(&a, &zero, &result), kBigUndefined);
  EXPECT_EQ(expMod(&a, &a, &zero, &result), kBigUndefined);
  // A negative exponent is refused; no modular inverse is attempted.
  EXPECT_EQ(expMod(&a, &negative, &a, &result), kBigOutOfRange);
  EXPECT_EQ(initSize(&result, -1), kBigOutOfRange);
  // Reading stops at the G but keeps what came before it, so the value is 0x12 despite the error
  // status.
  EXPECT_EQ(readHex(&result, "12G4"), kBigTruncated);
  EXPECT_EQ(hexOf(result), "12");
  std::uint8_t two[2];
  // This value needs three bytes, one more than either write below is given.
  ASSERT_EQ(setSmall(&a, 0x123456), kBigOk);
  EXPECT_EQ(writeBytesBigEndian(&a, two, sizeof two), kBigTruncated);
  EXPECT_EQ(writeBytesBigEndianPadded(&a, two, sizeof two), kBigTruncated);
  EXPECT_EQ(add(nullptr, &a, &result), kBigInvalidArgument);
  EXPECT_EQ(subtract(&a, nullptr, &result), kBigInvalidArgument);
  EXPECT_EQ(multiply(&a, &a, nullptr), kBigInvalidArgument);
  EXPECT_EQ(square(nullptr, &result), kBigInvalidArgument);
  EXPECT_EQ(divide(&a, nullptr, &q, &result), kBigInvalidArgument);
  // Results may overlay operands, but the quotient and the remainder need two different objects.
  EXPECT_EQ(divide(&a, &a, &q, &q), kBigInvalidArgument);
  EXPECT_EQ(mod(&a, &a, nullptr), kBigInvalidArgument);
  EXPECT_EQ(expMod(&a, nullptr, &a, &result), kBigInvalidArgument);
  EXPECT_EQ(readHex(&result, nullptr), kBigInvalidArgument);
  EXPECT_EQ(copy(nullptr, &a), kBigInvalidArgument);
  // compareMagnitude and countBits have no separate status, so the error code comes back in place
  // of the answer.
  EXPECT_EQ(compareMagnitude(&a, nullptr), kBigInvalidArgument);
  EXPECT_EQ(countBits(nullptr), kBigInvalidArgument);
}

TEST(BigInt, ReadHexAcceptsWhiteSpaceSignAndEitherCase) {
  // Status and value are checked together because a truncated read still stores its prefix: "12 "
  // keeps 12, and "0x10" stops at the x with 0. White space is accepted only before the sign, so
  // "- 5" stops with no digit read.
  struct Case {
    const char* text;
    int status;
    const char* value;
  } cases[] = {
      {"  \t\n-aBcD", kBigOk, "-abcd"},
      {"+FFFF0000ffff", kBigOk, "ffff0000ffff"},
      {"000000000000000000001", kBigOk, "1"},
      {"-0", kBigOk, "0"},
      {"", kBigOk, "0"},
      {"12 ", kBigTruncated, "12"},
      {"0x10", kBigTruncated, "0"},
      {"- 5", kBigTruncated, "0"},
  };
  for (const auto& c : cases) {
    BigInt a;
    EXPECT_EQ(readHex(&a, c.text), c.status) << '"' << c.text << '"';
    EXPECT_EQ(hexOf(a), c.value) << '"' << c.text << '"';
    // The sign is expected from the value column, not the input, so "-0" must give sign 0.
    EXPECT_EQ(a.sign, c.value[0] == '-' ? 1 : 0) << '"' << c.text << '"';
  }
}

TEST(BigInt, BytesRoundTripAndCountBits) {
  const std::uint8_t bytes[] = {0x00, 0x00, 0x01, 0x02, 0x03};
  BigInt a;
  ASSERT_EQ(readBytesBigEndian(&a, bytes, sizeof bytes), kBigOk);
  EXPECT_EQ(hexOf(a), "10203");
  // Leading zero bytes do not count: 0x010203 has one bit in its top byte and 16 below it.
  EXPECT_EQ(countBits(&a), 17);
  // The 0xEE filling shows that the three-byte write leaves the fourth byte alone, while the
  // padded write fills all four and puts the zero in front.
  std::uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  ASSERT_EQ(writeBytesBigEndian(&a, out, 3), kBigOk);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 4), (std::vector<std::uint8_t>{1, 2, 3, 0xEE}));
  ASSERT_EQ(writeBytesBigEndianPadded(&a, out, 4), kBigOk);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 4), (std::vector<std::uint8_t>{0, 1, 2, 3}));
  BigInt zero;
  EXPECT_EQ(countBits(&zero), 0);
  // Zero needs no bytes, so an empty buffer is large enough and its pointer may be null.
  EXPECT_EQ(writeBytesBigEndian(&zero, nullptr, 0), kBigOk);
}

TEST(BigInt, StorageUsesTheInlineDigitThenEvenArrays) {
  BigInt a;
  EXPECT_EQ(a.alloc, 1);
  // digits points into the object itself, so a memberwise copy would leave the new object pointing
  // at the old one's digit; copy() is used for this below.
  EXPECT_EQ(a.digits, &a.inlineDigit);
  ASSERT_EQ(setSmall(&a, 0xFFFF), kBigOk);
  EXPECT_EQ(a.alloc, 1);
  // 0xFFFF is the largest value for the single inline digit. One more needs a second digit and so
  // an array.
  ASSERT_EQ(setSmall(&a, 0x10000), kBigOk);
  EXPECT_EQ(a.alloc, 2);
  ASSERT_EQ(readHex(&a, "123456789ABCDEF012345"), kBigOk);  // 21 nibbles: 6 digits
  EXPECT_EQ(a.used, 6);
  EXPECT_EQ(a.alloc % 2, 0);
  // A size of 0 selects an allocation of 8 digits, and 5 is rounded up to the even 6. init() then
  // goes back to the inline digit.
  ASSERT_EQ(initSize(&a, 0), kBigOk);
  EXPECT_EQ(a.alloc, 8);
  EXPECT_EQ(hexOf(a), "0");
  ASSERT_EQ(initSize(&a, 5), kBigOk);
  EXPECT_EQ(a.alloc, 6);
  ASSERT_EQ(init(&a), kBigOk);
  EXPECT_EQ(a.alloc, 1);
  BigInt b;
  ASSERT_EQ(readHex(&b, "-ABCDEF0123"), kBigOk);
  ASSERT_EQ(copy(&a, &b), kBigOk);
  EXPECT_EQ(hexOf(a), "-abcdef0123");
  clear(&a);
  EXPECT_EQ(a.alloc, 1);
  EXPECT_EQ(hexOf(a), "0");
}

// Records every array: checks it is wiped when released and can be told to fail.
struct TrackingAllocator {
  // Maps each array handed out and not yet released to its size in bytes, so it must be empty once
  // the numbers are gone.
  std::map<void*, std::size_t> live;
  int unwipedReleases = 0;
  int foreignReleases = 0;
  int allocations = 0;
  bool fail = false;
  // Holds the address of this tracker as its context, so the tracker must stay in place while the
  // hook is installed.
  BigDigitAllocator hook{&allocate, &release, this};

  static void* allocate(std::size_t bytes, void* context) {
    auto* self = static_cast<TrackingAllocator*>(context);
    if (self->fail) return nullptr;
    void* p = std::malloc(bytes);
    // The nonzero filling makes an unwiped release visible even in digits that were never written,
    // since fresh memory might happen to be zero.
    std::memset(p, 0xA5, bytes);
    self->live[p] = bytes;
    ++self->allocations;
    return p;
  }
  static void release(void* memory, std::size_t bytes, void* context) {
    auto* self = static_cast<TrackingAllocator*>(context);
    const auto* b = static_cast<const std::uint8_t*>(memory);
    for (std::size_t i = 0; i < bytes; ++i) {
      // One nonzero byte is enough, and leaving the loop counts each array once.
      if (b[i] != 0) {
        ++self->unwipedReleases;
        break;
      }
    }
    // erase() returns 1 only for a pointer that was handed out and is still live.
    if (self->live.erase(memory) != 1) ++self->foreignReleases;
    std::free(memory);
  }
};

TEST(BigInt, DigitArraysComeFromTheHookAndAreWipedBeforeRelease) {
  TrackingAllocator tracker;
  // The numbers live in an inner scope so that their arrays go back through the hook before it is
  // taken out.
  setBigDigitAllocator(&tracker.hook);
  {
    BigInt a, b, c;
    ASSERT_EQ(readHex(&a, "D770CE142F12BFEE56A91AB86412219D240D524A698A8D6B91D45D6A3C5F6CA5"), kBigOk);
    ASSERT_EQ(readHex(&b, "123456789ABCDEF0FEDCBA9876543210"), kBigOk);
    ASSERT_EQ(multiply(&a, &b, &c), kBigOk);
    ASSERT_EQ(expMod(&b, &b, &a, &c), kBigOk);
    // Makes sure c needs more than the inline digit. Otherwise copying it into fresh would need no
    // array, and the failure below could not occur.
    ASSERT_GT(countBits(&c), 16);
    // A null remainder pointer is allowed when only the quotient is wanted.
    ASSERT_EQ(divide(&c, &b, &a, nullptr), kBigOk);
    EXPECT_GT(tracker.allocations, 3);

    tracker.fail = true;
    ASSERT_EQ(setSmall(&a, 5), kBigOk);  // the array a already has is reused
    BigInt fresh;
    EXPECT_EQ(copy(&fresh, &c), kBigNoMemory);
    // A failed call leaves its destination as it was: fresh is still zero, and a still holds 5
    // after expMod fails.
    EXPECT_EQ(hexOf(fresh), "0");
    EXPECT_EQ(multiply(&c, &c, &b), kBigNoMemory);
    EXPECT_EQ(expMod(&c, &b, &c, &a), kBigNoMemory);
    EXPECT_EQ(hexOf(a), "5");
    tracker.fail = false;
  }
  setBigDigitAllocator(nullptr);
  EXPECT_TRUE(tracker.live.empty());
  EXPECT_EQ(tracker.unwipedReleases, 0);
  EXPECT_EQ(tracker.foreignReleases, 0);
}

}  // namespace
}  // namespace quor::crypto
