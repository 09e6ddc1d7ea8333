// The command-line format shared by every way a program is started or spoken to.
#include "app/command_line.h"

#include <algorithm>

namespace quor::app {
namespace {

bool isBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The function-local static lets values() return a reference that stays valid when the option is
// absent.
const std::vector<std::u16string>& noValues() {
  static const std::vector<std::u16string> none;
  return none;
}

}  // namespace

std::optional<std::u16string> nextToken(std::u16string_view text, std::size_t& pos) {
  while (pos < text.size() && isBlank(text[pos])) ++pos;
  // Trailing blanks end here without a token. A bare pair of quotes passes this test and yields an
  // empty token, so an empty argument survives quoteArgument and back.
  if (pos >= text.size()) return std::nullopt;
  std::u16string token;
  bool quoted = false;
  // An unclosed quote is no error: quoted stays true, blanks are taken in, and the token runs to
  // the end of the text.
  while (pos < text.size() && (quoted || !isBlank(text[pos]))) {
    const char16_t c = text[pos];
    if (c == u'\\') {
      std::size_t run = 0;
      while (pos < text.size() && text[pos] == u'\\') {
        ++run;
        ++pos;
      }
      if (pos < text.size() && text[pos] == u'"') {
        // Three backslashes and a quote give one backslash and a literal quote; two give one
        // backslash, and the quote toggles quoting.
        token.append(run / 2, u'\\');
        if (run % 2 == 0) {
          quoted = !quoted;
        } else {
          token.push_back(u'"');
        }
        ++pos;
      } else {
        token.append(run, u'\\');
      }
      continue;
    }
    if (c == u'"') {
      quoted = !quoted;
    } else {
      token.push_back(c);
    }
    ++pos;
  }
  return token;
}

std::u16string quoteArgument(std::u16string_view s) {
  // An empty argument is written "" so that it is not lost between its neighbours.
  if (!s.empty() && std::none_of(s.begin(), s.end(), [](char16_t c) { return isBlank(c) || c == u'"'; })) {
    // Backslashes alone need no quoting, because nextToken treats them specially only before a
    // double quote.
    return std::u16string(s);
  }
  std::u16string out = u"\"";
  // Counts backslashes held back until the next character shows whether they must be doubled.
  std::size_t run = 0;
  for (char16_t c : s) {
    if (c == u'\\') {
      ++run;
      continue;
    }
    if (c == u'"') {
      out.append(2 * run + 1, u'\\');
    } else {
      out.append(run, u'\\');
    }
    run = 0;
    out.push_back(c);
  }
  out.append(2 * run, u'\\');
  out.push_back(u'"');
  return out;
}

std::u16string resolveAgainst(const std::u16string& path, const std::u16string& base) {
  if ((path.size() >= 2 && path[1] == u':') || (!path.empty() && path[0] == u'/')) return path;
  // The empty test also guards the base[0] below.
  if (base.empty() || base.back() == u'\\' || base.back() == u'/') return base + path;
  // A POSIX folder takes '/', a drive form ("X:", "X:\dir") the system's '\'.
  return base + (base[0] == u'/' ? u"/" : u"\\") + path;
}

std::u16string folderOf(const std::u16string& path) {
  const std::size_t last = path.find_last_of(u"\\/");
  return last == std::u16string::npos ? std::u16string() : path.substr(0, last + 1);
}

CommandLine CommandLine::parse(std::u16string_view text) {
  std::vector<std::u16string> tokens;
  std::size_t pos = 0;
  while (std::optional<std::u16string> token = nextToken(text, pos)) tokens.push_back(std::move(*token));
  return fromArguments(tokens);
}

CommandLine CommandLine::fromArguments(const std::vector<std::u16string>& arguments) {
  CommandLine line;
  std::u16string key = kPositionalArguments;
  for (const std::u16string& argument : arguments) {
    // Quotes are gone by now, so a leading '-' makes an option even of an argument that was
    // quoted.
    if (!argument.empty() && argument[0] == u'-') {
      key = argument.substr(1);
      // Indexing creates the entry, so has() is true for an option without values; a repeated
      // option keeps its earlier values.
      line.map_[key];
    } else {
      line.map_[key].push_back(argument);
    }
  }
  return line;
}

const std::vector<std::u16string>& CommandLine::values(const std::u16string& option) const {
  const auto found = map_.find(option);
  return found == map_.end() ? noValues() : found->second;
}

std::optional<long long> CommandLine::number(const std::u16string& option) const {
  const std::vector<std::u16string>& list = values(option);
  // At most 18 characters, sign included, keep the value below 10^18, so the arithmetic cannot
  // overflow a long long.
  if (list.empty() || list.front().empty() || list.front().size() > 18) return std::nullopt;
  long long value = 0;
  std::size_t i = 0;
  const bool negative = list.front()[0] == u'-';
  if (negative) i = 1;
  if (i == list.front().size()) return std::nullopt;
  for (; i < list.front().size(); ++i) {
    const char16_t c = list.front()[i];
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + (c - u'0');
  }
  return negative ? -value : value;
}

void CommandLine::add(const std::u16string& option, const std::vector<std::u16string>& values) {
  std::vector<std::u16string>& list = map_[option];
  list.insert(list.end(), values.begin(), values.end());
}

void CommandLine::addPositional(const std::u16string& value) { map_[kPositionalArguments].push_back(value); }

void CommandLine::setPositional(std::vector<std::u16string> values) {
  if (values.empty()) {
    map_.erase(kPositionalArguments);
  } else {
    map_[kPositionalArguments] = std::move(values);
  }
}

bool CommandLine::empty() const {
  for (const auto& [key, list] : map_) {
    // An option counts even without values, the positional key only with some.
    if (key != kPositionalArguments || !list.empty()) return false;
  }
  return true;
}

std::u16string CommandLine::serialize() const {
  std::u16string text;
  for (const std::u16string& argument : arguments()) text += quoteArgument(argument) + u" ";
  return text;
}

std::vector<std::u16string> CommandLine::arguments() const {
  std::vector<std::u16string> list;
  // The key order puts '_' (0x5F) ahead of lowercase letters (from 0x61). Positional values
  // written after an option would bind to it at the next parse.
  for (const auto& [key, values] : map_) {
    if (key != kPositionalArguments) list.push_back(u"-" + key);
    list.insert(list.end(), values.begin(), values.end());
  }
  return list;
}

}  // namespace quor::app
