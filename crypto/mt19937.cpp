/*
 * Turns a short seed key into the stream of random bytes that the driver draws. SeedWords are
 * mixed with getrandom output and spread over the twister's 624 state words by initByArray; fill
 * then takes tempered words from next, which calls refill whenever the current block is used up.
 * One mutex guards the generator together with seeded_, so one seeding must succeed before fill
 * delivers anything, and later attempts are refused.
 */
#include "crypto/mt19937.h"

#include <errno.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "crypto/wipe.h"

namespace quor::crypto {
namespace {

constexpr std::size_t kN = Mt19937::kStateWords;
constexpr std::size_t kM = 397;
constexpr std::uint32_t kMatrixA = 0x9908b0dfu;
constexpr std::uint32_t kUpperMask = 0x80000000u;
constexpr std::uint32_t kLowerMask = 0x7fffffffu;

inline std::uint32_t twist(std::uint32_t upper, std::uint32_t lower, std::uint32_t far) {
  std::uint32_t y = (upper & kUpperMask) | (lower & kLowerMask);
  return far ^ (y >> 1) ^ ((y & 1u) != 0 ? kMatrixA : 0u);
}

bool readEntropy(void* out, std::size_t length) {
  auto* p = static_cast<std::uint8_t*>(out);
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues behind what has arrived; true means the whole buffer was filled.
  while (length != 0) {
    ssize_t got = getrandom(p, length, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

Mt19937::~Mt19937() { secureWipe(state_, sizeof state_); }

void Mt19937::initGenrand(std::uint32_t seed) noexcept {
  state_[0] = seed;
  for (std::size_t i = 1; i < kN; ++i) {
    // Adding i keeps a zero seed from producing an all-zero state: seed 0 gives state_[1] = 1.
    state_[i] = 1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
  }
  // Marks the block as used up, so the first next() runs refill before it hands out a word.
  index_ = kN;
}

void Mt19937::initByArray(const std::uint32_t* key, std::size_t keyLength) noexcept {
  initGenrand(19650218u);
  if (key == nullptr || keyLength == 0) return;
  std::size_t i = 1;
  std::size_t j = 0;
  // Takes the larger of both lengths so that every key word is used. An eight-word key is gone
  // through 78 times in 624 rounds, while i runs from 1 to 623 and then over 1 once more.
  for (std::size_t k = kN > keyLength ? kN : keyLength; k != 0; --k) {
    state_[i] =
        (state_[i] ^ ((state_[i - 1] ^ (state_[i - 1] >> 30)) * 1664525u)) + key[j] + static_cast<std::uint32_t>(j);
    ++i;
    ++j;
    if (i >= kN) {
      // Word 1 mixes in its predecessor, so the last word is copied to slot 0 before i wraps.
      state_[0] = state_[kN - 1];
      i = 1;
    }
    if (j >= keyLength) j = 0;
  }
  for (std::size_t k = kN - 1; k != 0; --k) {
    state_[i] = (state_[i] ^ ((state_[i - 1] ^ (state_[i - 1] >> 30)) * 1566083941u)) - static_cast<std::uint32_t>(i);
    ++i;
    if (i >= kN) {
      state_[0] = state_[kN - 1];
      i = 1;
    }
  }
  // The state must not be all zero, or every output would be zero. Of this old word, twist uses
  // just the top bit, which is set here.
  state_[0] = 0x80000000u;
  index_ = kN;
}

void Mt19937::refill() noexcept {
  std::size_t k = 0;
  // Renews the block in place, in ascending order: the first 227 words read old values at k + 397,
  // the later ones read words already renewed, starting with state_[0] for k = 227.
  for (; k < kN - kM; ++k) state_[k] = twist(state_[k], state_[k + 1], state_[k + kM]);
  for (; k < kN - 1; ++k) state_[k] = twist(state_[k], state_[k + 1], state_[k + kM - kN]);
  state_[kN - 1] = twist(state_[kN - 1], state_[0], state_[kM - 1]);
  index_ = 0;
}

std::uint32_t Mt19937::next() noexcept {
  if (index_ >= kN) refill();
  std::uint32_t y = state_[index_++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

DriverRandom::SeedWords DriverRandom::currentSeedWords() noexcept {
  auto nanos = [](clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
  };
  std::uint64_t counter = nanos(CLOCK_MONOTONIC_RAW);
  std::uint64_t ticks = nanos(CLOCK_MONOTONIC) / 1000000u;
  std::uint64_t interrupt = nanos(CLOCK_BOOTTIME) / 100u;
  return {static_cast<std::uint32_t>(counter),   static_cast<std::uint32_t>(counter >> 32),
          static_cast<std::uint32_t>(ticks),     static_cast<std::uint32_t>(ticks >> 32),
          static_cast<std::uint32_t>(interrupt), static_cast<std::uint32_t>(interrupt >> 32),
          static_cast<std::uint32_t>(getpid()),  static_cast<std::uint32_t>(syscall(SYS_gettid))};
}

bool DriverRandom::seed(const SeedWords& words) noexcept { return seedWithEntropy(words, true); }

bool DriverRandom::seedWithEntropy(const SeedWords& words, bool mixEntropy) noexcept {
  SeedWords key = words;
  if (mixEntropy) {
    std::uint32_t entropy[8];
    // Read before the mutex is taken, so a getrandom call that blocks does not hold up isSeeded or
    // fill.
    if (!readEntropy(entropy, sizeof entropy)) return false;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] ^= entropy[i];
    secureWipe(entropy, sizeof entropy);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Tested under the same lock that sets it: of two threads seeding at once, one wins and the
  // other discards its key.
  if (seeded_) {
    secureWipe(key.data(), sizeof key);
    return false;
  }
  generator_.initByArray(key.data(), key.size());
  seeded_ = true;
  secureWipe(key.data(), sizeof key);
  return true;
}

bool DriverRandom::isSeeded() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return seeded_;
}

bool DriverRandom::fill(void* out, std::size_t length) noexcept {
  if (length % 4 != 0 || (length != 0 && out == nullptr)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!seeded_) return false;
  auto* p = static_cast<std::uint8_t*>(out);
  for (std::size_t done = 0; done < length; done += 4) {
    std::uint32_t v = generator_.next();
    // Splitting by shifts fixes the byte order on any host: 0x11223344 is stored as 44 33 22 11.
    std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                             static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    std::memcpy(p + done, bytes, 4);
  }
  return true;
}

}  // namespace quor::crypto
