// quor_setup_values: writes the machine values that the setup package writes at installation
// ("InstallPath", "AllUsers" under HKLM\Software\Quorvane\Quorvane Zudedu Vidavez), so that the
// desktop programs start from a build tree under a private QUORVANE_ROOT.
//   quor_setup_values FOLDER [--all-users]
// FOLDER may be given relative to the working directory; the value stored is always the folder's
// absolute path, as the programs compare it with their own absolute folder.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "quor/client/quor_error.h"
#include "quor/client/registry_key.h"
#include "quor/client/settings_store.h"
#include "quor/platform/utf.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--all-users") != 0)) {
    std::fprintf(stderr, "usage: quor_setup_values FOLDER [--all-users]\n");
    return 2;
  }
  std::error_code error;
  const std::filesystem::path given = argv[1];
  const std::filesystem::path canonical = std::filesystem::canonical(given, error);
  if (error || !std::filesystem::is_directory(canonical, error)) {
    std::fprintf(stderr, "quor_setup_values: %s is not a folder\n", argv[1]);
    return 2;
  }
  std::string folder = canonical.string();
  if (folder.empty() || folder.front() != '/') {
    std::fprintf(stderr, "quor_setup_values: no absolute path for %s\n", argv[1]);
    return 2;
  }
  if (folder.back() != '/') folder.push_back('/');
  try {
    quor::client::RegistryKey machine(quor::client::kMachineSettingsKey, false, true);
    machine.writeString(u"InstallPath", quor::platform::utf8ToUtf16(folder));
    machine.writeDword(u"AllUsers", argc == 3 ? 1 : 0);
  } catch (const quor::client::QuorError& error) {
    std::fprintf(stderr, "quor_setup_values: %s\n", error.what());
    return 1;
  }
  return 0;
}
