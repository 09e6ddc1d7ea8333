/*
 * Supplies random test data from two generators: the driver's own, seeded on first use, and a
 * fixed-seed Mersenne Twister behind the bytes, ids and layouts. The second is shared, so each
 * result depends on the draws made before it.
 */
#include "volume_test_support.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace quor::volume::test {

crypto::DriverRandom& driverRandom() {
  static crypto::DriverRandom rng;
  if (!rng.isSeeded() && !rng.seed(crypto::DriverRandom::currentSeedWords()))
    throw std::runtime_error("DriverRandom could not be seeded");
  return rng;
}

std::mt19937& testRng() {
  static std::mt19937 rng(20261213);
  return rng;
}

void randomBytes(std::span<std::uint8_t> out) {
  for (auto& b : out) b = static_cast<std::uint8_t>(testRng()());
}

VolumeId randomVolumeId() {
  VolumeId id;
  randomBytes(id);
  // Marks the random bytes as a version 4 UUID: 0xFF becomes 0x4F here and 0xBF in byte 8.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  return id;
}

FillRandom testFill() {
  return [](std::span<std::uint8_t> out) { randomBytes(out); };
}

std::string layoutText(const std::vector<int>& animal, const std::vector<int>& object) {
  std::string text;
  // Values must be 0 to 9 for each to give one digit.
  for (int a : animal) text += static_cast<char>('0' + a);
  for (int o : object) text += static_cast<char>('0' + o);
  return text;
}

std::string randomLayout() {
  std::vector<int> animal(10), object(10);
  std::iota(animal.begin(), animal.end(), 0);
  std::iota(object.begin(), object.end(), 0);
  std::shuffle(animal.begin(), animal.end(), testRng());
  std::shuffle(object.begin(), object.end(), testRng());
  return layoutText(animal, object);
}

}  // namespace quor::volume::test
