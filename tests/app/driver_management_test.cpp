// Driver management through a real program (the probe) run from a program folder that holds the
// real `quorvane` host as its driver file; the service it installs and starts is that host.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "quor/client/quor_error.h"
#include "quor/platform/win_error.h"
#include "service_sandbox.h"

namespace quor::app {
namespace {

using platform::SERVICE_RUNNING;
using platform::SERVICE_STOPPED;
using test::Outcome;
using test::ServiceSandbox;

constexpr char kStarting[] = "wait Starting Quorvane Driver. Please Wait...\n";
constexpr char kStopping[] = "wait Stopping Quorvane Driver. Please Wait...\n";

std::string startLine(int code, bool started, bool installed) {
  return "start code=" + std::to_string(code) + " started=" + std::to_string(started) +
         " installed=" + std::to_string(installed) + "\n";
}

class DriverManagementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installing and starting services needs root";
  }

  Outcome probe(std::vector<std::string> steps, const std::optional<test::TestUser>& user = std::nullopt) {
    steps.insert(steps.begin(), "");
    return sandbox_.run(steps, user);
  }

  ServiceSandbox sandbox_{DRIVER_PROBE_PATH};
};

TEST_F(DriverManagementTest, InstallStartOpenStopAndDeleteTheRealDriver) {
  Outcome run = probe({"op", "5", "0"});
  ASSERT_EQ(run.out, "op code=0\n") << run.err;
  EXPECT_EQ(ServiceSandbox::serviceState(), SERVICE_RUNNING);
  EXPECT_EQ(test::slurp(platform::driversDirectory() + "/quorvane.sys"), test::slurp(QUORVANE_PATH));

  // Running: opened without a window; the disks go with the stop.
  run = probe({"start", "1", "0", "version", "disk", "disks", "stop", "1", "1", "0"});
  EXPECT_EQ(run.out, startLine(0, false, false) + "version 2.1.0.1\ndisk 0\ndisks 1\n" + kStopping + "stop code=0\n")
      << run.err;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(ServiceSandbox::serviceState(), SERVICE_STOPPED);

  // Installed but stopped: started behind the window; it keeps running after the program, which
  // stops nothing when no flag is set.
  run = probe({"start", "1", "0", "disks", "stop", "0", "0", "0"});
  EXPECT_EQ(run.out, kStarting + startLine(0, true, false) + "disks 0\nstop code=0\n") << run.err;
  EXPECT_EQ(ServiceSandbox::serviceState(), SERVICE_RUNNING);

  run = probe({"op", "10", "0"});
  EXPECT_EQ(run.out, "op code=0\n") << run.err;
  EXPECT_FALSE(client::isServiceInstalled(u"quorvane"));
  EXPECT_FALSE(ServiceSandbox::hostAccepts());
}

// An image installed over a running driver (an upgrade while storages are open) is named as the
// driver that takes over; the image the driver runs from is not.
TEST_F(DriverManagementTest, AnInstalledImageOfAnotherVersionIsNamedAsWaiting) {
  ASSERT_EQ(probe({"op", "5", "0"}).out, "op code=0\n");
  Outcome run = probe({"waiting"});
  EXPECT_EQ(run.out, "waiting \n") << run.err;
  // Replaced by rename, as a package does, so that the running host keeps its own file.
  const std::string image = platform::driversDirectory() + "/quorvane.sys";
  {
    std::ofstream newer(image + ".new");
    newer << "#!/bin/sh\necho quorvane 2.1.0.9\n";
  }
  ::chmod((image + ".new").c_str(), 0755);
  ASSERT_EQ(std::rename((image + ".new").c_str(), image.c_str()), 0);
  run = probe({"waiting"});
  EXPECT_EQ(run.out, "waiting the installed driver 2.1.0.9 takes over once no storage is open\n") << run.err;
  EXPECT_EQ(probe({"op", "10", "0"}).out, "op code=0\n");
}

