// Command lines from outside: a program's own arguments, the lines other copies forward through
// the mailslot (a sender token, then options) and the autorun file's open line, as UTF-16 text.
// Tokenizing must stay within the text, and quoting any token and tokenizing it again must give
// the token back.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string text;
  for (std::size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  std::size_t pos = 0;
  while (const std::optional<std::u16string> token = quor::app::nextToken(text, pos)) {
    if (pos > text.size()) std::abort();
    const std::u16string quoted = quor::app::quoteArgument(*token);
    std::size_t again = 0;
    const std::optional<std::u16string> back = quor::app::nextToken(quoted, again);
    if (!back || *back != *token || quor::app::nextToken(quoted, again)) std::abort();
  }
  // As the first instance reads a forwarded line: the sender, then the options.
  pos = 0;
  if (const std::optional<std::u16string> sender = quor::app::nextToken(text, pos)) {
    const quor::app::CommandLine line = quor::app::CommandLine::parse(std::u16string_view(text).substr(pos));
    (void)line.number(u"postmessage");
    (void)line.number(u"wizard");
    for (const std::u16string& path : line.positional()) {
      (void)quor::app::resolveAgainst(path, quor::app::folderOf(*sender));
    }
    const quor::app::CommandLine reread = quor::app::CommandLine::parse(line.serialize());
    (void)reread.arguments();
  }
  return 0;
}
