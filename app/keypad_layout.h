#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace quor::app {

// The pictures shown on the ten digit keys: animal[d] and object[d] are the picture indexes
// (0 to 9) on digit key d. Both are permutations of 0 to 9.
class KeypadLayout {
 public:
  static constexpr std::size_t kKeys = 10;
  using Sequence = std::array<std::uint32_t, kKeys>;

  // Starts from the identity and generates: random without a previous layout, otherwise the
  // rotation of the previous one.
  explicit KeypadLayout(const KeypadLayout* previous = nullptr);
  KeypadLayout(const Sequence& animal, const Sequence& object);

  void generate(const KeypadLayout* previous);

  // 20 ASCII characters: the animals of keys 0..9, then the objects of keys 0..9.
  std::string layoutText() const;

  // Index of the digit key that shows the given animal (or object) picture.
  std::uint32_t digitOfAnimal(std::uint32_t animalIndex) const;
  std::uint32_t digitOfObject(std::uint32_t objectIndex) const;

  Sequence animal{};
  Sequence object{};

  friend bool operator==(const KeypadLayout&, const KeypadLayout&) = default;
};

// A uniformly drawn number in [0, bound) from the kernel's random source.
std::uint32_t randomBelow(std::uint32_t bound);

}  // namespace quor::app
