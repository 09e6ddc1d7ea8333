/*
 * Tests the life of the driver service and the helpers around it, using real files, processes and
 * exit codes. An image is copied to the drivers folder and registered, then started, stopped and
 * deleted, with the wait argument deciding whether a call returns while a change is still pending.
 * The later tests cover command line splitting, running this program through an elevation command,
 * taking the driver out of the program's own resources, and the file that brings back an elevated
 * result. Environment variables steer much of this, so they are set before the call that uses
 * them: the delays before a start, TMPDIR before anything is placed in the temporary folder.
 */
#include "quor/client/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "../platform/service_fixture.h"
#include "quor/client/file_utils.h"
#include "quor/client/quor_error.h"
#include "quor/client/rc_data.h"
#include "quor/client/registry_key.h"
#include "quor/platform/process.h"
#include "quor/platform/runtime_root.h"
#include "quor/platform/utf.h"
#include "quor/platform/win_error.h"

namespace quor::client {
namespace {

using platform::SERVICE_RUNNING;
using platform::SERVICE_START_PENDING;
using platform::SERVICE_STOP_PENDING;
using platform::SERVICE_STOPPED;

std::u16string wide(const std::string& text) { return platform::utf8ToUtf16(text); }

// Binary mode keeps the bytes as they are, zeros included. A file that cannot be opened gives an
// empty string and no error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The recorded process of the running service. Comparing two readings shows whether a new process
// was started in between.
std::string runRecord() { return slurp(platform::runtimeDirectory() + "/services/quorvane.pid"); }

class ServiceTest : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so without root these tests are
  // reported as skipped and not as failed.
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "installing and starting services needs root";
    }
  }

  // The manager is closed on return while the service handle lives on, so the handle must stay
  // usable without it. Raises QuorError if the service exists already.
  ServiceHandle install() {
    ServiceManager manager(kServiceAccess);
    return installDriverService(manager, u"quorvane", wide(root_.image()), platform::SERVICE_DEMAND_START);
  }

  platform::test::ServiceRoot root_;
};

TEST_F(ServiceTest, InstallPlacesTheImageInTheDriversFolderAndRegistersIt) {
  EXPECT_FALSE(isServiceInstalled(u"quorvane"));
  ServiceHandle service = install();
  EXPECT_TRUE(isServiceInstalled(u"quorvane"));
  const std::string placed = platform::driversDirectory() + "/quorvane.sys";
  EXPECT_EQ(slurp(placed), slurp(root_.image()));
  struct stat info {};
  ASSERT_EQ(::stat(placed.c_str(), &info), 0);
  // The owner's execute bit must survive the copy, because the service is run from the placed file
  // and not from the original image.
  EXPECT_NE(info.st_mode & S_IXUSR, 0u);

  RegistryKey key(u"HKLM\\System\\CurrentControlSet\\Services\\quorvane", true, false);
  EXPECT_EQ(key.readDword(u"Start"), platform::SERVICE_DEMAND_START);
  EXPECT_EQ(key.readDword(u"Type"), platform::SERVICE_KERNEL_DRIVER);
  EXPECT_EQ(key.readString(u"ImagePath"), wide(placed));

  // A second install fails at creation; the copied image stays.
  try {
    // The image is copied before the service is created, so this failure comes after the copy.
    // Removing the file then would break the first installation, whose ImagePath points to the
    // same place.
    install();
    ADD_FAILURE() << "installed twice";
  } catch (const QuorError& error) {
    EXPECT_EQ(error.code(), platform::ERROR_SERVICE_EXISTS);
  }
  EXPECT_EQ(::access(placed.c_str(), F_OK), 0);
}

TEST_F(ServiceTest, InstalledMeansAKeyWithAStartValue) {
  EXPECT_FALSE(isServiceInstalled(u"nothing"));
  // The key is created by hand, without Start, to separate "the key exists" from "the service is
  // installed". The same open handle then adds the missing value.
  RegistryKey key(u"HKLM\\System\\CurrentControlSet\\Services\\partial", false, true);
  key.writeString(u"ImagePath", u"/x");
  EXPECT_FALSE(isServiceInstalled(u"partial"));
  key.writeDword(u"Start", 3);
  EXPECT_TRUE(isServiceInstalled(u"partial"));
}

TEST_F(ServiceTest, StartAndStopFollowTheStateRules) {
  // The image reads its delays at start: stopping then takes a few seconds of stop pending.
  ::setenv("FAKE_SERVICE_STOP_MS", "2500", 1);
  ServiceHandle service = install();
  EXPECT_TRUE(stopService(service, 60));  // stopped: true without a control
  EXPECT_TRUE(startService(service, 60));
  EXPECT_EQ(queryState(service), SERVICE_RUNNING);

  // Running: true without starting anything (the recorded process is the same).
  const std::string record = runRecord();
  EXPECT_TRUE(startService(service, 60));
  EXPECT_EQ(runRecord(), record);

  // The wait has to outlast the 2500 ms the image takes to stop; true means that the stopped state
  // was reached.
  EXPECT_TRUE(stopService(service, 60));
  EXPECT_EQ(queryState(service), SERVICE_STOPPED);
}

