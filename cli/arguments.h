// quorctl's command line: the usage text, the options and arguments a command takes, and the
// values they carry (sizes, drive letters, seconds, a PIN on standard input).
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace quor::cli {

extern const char kUsage[];

// A command line quorctl cannot run; its message is printed with a hint at --help.
struct UsageError {
  std::string message;
};

class Arguments {
 public:
  Arguments(int argc, char** argv, int first) {
    for (int i = first; i < argc; ++i) args_.emplace_back(argv[i]);
  }
  bool flag(const std::string& name) {
    for (auto it = args_.begin(); it != args_.end(); ++it) {
      if (*it == name) {
        args_.erase(it);
        return true;
      }
    }
    return false;
  }
  std::optional<std::string> option(const std::string& name) {
    for (auto it = args_.begin(); it != args_.end(); ++it) {
      if (*it == name) {
        if (it + 1 == args_.end()) throw UsageError{name + " needs a value"};
        std::string value = *(it + 1);
        args_.erase(it, it + 2);
        return value;
      }
    }
    return std::nullopt;
  }
  // The remaining arguments, which must be exactly `count` positionals.
  std::vector<std::string> positionals(std::size_t count) {
    for (const auto& a : args_) {
      if (a.size() > 1 && a[0] == '-' && a != "--") throw UsageError{"unknown option " + a};
    }
    if (args_.size() != count) throw UsageError{"expected " + std::to_string(count) + " argument(s)"};
    return args_;
  }

 private:
  std::vector<std::string> args_;
};

// A size as people type it; UsageError for anything else.
std::uint64_t sizeArgument(const std::string& text);
// "X" or "X:", as the upper-case letter; UsageError for anything else.
char16_t driveLetterArgument(const std::string& text);
// Seconds from 0 to 3600; UsageError for anything else.
unsigned secondsArgument(const std::string& text, const std::string& option);
// A line of digits from standard input.
std::vector<std::uint32_t> readPinLine(std::istream& in);

}  // namespace quor::cli