TEST_F(DriverManagementTest, AMissingServiceIsReportedUnlessItMustBeInstalled) {
  const std::pair<std::vector<std::string>, std::string> reported[] = {
      {{"start", "0", "0"}, startLine(2, false, false)},
      {{"start", "1", "0"}, startLine(2, false, false)},
      {{"op", "4", "0"}, "op code=1060\n"},
      {{"op", "8", "0"}, "op code=1060\n"},
  };
  for (const auto& [steps, expected] : reported) {
    EXPECT_EQ(probe(steps).out, expected) << steps[0] << " " << steps[1];
  }
  EXPECT_FALSE(client::isServiceInstalled(u"quorvane"));

  // The travel program's round: install and start from the program folder, then remove it all.
  const Outcome run = probe({"start", "1", "1", "disk", "stop", "1", "1", "1"});
  EXPECT_EQ(run.out, kStarting + startLine(0, true, true) + "disk 0\n" + kStopping + "stop code=0\n") << run.err;
  EXPECT_FALSE(client::isServiceInstalled(u"quorvane"));
  EXPECT_FALSE(ServiceSandbox::hostAccepts());
}

TEST_F(DriverManagementTest, WithoutADriverFileTheInstallEndsInDriverNotFound) {
  ASSERT_EQ(::unlink(sandbox_.driverFile().c_str()), 0);
  EXPECT_EQ(probe({"start", "1", "1"}).out, kStarting + startLine(-1, false, false));
  EXPECT_FALSE(client::isServiceInstalled(u"quorvane"));

  // The elevated process's exit status cannot hold -1: a general failure, the text on stderr.
  const Outcome run = sandbox_.run({"", "-callservice", "5"});
  EXPECT_EQ(run.status, platform::ERROR_GEN_FAILURE);
  EXPECT_NE(run.err.find("Driver not found\n"), std::string::npos) << run.err;
}

TEST_F(DriverManagementTest, ADriverOfAnotherMajorVersionIsRefusedWithoutServiceOperations) {
  sandbox_.startHost(OLD_DRIVER_HOST_PATH);
  ASSERT_TRUE(ServiceSandbox::hostAccepts());
  EXPECT_EQ(probe({"start", "1", "1"}).out, startLine(platform::ERROR_NOT_SUPPORTED, false, false));
  EXPECT_FALSE(client::isServiceInstalled(u"quorvane"));
}

TEST_F(DriverManagementTest, TheCallServiceProcessRunsTheOperationOfItsValueOnly) {
  ASSERT_EQ(probe({"op", "1", "0"}).out, "op code=0\n");
  const auto user = test::testUser();
  ASSERT_TRUE(user) << "useradd failed";
  ServiceSandbox::setElevationCommand("/nonexistent/elevate");

  // Run by a user without rights, a process that tries anything ends with 5 (access denied).
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"-callservice"}, 0},
      {{"-callservice", "0"}, 0},
      {{"-callservice", "none"}, 0},
      {{"-callservice", "4"}, platform::ERROR_ACCESS_DENIED},
      {{"-callservice", "4x"}, platform::ERROR_ACCESS_DENIED},
      {{"file.vol", "-callservice", "8", "more"}, platform::ERROR_ACCESS_DENIED},
  };
  for (const auto& [args, status] : cases) {
    std::vector<std::string> line{""};
    line.insert(line.end(), args.begin(), args.end());
    const Outcome run = sandbox_.run(line, user);
    EXPECT_EQ(run.status, status) << args.back() << ": " << run.err;
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(ServiceSandbox::serviceState(), SERVICE_STOPPED);

  // Root: the operation runs; codes above 255 become a general failure with the text on stderr.
  EXPECT_EQ(sandbox_.run({"", "-callservice", "4"}).status, 0);
  EXPECT_EQ(ServiceSandbox::serviceState(), SERVICE_RUNNING);
  EXPECT_EQ(sandbox_.run({"", "-callservice", "10"}).status, 0);
  EXPECT_FALSE(client::isServiceInstalled(u"quorvane"));
  const Outcome missing = sandbox_.run({"", "-callservice", "4"});
  EXPECT_EQ(missing.status, platform::ERROR_GEN_FAILURE);
  EXPECT_NE(missing.err.find(client::formatWindowsError(platform::ERROR_SERVICE_DOES_NOT_EXIST)), std::string::npos)
      << missing.err;
}