TEST_F(ServiceTest, PendingStatesAreWrongForStartAndStopAndAZeroWaitDoesNotWait) {
  ::setenv("FAKE_SERVICE_START_MS", "2500", 1);
  ::setenv("FAKE_SERVICE_STOP_MS", "2500", 1);
  ServiceHandle service = install();
  // With a wait of 0 the start is requested and the call returns at once. False here means not
  // running yet, not that the start failed.
  EXPECT_FALSE(startService(service, 0));
  EXPECT_EQ(queryState(service), SERVICE_START_PENDING);
  // Both functions have the same signature, so one loop can call either through a pointer. The
  // calls must come within the 2500 ms of the start, while the service is still pending.
  for (auto operation : {&startService, &stopService}) {
    try {
      operation(service, 0);
      ADD_FAILURE() << "accepted a pending service";
    } catch (const QuorError& error) {
      EXPECT_EQ(error.code(), -1);
      EXPECT_STREQ(error.what(), "Wrong service state");
    }
  }
}

TEST_F(ServiceTest, StopPendingIsAWrongStateForStart) {
  ::setenv("FAKE_SERVICE_STOP_MS", "2500", 1);
  ServiceHandle service = install();
  ASSERT_TRUE(startService(service, 60));
  // The same rule as for starting: the stop is under way, and false only says that it has not
  // finished.
  EXPECT_FALSE(stopService(service, 0));
  EXPECT_EQ(queryState(service), SERVICE_STOP_PENDING);
  try {
    // The wait of 60 does not help here. The state is tested first, and a service that is stopping
    // is refused instead of being waited for.
    startService(service, 60);
    ADD_FAILURE() << "started a service that is stopping";
  } catch (const QuorError& error) {
    EXPECT_STREQ(error.what(), "Wrong service state");
  }
}

TEST_F(ServiceTest, DeleteWaitsForTheKeyToGo) {
  ServiceHandle service = install();
  ASSERT_TRUE(startService(service, 60));
  ServiceManager manager(kServiceAccess);
  // A running driver keeps its entry: false after the wait, the entry is still there.
  EXPECT_FALSE(deleteDriverService(manager, u"quorvane", 1));
  EXPECT_TRUE(isServiceInstalled(u"quorvane"));
  EXPECT_TRUE(stopService(service, 60));
  // No second delete is needed: the first one stays in force and takes effect when the driver
  // stops, even though this handle is still open.
  EXPECT_FALSE(isServiceInstalled(u"quorvane"));

  // The name is free again once the key has gone, so the same service can be installed anew. This
  // one was never started, and its deletion finishes within the wait.
  ServiceHandle again = install();
  EXPECT_TRUE(deleteDriverService(manager, u"quorvane", 60));
  EXPECT_FALSE(isServiceInstalled(u"quorvane"));
}

