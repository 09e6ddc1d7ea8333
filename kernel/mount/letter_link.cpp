// Drive letters as the kernel's link names.
#include "kernel/mount/letter_link.h"

#include "kernel/object_namespace.h"
#include "kernel/strings.h"

namespace quor::mount {

// Builds a drive letter's link name and reads the letter back from a name, which is put into
// canonical form first.
std::string letterLink(char letter) { return std::string("\\DosDevices\\") + letter + ":"; }

char letterOfLink(std::string_view link) {
  std::string canonical = kernel::ObjectNamespace::canonicalName(link);
  constexpr std::string_view prefix = "\\DosDevices\\";
  if (canonical.size() != prefix.size() + 2 || !kernel::startsWithIgnoreCase(canonical, prefix) ||
      canonical.back() != ':') {
    return 0;
  }
  // Case is folded first, so 'd' gives 'D', while '1' falls outside the range and gives 0.
  char c = kernel::upcaseAscii(canonical.substr(prefix.size(), 1))[0];
  return c >= 'A' && c <= 'Z' ? c : 0;
}

}  // namespace quor::mount
