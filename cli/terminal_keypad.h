// The PIN keypad on a terminal: the ten keys drawn as text, a star for every digit typed, and
// every new layout drawn over the last one instead of below it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/text_keypad.h"

namespace quor::cli {

// Shown once, above the first drawing of a keypad.
inline constexpr char kPicturesHint[] =
    "Each key's animal and object count as a PIN position too: the key that now shows the picture "
    "you chose stands for it.";

class TerminalKeypad {
 public:
  // Whether standard input is a terminal that keys can be read from.
  static bool available();

  TerminalKeypad();
  TerminalKeypad(const TerminalKeypad&) = delete;
  TerminalKeypad& operator=(const TerminalKeypad&) = delete;
  // Ends the line of the last prompt and gives the terminal back as it was.
  ~TerminalKeypad();

  // Draws the keypad with `message` above its prompt (empty for none), refuses keys for
  // refuseMilliseconds as the keypad does while a message shows, and reads one entry: digits show
  // as stars, Backspace takes the last one back, Enter ends. Nothing when the person gave up
  // (Enter on no digits, Ctrl-C, Ctrl-D, or the end of input).
  std::optional<std::vector<std::uint32_t>> readEntry(const app::TextKeypad& keypad, const std::string& message,
                                                      unsigned refuseMilliseconds = 0);

 private:
  class RawKeys;

  void endLine();

  // From the first drawing on, keys are read one by one without echo, so that nothing typed
  // early (a digit, or Ctrl-C as a signal) slips past the keypad.
  std::unique_ptr<RawKeys> keys_;
  bool hintShown_ = false;
  bool atPrompt_ = false;
  // Lines of the last drawing, which the next one replaces; 0 when there is none to replace or
  // standard error is no terminal.
  int linesDrawn_ = 0;
};

}  // namespace quor::cli
