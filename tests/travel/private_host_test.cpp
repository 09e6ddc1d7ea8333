// The private host: the carried host runs from a private folder, serves there, and leaves nothing
// behind when it stops.
#include "travel/private_host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "../platform/temp_root.h"
#include "quor/client/control_device.h"

namespace quor::travel {
namespace {

TEST(PrivateHostTest, ServesFromItsPrivateFolderAndLeavesNothingBehind) {
  platform::test::TempRoot parent;
  ::setenv("XDG_RUNTIME_DIR", parent.path().c_str(), 1);
  ::chmod(parent.path().c_str(), 0700);
  // Copied out of the inner block, because the checks after it need them once the host is
  // destroyed.
  std::string folder;
  pid_t pid = -1;
  {
    PrivateHost host;
    host.start();
    folder = host.folder();
    pid = host.pid();
    // rfind with start 0 matches at the beginning only, so 0 means the folder has this prefix.
    EXPECT_EQ(folder.rfind(parent.path() + "/quortravel-", 0), 0u) << folder;
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder + "/quorvane").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    ::setenv("QUORVANE_ROOT", host.root().c_str(), 1);
    client::ControlDevice control;
    control.open();
    EXPECT_TRUE(control.listDisks().empty());
    control.close();
    host.stop();
    EXPECT_FALSE(host.isRunning());
    // A second stop must do no harm; the destructor still runs after it.
    host.stop();
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
  // Signal 0 delivers nothing and only asks whether the process exists. ESRCH also proves it was
  // reaped, as a zombie would still be found.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace quor::travel
