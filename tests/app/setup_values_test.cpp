// quor_setup_values, as the README and scripts/demo run it from the top of the tree: the machine
// value it stores names the program folder absolutely, whatever form the folder was given in.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "quor/client/registry_key.h"
#include "quor/client/settings_store.h"
#include "quor/platform/utf.h"

namespace {

namespace fs = std::filesystem;

// The shell changes into `workingFolder` first, so a relative `folder` is resolved from there.
// Both names stand between single quotes and so must not contain one. The result is the exit code,
// or -1 when the shell did not exit normally.
int runTool(const fs::path& workingFolder, const std::string& folder) {
  const std::string command =
      "cd '" + workingFolder.string() + "' && '" SETUP_VALUES_PATH "' '" + folder + "' 2>/dev/null";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SetupValuesTest, StoresTheProgramFolderAbsolutelyAndRefusesWhatIsNoFolder) {
  char pattern[] = "/tmp/quor-setup-values-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  const char* before = std::getenv("QUORVANE_ROOT");
  // Copied into a string because the setenv below may invalidate the pointer that getenv returned.
  const std::string previous = before != nullptr ? before : "";
  ::setenv("QUORVANE_ROOT", root.c_str(), 1);
  fs::create_directories(root / "build" / "app");
  // The three accepted spellings must all store the same value, root/build/app with one slash at
  // the end; the missing folder must give exit code 2.
  const struct {
    const char* given;
    int exitCode;
  } cases[] = {{"build/app", 0}, {"./build/app/", 0}, {"build/../build/app", 0}, {"build/missing", 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(runTool(root, c.given), c.exitCode) << c.given;
    if (c.exitCode != 0) continue;
    quor::client::RegistryKey machine(quor::client::kMachineSettingsKey, true, false);
    EXPECT_EQ(quor::platform::utf16ToUtf8(machine.readString(u"InstallPath")), (root / "build" / "app").string() + "/")
        << c.given;
  }
  if (previous.empty()) {
    ::unsetenv("QUORVANE_ROOT");
  } else {
    ::setenv("QUORVANE_ROOT", previous.c_str(), 1);
  }
  // With an error code, a failed cleanup does not throw out of the test.
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
