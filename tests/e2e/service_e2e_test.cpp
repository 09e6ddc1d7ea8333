// `quorctl service` end to end: the program in a program folder beside the real driver host as
// its driver file, run as root, as a user without rights, and elevated through a set-user-id
// stand-in for pkexec.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "quor/platform/runtime_root.h"
#include "service_sandbox.h"

namespace quor::app {
namespace {

using test::Outcome;
using test::ServiceSandbox;

// Compared with the whole of standard output, newline included, while kStarting is only searched
// for in standard error, so progress text must never reach standard output.
constexpr char kRunning[] = "running (driver version 2.1.0.1)\n";
constexpr char kStarting[] = "Starting Quorvane Driver. Please Wait...";

class ServiceCommandTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, but sandbox_ is built before that, as a
  // member of the fixture.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installing and starting services needs root";
  }

  // Puts the `service` command in front, so {"stop", "--force"} reaches the sandbox as {"",
  // "service", "stop", "--force"}.
  Outcome quorctl(std::vector<std::string> args, const std::optional<test::TestUser>& user = std::nullopt) {
    args.insert(args.begin(), {"", "service"});
    return sandbox_.run(args, user);
  }

  // GoogleTest makes a new fixture object for each test, so each test gets a sandbox of its own.
  ServiceSandbox sandbox_{QUORCTL_PATH};
};

// One sequence in which each step needs the state the previous one left: not installed, running,
// stopped, running, uninstalled, then installed without a start.
TEST_F(ServiceCommandTest, InstallStartStopAndUninstallAsRoot) {
  // Asking about a missing service is no error: status exits with 0, whereas the commands that
  // need the service exit with 1.
  Outcome run = quorctl({"status"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "not installed\n");
  for (const char* command : {"start", "stop", "uninstall"}) {
    run = quorctl({command});
    EXPECT_EQ(run.status, 1) << command;
    EXPECT_NE(run.err.find("not installed"), std::string::npos) << run.err;
  }

  run = quorctl({"install"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kRunning);
  EXPECT_NE(run.err.find(kStarting), std::string::npos) << run.err;
  run = quorctl({"install"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("already installed"), std::string::npos) << run.err;
  // The refused second install must leave the running service as it was.
  EXPECT_EQ(quorctl({"status"}).out, kRunning);

  run = quorctl({"stop"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "stopped\n");
  // Asks the host itself, so the test doesn't rest on what the program printed.
  EXPECT_FALSE(ServiceSandbox::hostAccepts());
  run = quorctl({"start"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kRunning);
  // Uninstalling takes away the driver copy and the run records, and says what it keeps.
  const std::string driverCopy = platform::driversDirectory() + "/quorvane.sys";
  // Without this check, the test for absence after uninstalling would also pass if no copy had
  // ever been made.
  ASSERT_TRUE(std::filesystem::exists(driverCopy));
  run = quorctl({"uninstall"});
  EXPECT_EQ(run.status, 0) << run.err;
  // rfind with position 0 gives 0 only when the output begins with this text; the settings path
  // that follows is left open.
  EXPECT_EQ(
      run.out.rfind("not installed\nremoved the driver copy " + driverCopy + "\nkept: the machine settings in ", 0), 0u)
      << run.out;
  EXPECT_FALSE(std::filesystem::exists(platform::driversDirectory()));
  for (const char* record : {"quorvane.pid", "quorvane.lock"}) {
    EXPECT_FALSE(std::filesystem::exists(platform::runtimeDirectory() + "/services/" + record)) << record;
  }

  run = quorctl({"install", "--no-start"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "stopped\n");
  EXPECT_EQ(quorctl({"uninstall"}).out.rfind("not installed\nremoved the driver copy ", 0), 0u);
}

TEST_F(ServiceCommandTest, UsageErrors) {
  // In turn: no command, an unknown one, a surplus word, and an option that stop takes but status
  // does not. Usage errors exit with 2, refused operations with 1.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"restart"}, {"start", "now"}, {"status", "--force"}}) {
    const Outcome run = quorctl(args);
    EXPECT_EQ(run.status, 2) << (args.empty() ? "" : args.front());
    EXPECT_NE(run.err.find("usage: quorctl service"), std::string::npos) << run.err;
  }
}

TEST_F(ServiceCommandTest, StopIsRefusedWhileStoragesAreOpenUnlessForced) {
  ASSERT_EQ(quorctl({"install"}).status, 0);
  const std::string box = sandbox_.path() + "/box.vol";
  const std::string pin = sandbox_.path() + "/pin";
  // The temporary stream closes at the end of the statement, so the PIN is on disk before the
  // shell reads it.
  std::ofstream(pin) << "2468\n";
  // The shell is there to feed the PIN file to standard input. Creating also leaves the storage
  // open, which is the one that the refusals below count.
  const Outcome created = sandbox_.run(
      {"/bin/sh", "-c",
       "'" + sandbox_.program() + "' create --name Box --size 3M --pin-stdin '" + box + "' <'" + pin + "'"});
  ASSERT_EQ(created.status, 0) << created.err;

  for (const char* command : {"stop", "uninstall"}) {
    const Outcome refused = quorctl({command});
    EXPECT_EQ(refused.status, 1) << command;
    EXPECT_NE(refused.err.find("1 storage(s) are open"), std::string::npos) << refused.err;
    // A refusal must not stop the service halfway, and the next command in the loop needs it still
    // running.
    EXPECT_EQ(quorctl({"status"}).out, kRunning);
  }

  Outcome run = quorctl({"stop", "--force"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "stopped\n");
  // The storage was closed before the driver went: it opens again with its PIN.
  ASSERT_EQ(quorctl({"start"}).status, 0);
  const Outcome reopened =
      sandbox_.run({"/bin/sh", "-c", "'" + sandbox_.program() + "' open --pin-stdin '" + box + "' <'" + pin + "'"});
  EXPECT_EQ(reopened.status, 0) << reopened.err;
  // Uninstall is refused while a storage is open, so the reopened one has to go first.
  EXPECT_EQ(sandbox_.run({"", "remove", "--all"}).status, 0);
  EXPECT_EQ(quorctl({"uninstall"}).status, 0);
}

TEST_F(ServiceCommandTest, AUserWithoutRootIsToldSoOrElevated) {
  // Installed by root but left stopped, so that the user's start has something to do.
  ASSERT_EQ(quorctl({"install", "--no-start"}).status, 0);
  const auto user = test::testUser();
  ASSERT_TRUE(user) << "useradd failed";

  // With no helper to run at this path, start has to fail with its message about root.
  ServiceSandbox::setElevationCommand("/nonexistent/elevate");
  Outcome run = quorctl({"start"}, user);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("starting the driver service needs root"), std::string::npos) << run.err;
  // Status works without root, and shows that the failed start changed nothing.
  EXPECT_EQ(quorctl({"status"}, user).out, "stopped\n");

  ServiceSandbox::setElevationCommand(sandbox_.installElevationHelper(*user));
  run = quorctl({"start"}, user);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kRunning);
  EXPECT_EQ(quorctl({"status"}, user).out, kRunning);
  // The elevated copy uninstalls; the user's own quorctl may not delete root's driver copy, and says so.
  run = quorctl({"uninstall"}, user);
  // The driver copy that stays is reported on standard error only; the exit status is still 0
  // because the service itself is gone.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("not installed\n", 0), 0u) << run.out;
  EXPECT_NE(run.err.find("quorvane.sys stays: Permission denied (removing it needs root)"), std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace quor::app
