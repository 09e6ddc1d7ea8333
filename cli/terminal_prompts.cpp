// The terminal side of create: progress, questions and the new PIN.
#include "cli/terminal_prompts.h"

#include <unistd.h>

#include <iostream>

#include "app/pin_entry.h"
#include "app/text_keypad.h"
#include "cli/arguments.h"
#include "cli/terminal_keypad.h"
#include "cli/terminal_output.h"

namespace quor::cli {

void CliSink::progress(std::uint64_t unitsDone) {
  // total_ is 0 until begin sets it, so this check also keeps the division below from dividing by
  // zero.
  if (!isatty(STDERR_FILENO) || total_ == 0) return;
  const std::uint64_t percent = unitsDone * 100 / total_;
  // shown_ starts at the largest 64-bit value, so the first 0% is drawn too; after that a line is
  // written only when the whole percentage changes.
  if (percent != shown_) {
    shown_ = percent;
    std::cerr << "\r" << percent << "%" << std::flush;
  }
}

void CliSink::done(bool success, const std::u16string& message) {
  if (isatty(STDERR_FILENO) && total_ != 0) std::cerr << "\n";
  success_ = success;
  message_ = message;
}

bool CliSink::confirm(const std::u16string& text, const std::u16string&) {
  if (!TerminalKeypad::available()) return false;
  std::cerr << narrow(text) << " [y/N] " << std::flush;
  std::string answer;
  // End of input counts as no, and so does any answer but these three spellings, "YES" included.
  return std::getline(std::cin, answer) && (answer == "y" || answer == "Y" || answer == "yes");
}

std::string choosePassword(bool pinFromStdin) {
  if (pinFromStdin) {
    std::string password;
    for (std::uint32_t d : readPinLine(std::cin)) {
      // Each digit becomes a pair of characters: 1 then 2 gives "a1a2".
      password += 'a';
      password += static_cast<char>('0' + d);
    }
    return password;
  }
  if (!TerminalKeypad::available()) throw UsageError{"no terminal for the keypad: use --pin-stdin"};
  std::cerr << app::kPinOnlySecretText << "\n";
  app::TextKeypad keypad;
  app::CreatePinValidator validator;
  validator.startEntry(keypad);
  TerminalKeypad terminal;
  std::string message;
  while (true) {
    // The same terminal object serves every round, which lets it draw a new layout over the last
    // one; message is empty in the first round and later carries the text left by the round
    // before.
    const auto entry = terminal.readEntry(keypad, message);
    if (!entry) return {};
    if (keypad.submit(*entry, validator, message)) return validator.password();
    if (message == app::kMismatchText) message += ": the two entries differ; enter the PIN again on the new layout";
  }
}

}  // namespace quor::cli
