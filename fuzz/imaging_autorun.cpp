// Autorun text from a medium: any bytes must read without harm, and what is read from plain ASCII
// text must come back unchanged through compose and a second read.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "quor/client/quor_error.h"
#include "quor/imaging/autorun_file.h"

namespace {
struct NoDrives : quor::imaging::DriveFolders {
  std::optional<std::string> rootFolder(char16_t) const override { return std::nullopt; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const NoDrives drives;
  quor::imaging::AutorunFile file(drives);
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const bool found = file.readFrom(in);
  if (!found && !file.entries().empty()) std::abort();

  bool ascii = true;
  for (std::size_t i = 0; i < size; ++i) ascii = ascii && data[i] < 0x80;
  if (found && ascii) {
    std::string text;
    for (char c : quor::client::toNarrow(file.compose())) {
      if (c == '\n') text += '\r';
      text += c;
    }
    quor::imaging::AutorunFile again(drives);
    std::istringstream back(text);
    if (!again.readFrom(back) || again.entries() != file.entries()) std::abort();
  }
  return 0;
}
