#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace quor::crypto {

// The standard 32-bit Mersenne Twister (MT19937: 624 words of state, initialisation multiplier
// 1812433253, the standard tempering). Not a cryptographic generator by itself.
class Mt19937 {
 public:
  static constexpr std::size_t kStateWords = 624;
  static constexpr std::uint32_t kDefaultSeed = 5489;

  explicit Mt19937(std::uint32_t seed = kDefaultSeed) noexcept { initGenrand(seed); }
  Mt19937(const Mt19937&) = default;
  Mt19937& operator=(const Mt19937&) = default;
  ~Mt19937();

  void initGenrand(std::uint32_t seed) noexcept;
  void initByArray(const std::uint32_t* key, std::size_t keyLength) noexcept;
  // The next tempered 32-bit output.
  std::uint32_t next() noexcept;

 private:
  void refill() noexcept;

  std::uint32_t state_[kStateWords];
  std::size_t index_;
};

// The driver's generator: one Mersenne Twister seeded once from an eight-word key, every draw
// under a mutex (it is shared by the secure worker and the disks' control workers).
class DriverRandom {
 public:
  // performance counter lo/hi, tick count lo/hi, interrupt time lo/hi, process id, thread id.
  using SeedWords = std::array<std::uint32_t, 8>;

  DriverRandom() = default;
  DriverRandom(const DriverRandom&) = delete;
  DriverRandom& operator=(const DriverRandom&) = delete;

  // The eight key words taken from this process's clocks and ids; the driver host passes the
  // words of its kernel layer instead.
  static SeedWords currentSeedWords() noexcept;

  // Seeds the generator with init_by_array over the key words, each XORed with 32 bits from
  // getrandom so that the keys drawn later cannot be predicted from the clocks. Returns false
  // when the generator was already seeded or no OS entropy could be read (it stays unusable).
  [[nodiscard]] bool seed(const SeedWords& words) noexcept;
  bool isSeeded() const noexcept;

  // Fills length bytes (a multiple of 4) with consecutive outputs stored as little-endian words.
  // Returns false (writing nothing) when not seeded or length is not a multiple of 4.
  [[nodiscard]] bool fill(void* out, std::size_t length) noexcept;

 private:
  friend struct DriverRandomTestPeer;
  [[nodiscard]] bool seedWithEntropy(const SeedWords& words, bool mixEntropy) noexcept;

  mutable std::mutex mutex_;
  Mt19937 generator_;
  bool seeded_ = false;
};

}  // namespace quor::crypto