TEST_F(ServiceTest, UsersWhoAreNotRootGetAccessDenied) {
  // Only the registration is needed, so the returned handle is dropped and closed at once.
  install();
  // The rights are given up in a child process because root could not be regained afterwards, and
  // the later tests need it.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: after the user changes, the process no longer has the right to change
    // its group. All three ids are set so that no saved root id remains.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(10);
    }
    try {
      // The child reports through its exit code, since a failed EXPECT in it would not reach the
      // parent: 10 the rights stayed, 11 the manager opened, 12 another error, 13 the service was
      // not seen as installed. _exit also skips the destructors of the copied fixture.
      ServiceManager manager(kServiceAccess);
      ::_exit(11);
    } catch (const QuorError& error) {
      if (error.code() != platform::ERROR_ACCESS_DENIED) ::_exit(12);
    }
    // The installed test needs no rights.
    ::_exit(isServiceInstalled(u"quorvane") ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code means something only if the child ended by itself; a child killed by a signal
  // fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CommandLineTest, SplitsAsWindowsDoes) {
  struct Case {
    std::u16string line;
    std::vector<std::u16string> args;
  };
  // Backslashes are special only before a quote. There each pair gives one backslash, and an odd
  // one left over makes the quote an ordinary character. So two backslashes and a quote give one
  // backslash and open a quoted part, one backslash and a quote give a plain quote, and two
  // backslashes before b stay two. An empty pair of quotes is one empty argument, while an empty
  // line has none.
  const Case cases[] = {
      {u"-callservice 4", {u"-callservice", u"4"}},
      {u"  a\t b  ", {u"a", u"b"}},
      {u"\"C:\\Program Files\\q.exe\" -x", {u"C:\\Program Files\\q.exe", u"-x"}},
      {u"a\\\\\"b c\"", {u"a\\b c"}},
      {u"a\\\"b", {u"a\"b"}},
      {u"a\\\\b", {u"a\\\\b"}},
      {u"\"\"", {u""}},
      {u"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitCommandLine(c.line), c.args);
  }
}

class ElevationTest : public ::testing::Test {
 protected:
  // Creates the machine key if needed and replaces an earlier command, so a test may call it more
  // than once.
  void setCommand(const std::u16string& command) {
    RegistryKey(u"HKLM\\Software\\Quorvane\\Quorvane Zudedu Vidavez", false, true)
        .writeString(u"ElevationCommand", command);
  }
  platform::test::TempRoot root_;
};

// The elevation command gets this program's path and the parameters as separate arguments; the
// elevated program's exit code comes back.
TEST_F(ElevationTest, RunsThisProgramThroughTheCommandAndReturnsItsExitCode) {
  const std::string script = root_.path() + "/elevate.sh";
  const std::string seen = root_.path() + "/seen.txt";
  // The stream is a temporary, so the script is written out and closed by the end of this
  // statement. Linux refuses to execute a file that is still open for writing. The quoted $@ puts
  // each argument on a line of its own without splitting it at spaces.
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" << seen << "'\nexit 7\n";
  ::chmod(script.c_str(), 0755);
  setCommand(wide(script));
  ASSERT_TRUE(canElevate());
  EXPECT_EQ(runElevated(u"-callservice 4 \"two words\""), 7u);
  std::string self;
  ASSERT_EQ(platform::ownExecutablePath(self), 0);
  // Four lines for four arguments: the program path comes first, then the parameters split at
  // their spaces, with the quoted pair kept together and its quotes removed.
  EXPECT_EQ(slurp(seen), self + "\n-callservice\n4\ntwo words\n");

  // A command with its own leading arguments.
  setCommand(u"/bin/sh " + wide(script));
  // The command is split as well, so sh gets the script as its first argument. Empty parameters
  // are accepted.
  EXPECT_EQ(runElevated(u""), 7u);
}

TEST_F(ElevationTest, WithoutAnElevationCommandRunElevatedRaisesNotSupported) {
  setCommand(u"/nonexistent/elevate");
  EXPECT_FALSE(canElevate());
  try {
    runElevated(u"-callservice 4");
    ADD_FAILURE() << "ran without elevation";
  } catch (const QuorError& error) {
    EXPECT_EQ(error.code(), platform::ERROR_NOT_SUPPORTED);
  }
}

// This test program carries the fixture as its DRIVER64 resource and no DRIVER32.
TEST_F(ElevationTest, ResourcesAndTheExtractedDriver) {
  ::setenv("TMPDIR", root_.path().c_str(), 1);
  const std::string fixture = slurp(FIXTURE_DRIVER64);
  // An unreadable fixture would read as empty, and the comparisons below would then say nothing.
  ASSERT_FALSE(fixture.empty());
  EXPECT_TRUE(RcDataResource::exists(u"DRIVER64"));
  EXPECT_FALSE(RcDataResource::exists(u"DRIVER32"));
  // Resource names are matched with their case.
  EXPECT_FALSE(RcDataResource::exists(u"driver64"));
  RcDataResource resource;
  resource.load(u"DRIVER64");
  ASSERT_EQ(resource.size(), fixture.size());
  // The resource is raw bytes with a length and may hold zeros, so the string is built from both
  // and not from a terminated pointer.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(resource.data()), resource.size()), fixture);
  try {
    RcDataResource missing;
    missing.load(u"DRIVER32");
    ADD_FAILURE() << "loaded a missing resource";
  } catch (const QuorError& error) {
    EXPECT_EQ(error.code(), platform::ERROR_NOT_FOUND);
  }

  const std::u16string path = extractDriver(1);
  EXPECT_EQ(splitPath(path).second, u"quorvane64.sys");
  EXPECT_EQ(slurp(platform::utf16ToUtf8(path)), fixture);
  // Extracting again replaces the file.
  EXPECT_EQ(extractDriver(1), path);

  // Family 0 gets a message of its own, while 2 and -1 are refused as invalid families. The final
  // newline belongs to the texts.
  const std::pair<int, const char*> failures[] = {
      {0, "Driver not found\n"},
      {2, "Driver does not exist. Invalid processor family\n"},
      {-1, "Driver does not exist. Invalid processor family\n"},
  };
  for (const auto& [family, message] : failures) {
    try {
      extractDriver(family);
      ADD_FAILURE() << "extracted family " << family;
    } catch (const QuorError& error) {
      EXPECT_STREQ(error.what(), message);
    }
  }
  ::unsetenv("TMPDIR");
}

// The resource is a section of its own that the binary tools show and extract byte for byte.
TEST_F(ElevationTest, TheResourceIsASectionThatObjcopyExtracts) {
  const std::string extracted = root_.path() + "/extracted";
  // The process number is filled in here because /proc/self/exe, opened by objcopy, would name
  // objcopy itself and not this test program.
  const std::string command = "objcopy -O binary --only-section=.quor.rcdata.DRIVER64 /proc/" +
                              std::to_string(::getpid()) + "/exe " + extracted;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_EQ(slurp(extracted), slurp(FIXTURE_DRIVER64));
}

// The carried host serves only its own kind of machine; a 32-bit x86 machine would need DRIVER32,
// which this program does not carry.
TEST(DriverFamilyTest, OnlyTheMachineTheHostWasBuiltForGetsOne) {
#if defined(__x86_64__)
  EXPECT_EQ(driverFamilyFor("x86_64"), 1);
  EXPECT_EQ(driverFamilyFor("aarch64"), -1);
#endif
  // The name must match exactly: the last one differs from a served machine only by a space at the
  // end. -1 is also a family that extractDriver refuses, so passing the answer on extracts
  // nothing.
  for (const char* machine : {"i386", "i686", "armv7l", "", "x86_64 "}) {
    EXPECT_EQ(driverFamilyFor(machine), -1) << machine;
  }
}

// A planted folder in the shared temporary directory (here: one another user could write) is
// refused rather than written into.
TEST_F(ElevationTest, ExtractRefusesATemporaryFolderOthersCanWrite) {
  ::setenv("TMPDIR", root_.path().c_str(), 1);
  // This must be the very folder name that extractDriver uses for the current user, or the planted
  // folder would not be in its way.
  const std::string planted = root_.path() + "/quorvane-" + std::to_string(::geteuid());
  // mkdir takes the umask off the mode, so 0777 with a umask of 022 would give 0755, which others
  // cannot write. The chmod that follows sets the full mode.
  ASSERT_EQ(::mkdir(planted.c_str(), 0777), 0);
  ::chmod(planted.c_str(), 0777);
  try {
    extractDriver(1);
    ADD_FAILURE() << "wrote into a folder others can write";
  } catch (const QuorError& error) {
    EXPECT_EQ(error.code(), platform::ERROR_ACCESS_DENIED);
  }
  ::unsetenv("TMPDIR");
}

// The elevated copy's full result comes back through a file that only the caller's own private
// file may be: root writes into nothing else, and the caller trusts nothing else.
TEST_F(ElevationTest, TheResultFileCarriesCodeAndTextOnlyWhileItIsTheCallersPrivateFile) {
  ::setenv("TMPDIR", root_.path().c_str(), 1);
  {
    // The constructor creates the empty file under TMPDIR. The inner block makes the object end
    // before the variable is removed.
    const ElevationResultFile result;
    EXPECT_FALSE(result.read());  // nothing written yet
    const std::string other = root_.path() + "/other";
    // A hard link raises the link count of the file to 2, which is reason enough to refuse it. The
    // count is back to 1 before the next case, so each refusal below has a single cause.
    ASSERT_EQ(::link(result.path().c_str(), other.c_str()), 0);
    const std::string link = root_.path() + "/link";
    ASSERT_EQ(::symlink(result.path().c_str(), link.c_str()), 0);
    EXPECT_FALSE(writeElevationResult(result.path(), 1, "two links"));
    ASSERT_EQ(::unlink(other.c_str()), 0);
    // The file behind the link is in order again; only the way to it through a symbolic link is
    // refused.
    EXPECT_FALSE(writeElevationResult(link, 1, "through a link"));
    ASSERT_EQ(::chmod(result.path().c_str(), 0644), 0);
    EXPECT_FALSE(writeElevationResult(result.path(), 1, "readable by others"));
    ASSERT_EQ(::chmod(result.path().c_str(), 0600), 0);

    // Succeeds only with the conditions restored. As a file that holds a result is refused below,
    // this also shows that the three refused calls left it empty.
    ASSERT_TRUE(writeElevationResult(result.path(), 1060, "The specified service does not exist.\r\n"));
    const auto read = result.read();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->code, 1060);
    EXPECT_EQ(read->message, "The specified service does not exist.\r\n");
    EXPECT_FALSE(writeElevationResult(result.path(), 2, "written twice"));

    // A file that others could have changed meanwhile is not believed.
    ASSERT_EQ(::chmod(result.path().c_str(), 0666), 0);
    // The content is still the valid result read above; the mode alone makes the reader reject it.
    EXPECT_FALSE(result.read());
  }
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace quor::client
