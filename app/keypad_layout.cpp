#include "app/keypad_layout.h"

#include <sys/random.h>

#include <cerrno>
#include <numeric>
#include <stdexcept>
#include <utility>

namespace quor::app {

std::uint32_t randomBelow(std::uint32_t bound) {
  if (bound <= 1) return 0;
  // Rejection sampling keeps every value equally likely.
  const std::uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  for (;;) {
    std::uint32_t value = 0;
    const ssize_t got = getrandom(&value, sizeof value, 0);
    if (got != static_cast<ssize_t>(sizeof value)) {
      if (got < 0 && errno == EINTR) continue;
      throw std::runtime_error("no random numbers available");
    }
    if (value < limit) return value % bound;
  }
}

KeypadLayout::KeypadLayout(const KeypadLayout* previous) {
  std::iota(animal.begin(), animal.end(), 0u);
  std::iota(object.begin(), object.end(), 0u);
  generate(previous);
}

KeypadLayout::KeypadLayout(const Sequence& animalPictures, const Sequence& objectPictures)
    : animal(animalPictures), object(objectPictures) {}

void KeypadLayout::generate(const KeypadLayout* previous) {
  if (previous == nullptr) {
    // The layout hides which key stands for which picture from an onlooker, so it is drawn
    // from the kernel's random source rather than from a clock-seeded generator.
    for (auto* sequence : {&animal, &object}) {
      for (std::size_t i = 1; i < kKeys; ++i) {
        const std::size_t j = randomBelow(static_cast<std::uint32_t>(i + 1));
        std::swap((*sequence)[i], (*sequence)[j]);
      }
    }
    return;
  }
  // Animals move left and objects right by one key, so no digit keeps its animal or its object
  // and no animal shares a key with the object it had before.
  const KeypadLayout before = *previous;
  for (std::size_t i = 0; i < kKeys; ++i) {
    animal[i] = before.animal[(i + 1) % kKeys];
    object[i] = before.object[(i + kKeys - 1) % kKeys];
  }
}

std::string KeypadLayout::layoutText() const {
  std::string text;
  text.reserve(2 * kKeys);
  for (auto a : animal) text.push_back(static_cast<char>('0' + a));
  for (auto o : object) text.push_back(static_cast<char>('0' + o));
  return text;
}

std::uint32_t KeypadLayout::digitOfAnimal(std::uint32_t animalIndex) const {
  for (std::uint32_t d = 0; d < kKeys; ++d)
    if (animal[d] == animalIndex) return d;
  throw std::out_of_range("animal picture not on the keypad");
}

std::uint32_t KeypadLayout::digitOfObject(std::uint32_t objectIndex) const {
  for (std::uint32_t d = 0; d < kKeys; ++d)
    if (object[d] == objectIndex) return d;
  throw std::out_of_range("object picture not on the keypad");
}

}  // namespace quor::app
