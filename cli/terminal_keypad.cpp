#include "cli/terminal_keypad.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

namespace quor::cli {

namespace {

constexpr char kBackspace = 0x7F, kControlH = 0x08, kControlC = 0x03, kControlD = 0x04;

void write(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

// Keys one by one without echo; Ctrl-C arrives as a key, so that an abandoned entry always gives
// the terminal back as it was.
class TerminalKeypad::RawKeys {
 public:
  RawKeys() {
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawKeys() {
    if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  RawKeys(const RawKeys&) = delete;
  RawKeys& operator=(const RawKeys&) = delete;

  // The next byte; nothing at the end of input.
  std::optional<char> next() {
    char c = 0;
    while (true) {
      const ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n == 1) return c;
      if (n == 0 || errno != EINTR) return std::nullopt;
    }
  }

 private:
  termios saved_{};
  bool active_ = false;
};

namespace {

int lineCount(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n' ? 1 : 0;
  return n;
}

}  // namespace

bool TerminalKeypad::available() { return isatty(STDIN_FILENO) != 0; }

TerminalKeypad::TerminalKeypad() = default;

TerminalKeypad::~TerminalKeypad() {
  endLine();
  keys_.reset();
}

void TerminalKeypad::endLine() {
  if (atPrompt_) write("\n");
  atPrompt_ = false;
  linesDrawn_ = 0;
}

std::optional<std::vector<std::uint32_t>> TerminalKeypad::readEntry(const app::TextKeypad& keypad,
                                                                    const std::string& message,
                                                                    unsigned refuseMilliseconds) {
  if (!keys_) keys_ = std::make_unique<RawKeys>();
  std::string drawing;
  if (linesDrawn_ > 0) {
    // Back to the first line of the last drawing, and everything below it cleared.
    drawing += "\r\x1b[" + std::to_string(linesDrawn_) + "A\x1b[J";
  } else {
    if (atPrompt_) drawing += "\n";
    if (!hintShown_) drawing += std::string(kPicturesHint) + "\n";
    hintShown_ = true;
  }
  const std::string body = keypad.render() + (message.empty() ? "" : message + "\n");
  drawing += body + keypad.prompt() + " (digits, then Enter): ";
  write(drawing);
  atPrompt_ = true;
  // Counted from the prompt line, where the cursor stays, up to the first line of the keypad.
  linesDrawn_ = isatty(STDERR_FILENO) != 0 ? lineCount(body) : 0;
  if (refuseMilliseconds > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(refuseMilliseconds));
    tcflush(STDIN_FILENO, TCIFLUSH);
  }

  std::vector<std::uint32_t> digits;
  while (true) {
    const std::optional<char> key = keys_->next();
    if (!key || *key == kControlC || (*key == kControlD && digits.empty())) {
      endLine();
      return std::nullopt;
    }
    if (*key == '\r' || *key == '\n') break;
    if (*key >= '0' && *key <= '9') {
      digits.push_back(static_cast<std::uint32_t>(*key - '0'));
      write("*");
    } else if ((*key == kBackspace || *key == kControlH) && !digits.empty()) {
      digits.pop_back();
      write("\b \b");
    }
  }
  if (digits.empty()) {
    endLine();
    return std::nullopt;
  }
  return digits;
}

}  // namespace quor::cli
