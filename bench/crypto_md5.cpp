// The worst case of the PIN search: 3^10 = 59049 MD5 digests of 28-byte inputs (a 20-character
// candidate followed by an 8-byte salt), against OpenSSL's MD5 on the same inputs; and from the
// faster of the two, how long an offline search of every PIN of a length takes on one core.
#define OPENSSL_API_COMPAT 0x10100000L
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "crypto/md5.h"
#include "crypto/bench_util.h"

int main(int argc, char** argv) {
  constexpr int kCandidates = 59049;
  constexpr std::size_t kInput = 28;
  bool quick = quor::bench::hasFlag(argc, argv, "--quick");
  int searches = quick ? 3 : 30;

  std::vector<std::uint8_t> inputs(kCandidates * kInput);
  std::mt19937_64 rng(28);
  for (int c = 0; c < kCandidates; ++c) {
    std::uint8_t* in = &inputs[static_cast<std::size_t>(c) * kInput];
    for (int k = 0; k < 20; k += 2) {
      in[k] = static_cast<std::uint8_t>("abc"[rng() % 3]);
      in[k + 1] = static_cast<std::uint8_t>('0' + rng() % 10);
    }
    for (std::size_t k = 20; k < kInput; ++k) in[k] = static_cast<std::uint8_t>(rng());
  }
  std::vector<std::uint8_t> ours(kCandidates * 16), theirs(kCandidates * 16), evp(kCandidates * 16);

  auto search = [&](auto&& hash) {
    return quor::bench::bestOf(searches, [&] {
      for (int c = 0; c < kCandidates; ++c) hash(&inputs[static_cast<std::size_t>(c) * kInput], &ours[0], c);
    });
  };
  double ourTime = search([&](const std::uint8_t* in, std::uint8_t*, int c) {
    quor::crypto::md5(in, kInput, &ours[static_cast<std::size_t>(c) * 16]);
  });
  double opensslTime = search([&](const std::uint8_t* in, std::uint8_t*, int c) {
    MD5(in, kInput, &theirs[static_cast<std::size_t>(c) * 16]);
  });
  double evpTime = search([&](const std::uint8_t* in, std::uint8_t*, int c) {
    unsigned int n = 0;
    EVP_Digest(in, kInput, &evp[static_cast<std::size_t>(c) * 16], &n, EVP_md5(), nullptr);
  });
  bool same = ours == theirs && ours == evp;
  // Whoever holds a copy of a container tests candidates against its key block offline: each
  // typed digit stands for 30 (3 classes of 10 symbols), and only the first 10 count.
  const double perSecond = kCandidates / std::min(ourTime, opensslTime);

  std::printf("PIN search work: %d MD5 digests of %zu bytes, best of %d\n", kCandidates, kInput, searches);
  std::printf("  quorvane md5:        %7.2f ms\n", ourTime * 1e3);
  std::printf("  openssl MD5():       %7.2f ms   ratio ours/openssl time: %.2f (target <= 1.2)\n", opensslTime * 1e3,
              ourTime / opensslTime);
  std::printf("  openssl EVP_Digest:  %7.2f ms   ratio ours/EVP time: %.2f%s\n", evpTime * 1e3, ourTime / evpTime,
              same ? "" : "  (DIGESTS DIFFER)");
  std::printf("Offline PIN search on one core: %.2f million MD5 digests per second\n", perSecond / 1e6);
  double candidates = 1;
  for (int digits = 1; digits <= 10; ++digits) {
    candidates *= 30;
    if (digits % 2 == 0) {
      std::printf("  every PIN of %2d digits (30^%d = %.3g candidates): %.3g s\n", digits, digits, candidates,
                  candidates / perSecond);
    }
  }
  return same ? 0 : 1;
}
