#pragma once

#include <string>
#include <vector>

#include "app/pin_entry.h"

// A keypad without a window: what a validator sees of the real one.
struct FakeKeypad : quor::app::PinKeypad {
  std::vector<std::uint32_t> entered;
  quor::app::KeypadLayout current;
  std::string prompt;
  unsigned duration = quor::app::kDefaultMessageDuration;
  std::vector<bool> resets;  // the redraw flag of each reset
  std::vector<std::u16string> errors;

  const std::vector<std::uint32_t>& digits() const override { return entered; }
  const quor::app::KeypadLayout& layout() const override { return current; }
  void setLayout(const quor::app::KeypadLayout& l) override { current = l; }
  void setPrompt(const std::string& text) override { prompt = text; }
  void reset(bool redraw) override {
    entered.clear();
    resets.push_back(redraw);
  }
  void setMessageDuration(unsigned ms) override { duration = ms; }
  unsigned messageDuration() const override { return duration; }
  void showError(const std::u16string& text) override { errors.push_back(text); }
};
