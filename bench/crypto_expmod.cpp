// 1024-bit modular exponentiation of BigInt::expMod against GMP's mpz_powm on the same operands:
// the two exponentiations of every key agreement.
#include <gmp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "crypto/bigint.h"
#include "crypto/dh.h"
#include "crypto/bench_util.h"

int main(int argc, char** argv) {
  using namespace quor::crypto;
  // A quick run does 2 x 20 = 40 exponentiations per library, a full one 5 x 200 = 1000.
  bool quick = quor::bench::hasFlag(argc, argv, "--quick");
  int operations = quick ? 20 : 200;
  int repeats = quick ? 2 : 5;

  DhGroup group;
  if (group.init() != kBigOk) return 1;
  // A fixed seed, so each run of the program times the same operands.
  std::mt19937_64 rng(7);
  std::uint8_t baseBytes[128], exponentBytes[128], modulusBytes[128];
  for (auto& b : baseBytes) b = static_cast<std::uint8_t>(rng());
  for (auto& b : exponentBytes) b = static_cast<std::uint8_t>(rng());
  // The group's prime is the modulus for both libraries; GMP gets it through these 128 padded
  // big-endian bytes.
  writeBytesBigEndianPadded(&group.prime(), modulusBytes, sizeof modulusBytes);

  BigInt base, exponent, result;
  readBytesBigEndian(&base, baseBytes, sizeof baseBytes);
  readBytesBigEndian(&exponent, exponentBytes, sizeof exponentBytes);
  mpz_t gBase, gExponent, gModulus, gResult;
  mpz_inits(gBase, gExponent, gModulus, gResult, nullptr);
  // 128 words of one byte, most significant first, no nail bits: the same reading of the buffer as
  // readBytesBigEndian.
  mpz_import(gBase, 128, 1, 1, 1, 0, baseBytes);
  mpz_import(gExponent, 128, 1, 1, 1, 0, exponentBytes);
  mpz_import(gModulus, 128, 1, 1, 1, 0, modulusBytes);

  int failures = 0;
  double ours = quor::bench::bestOf(repeats, [&] {
    for (int i = 0; i < operations; ++i) {
      // Failures are counted rather than ending the loop, and a single one makes `same` false
      // below. The operands never change, so `result` after the last pass stands for all of them.
      if (expMod(&base, &exponent, &group.prime(), &result) != kBigOk) ++failures;
    }
  });
  double gmp = quor::bench::bestOf(repeats, [&] {
    for (int i = 0; i < operations; ++i) mpz_powm(gResult, gBase, gExponent, gModulus);
  });

  std::uint8_t ourBytes[128], gmpBytes[128] = {};
  writeBytesBigEndianPadded(&result, ourBytes, sizeof ourBytes);
  std::size_t count = 0;
  // mpz_export writes no leading zeros, so the start is moved right to align the number with our
  // padded one. A result of 127 bytes starts at gmpBytes + 1, and the zero-filled array supplies
  // the first byte.
  mpz_export(gmpBytes + 128 - (mpz_sizeinbase(gResult, 256)), &count, 1, 1, 1, 0, gResult);
  bool same = std::memcmp(ourBytes, gmpBytes, 128) == 0 && failures == 0;

  // The best time covers a whole batch: 0.5 s for 200 operations is 2.5 ms each.
  double ourMs = ours * 1e3 / operations;
  double gmpMs = gmp * 1e3 / operations;
  std::printf("expMod, 1024-bit base, exponent and modulus, %d operations, best of %d\n", operations, repeats);
  std::printf("  quorvane BigInt:  %8.3f ms per exponentiation\n", ourMs);
  std::printf("  GMP mpz_powm:     %8.3f ms per exponentiation\n", gmpMs);
  std::printf("  ratio ours/GMP time: %.2f (target <= 10)%s\n", ourMs / gmpMs, same ? "" : "  (RESULTS DIFFER)");
  mpz_clears(gBase, gExponent, gModulus, gResult, nullptr);
  // Only differing results or a failed call give exit code 1; missing the target ratio does not.
  return same ? 0 : 1;
}
