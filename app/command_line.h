// The programs' command line: the Windows tokenizer and quoting rules, the option map with its
// positional list, and the resolution of storage paths against a folder.
//
// The same format travels three ways: the program's own arguments, the lines that a second copy,
// a wizard child or the travel program forward to the first instance, and the command lines of
// the children that the first instance starts. Values bind to the most recent option, so in
// "-wizard 3 image.iso" both 3 and image.iso belong to -wizard.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor::app {

// The key of the arguments that come before any option.
inline constexpr char16_t kPositionalArguments[] = u"_ARG_DEFAULTS";

// The next token of text from pos (advanced past it); none when only blanks are left. A run of n
// backslashes before a double quote gives n/2 backslashes and, for even n, toggles quoting, for odd
// n a literal quote; other backslashes stay as they are.
std::optional<std::u16string> nextToken(std::u16string_view text, std::size_t& pos);

// s itself when it is not empty and has no blank or double quote; otherwise s in double quotes with 2n+1
// backslashes before each quote that n backslashes preceded, and 2n for a run of n at the end.
std::u16string quoteArgument(std::u16string_view s);

// A storage path as given, when it is absolute ("X:..." or "/..."); otherwise appended to base,
// with a separator unless base ends with one.
std::u16string resolveAgainst(const std::u16string& path, const std::u16string& base);

// The folder part of a program path: up to and including its last '\' or '/'; empty without one.
std::u16string folderOf(const std::u16string& path);

class CommandLine {
 public:
  using Map = std::map<std::u16string, std::vector<std::u16string>>;

  CommandLine() = default;
  // Tokenizes text and binds the values to their options.
  static CommandLine parse(std::u16string_view text);
  // The same from arguments that are already separate (a program's argv without argv[0]).
  static CommandLine fromArguments(const std::vector<std::u16string>& arguments);

  bool has(const std::u16string& option) const { return map_.count(option) != 0; }
  // The option's values; empty when it is absent.
  const std::vector<std::u16string>& values(const std::u16string& option) const;
  // The first value read as a decimal integer; none when absent, without a value or not a number.
  std::optional<long long> number(const std::u16string& option) const;
  const std::vector<std::u16string>& positional() const { return values(kPositionalArguments); }
  // Adds the option (with no values when new) and appends the values.
  void add(const std::u16string& option, const std::vector<std::u16string>& values = {});
  void addPositional(const std::u16string& value);
  // Replaces every positional argument.
  void setPositional(std::vector<std::u16string> values);

  // Neither an option nor a positional argument.
  bool empty() const;
  const Map& options() const { return map_; }

  // Every option in key order as quote("-" + key) and its quoted values, each followed by one
  // space; the positional arguments first (their key sorts before the letters), without a key.
  std::u16string serialize() const;
  // The same as separate arguments, for starting a program.
  std::vector<std::u16string> arguments() const;

 private:
  Map map_;
};

}  // namespace quor::app
