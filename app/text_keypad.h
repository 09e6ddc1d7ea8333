// A keypad without a window: the state a validator works on, the keys as text for a terminal, and
// OK pressed with a given entry. The command-line client and scripted opens use it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "app/pin_entry.h"

namespace quor::app {

// Picture names by index, as the keypad's pictures show them.
extern const std::array<const char*, 10> kAnimalNames;
extern const std::array<const char*, 10> kObjectNames;

class TextKeypad : public PinKeypad {
 public:
  const std::vector<std::uint32_t>& digits() const override { return digits_; }
  const KeypadLayout& layout() const override { return layout_; }
  void setLayout(const KeypadLayout& layout) override { layout_ = layout; }
  void setPrompt(const std::string& text) override { prompt_ = text; }
  void reset(bool) override { digits_.clear(); }
  void setMessageDuration(unsigned milliseconds) override { duration_ = milliseconds; }
  unsigned messageDuration() const override { return duration_; }
  void showError(const std::u16string& text) override { errors_.push_back(text); }

  // The ten keys in keypad order (1 2 3 / 4 5 6 / 7 8 9 / 0), each with its digit, animal and
  // object.
  std::string render() const;
  const std::string& prompt() const { return prompt_; }
  const std::vector<std::u16string>& errors() const { return errors_; }

  // Enters the digits and presses OK. True when the validator accepted; else `message` holds what
  // the display would show: "Too Long" for more than 31 digits, which reach no validator.
  bool submit(const std::vector<std::uint32_t>& entry, PinValidator& validator, std::string& message);

 private:
  std::vector<std::uint32_t> digits_;
  KeypadLayout layout_;
  std::string prompt_;
  unsigned duration_ = kDefaultMessageDuration;
  std::vector<std::u16string> errors_;
};

}  // namespace quor::app
