#include "app/text_keypad.h"

#include <cstdio>

namespace quor::app {

const std::array<const char*, 10> kAnimalNames = {"fish",  "bat",      "bird", "human", "rhinoceros",
                                                  "horse", "elephant", "crab", "camel", "lizard"};
const std::array<const char*, 10> kObjectNames = {"guitar", "teapot", "wine glass", "telephone", "key",
                                                  "bottle", "house",  "umbrella",   "boot",      "candle"};

std::string TextKeypad::render() const {
  static constexpr std::uint32_t kOrder[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0};
  std::string text;
  for (std::size_t i = 0; i < 10; ++i) {
    const std::uint32_t d = kOrder[i];
    char cell[64];
    std::snprintf(cell, sizeof cell, "[%u] %-10s %-10s", d, kAnimalNames[layout_.animal[d] % 10],
                  kObjectNames[layout_.object[d] % 10]);
    text += cell;
    text += (i % 3 == 2 || i == 9) ? "\n" : "  ";
  }
  return text;
}

bool TextKeypad::submit(const std::vector<std::uint32_t>& entry, PinValidator& validator, std::string& message) {
  digits_.clear();
  message.clear();
  // The window keypad refuses a 32nd key with "Too Long"; an entry typed at once cannot be kept
  // in part without changing the PIN behind the user's back, so all of it is refused.
  if (entry.size() > kMaxPinDigits) {
    message = kTooLongText;
    return false;
  }
  for (std::uint32_t d : entry) digits_.push_back(d % 10);
  if (digits_.empty()) return false;
  return validator.validate(*this, message);
}

}  // namespace quor::app