TEST_F(DriverManagementTest, AUserWithoutRightsGetsAccessDeniedWhenTheSystemCannotElevate) {
  ASSERT_EQ(probe({"op", "1", "0"}).out, "op code=0\n");
  const auto user = test::testUser();
  ASSERT_TRUE(user) << "useradd failed";
  ServiceSandbox::setElevationCommand("/nonexistent/elevate");
  const Outcome run = probe({"start", "1", "0", "op", "10", "1"}, user);
  EXPECT_EQ(run.out, kStarting + startLine(platform::ERROR_ACCESS_DENIED, false, false) + "op code=5\n") << run.err;
  EXPECT_EQ(ServiceSandbox::serviceState(), SERVICE_STOPPED);
}

TEST_F(DriverManagementTest, AUserWithoutRightsIsElevatedThroughTheConfiguredCommand) {
  ASSERT_EQ(probe({"op", "1", "0"}).out, "op code=0\n");
  const auto user = test::testUser();
  ASSERT_TRUE(user) << "useradd failed";
  const std::string helper = sandbox_.installElevationHelper(*user);
  ASSERT_FALSE(helper.empty());
  ServiceSandbox::setElevationCommand(helper);

  Outcome run = probe({"start", "1", "0", "version"}, user);
  EXPECT_EQ(run.out, kStarting + startLine(0, true, false) + "version 2.1.0.1\n") << run.err;
  EXPECT_NE(run.err.find("elevated uid=0: -callservice 4 -callresult /"), std::string::npos) << run.err;
  EXPECT_EQ(ServiceSandbox::serviceState(), SERVICE_RUNNING);

  run = probe({"start", "1", "0", "disk", "stop", "1", "0", "1"}, user);
  EXPECT_EQ(run.out, startLine(0, false, false) + "disk 0\n" + kStopping + "stop code=0\n") << run.err;
  EXPECT_NE(run.err.find("elevated uid=0: -callservice 10 -callresult /"), std::string::npos) << run.err;
  EXPECT_FALSE(client::isServiceInstalled(u"quorvane"));

  // The elevated copy's failure comes back whole through the caller's result file, though an exit
  // status cannot hold it: a code above 255, and the program's own -1 with its text.
  run = probe({"optext", "4", "1"}, user);
  std::string text = client::formatWindowsError(platform::ERROR_SERVICE_DOES_NOT_EXIST);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  EXPECT_EQ(run.out, "op code=" + std::to_string(platform::ERROR_SERVICE_DOES_NOT_EXIST) + " text=" + text + "\n")
      << run.err;
  ASSERT_EQ(::unlink(sandbox_.driverFile().c_str()), 0);
  run = probe({"optext", "5", "1"}, user);
  EXPECT_EQ(run.out, "op code=-1 text=Driver not found\n") << run.err;
  EXPECT_FALSE(client::isServiceInstalled(u"quorvane"));
}

// pkexec may be asked to run the program for anything; without -callservice the program refuses
// to go on as root, before it does any step of its command line.
TEST(DriverManagementElevation, StartedThroughPkexecWithoutCallServiceTheProgramRefusesToRun) {
  const std::string command = std::string("PKEXEC_UID=1000 ") + DRIVER_PROBE_PATH + " disks 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(output.find("started through pkexec without -callservice; the windows do not run as root\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("disks"), std::string::npos) << "a step ran: " << output;
}

}  // namespace
}  // namespace quor::app
