/*
 * Exercises the registry functions against stores below a temporary root. A test gets a handle
 * from registryCreateKey or registryOpenKey, reads and writes values through it, and compares the
 * Win32 error codes that come back. Names match without regard to case. Cases about other
 * processes and users fork children, which report through their exit code, because a failed
 * expectation in a child would not reach the parent's test result.
 */
#include "quor/platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "quor/platform/win_error.h"
#include "temp_root.h"

namespace quor::platform {
namespace {

// gtest builds a new fixture for each test, so `root_` is set up before the body runs and torn
// down after it.
class RegistryTest : public ::testing::Test {
 protected:
  test::TempRoot root_;
};

std::int32_t setDword(const RegistryHandle& key, const std::u16string& name, std::uint32_t v) {
  return registrySetValue(key, name, REG_DWORD, &v, sizeof v);
}

TEST_F(RegistryTest, KeysAreCreatedWithTheirParentsAndFoundIgnoringCase) {
  RegistryHandle created;
  ASSERT_EQ(registryCreateKey(RegistryRoot::CurrentUser, u"Software\\Quorvane\\App", created), 0);
  ASSERT_EQ(setDword(created, u"OpenExplorer", 1), 0);

  RegistryHandle parent;
  EXPECT_EQ(registryOpenKey(RegistryRoot::CurrentUser, u"SOFTWARE\\quorvane", false, parent), 0);
  std::vector<std::u16string> names;
  ASSERT_EQ(registryEnumSubkeys(parent, names), 0);
  // Only the full path was created, yet its parent can be opened, and the child is listed in the
  // spelling it was created with.
  EXPECT_EQ(names, std::vector<std::u16string>{u"App"});

  RegistryHandle again;
  ASSERT_EQ(registryOpenKey(RegistryRoot::CurrentUser, u"software\\QUORVANE\\app", false, again), 0);
  std::uint32_t value = 0;
  std::uint32_t size = sizeof value;
  EXPECT_EQ(registryQueryValue(again, u"openexplorer", nullptr, &value, &size), 0);
  EXPECT_EQ(value, 1u);

  // The roots are separate trees: the same path under HKLM does not exist.
  RegistryHandle machine;
  EXPECT_EQ(registryOpenKey(RegistryRoot::LocalMachine, u"Software\\Quorvane\\App", false, machine),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(registryOpenKey(RegistryRoot::Users, u"Software\\Quorvane\\App", false, machine), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, MalformedPathsAreRejected) {
  RegistryHandle key;
  // One case each for a separator at the start, at the end and doubled; each leaves an empty name
  // in the path.
  for (const char16_t* path : {u"\\Software", u"Software\\", u"Software\\\\Quorvane"}) {
    EXPECT_EQ(registryCreateKey(RegistryRoot::CurrentUser, path, key), ERROR_BAD_PATHNAME);
  }
}

TEST_F(RegistryTest, QueryReportsSizesTypesAndMissingValuesAsWin32Does) {
  RegistryHandle key;
  ASSERT_EQ(registryCreateKey(RegistryRoot::CurrentUser, u"Q", key), 0);
  const char16_t text[] = u"hello";
  ASSERT_EQ(registrySetValue(key, u"Text", REG_SZ, text, sizeof text), 0);

  std::uint32_t type = 99;
  std::uint32_t size = 0;
  EXPECT_EQ(registryQueryValue(key, u"Text", &type, nullptr, &size), 0);
  EXPECT_EQ(type, REG_SZ);
  // Five letters and the terminator make 6 units, so 12 bytes: the stored size includes the
  // terminator.
  EXPECT_EQ(size, sizeof text);

  char16_t small[2] = {};
  size = sizeof small;
  type = 0;
  // There is room for 4 of the 12 bytes. The call fails but still fills in size and type, so a
  // caller can allocate and ask again.
  EXPECT_EQ(registryQueryValue(key, u"Text", &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, sizeof text);
  EXPECT_EQ(type, REG_SZ);

  char16_t whole[6] = {};
  size = sizeof whole;
  EXPECT_EQ(registryQueryValue(key, u"Text", &type, whole, &size), 0);
  EXPECT_EQ(std::u16string(whole), u"hello");

  // Marker values: a query for a missing value must leave both outputs as they were.
  type = 99;
  size = 77;
  EXPECT_EQ(registryQueryValue(key, u"Missing", &type, whole, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(type, 99u);
  EXPECT_EQ(size, 77u);

  // Empty data is a value, not a missing one.
  ASSERT_EQ(registrySetValue(key, u"Empty", REG_BINARY, nullptr, 0), 0);
  EXPECT_EQ(registryQueryValue(key, u"Empty", &type, nullptr, &size), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(type, REG_BINARY);

  EXPECT_EQ(registryDeleteValue(key, u"TEXT"), 0);
  EXPECT_EQ(registryDeleteValue(key, u"Text"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, ReadOnlyHandlesCannotWrite) {
  RegistryHandle key;
  ASSERT_EQ(registryCreateKey(RegistryRoot::LocalMachine, u"Q", key), 0);
  RegistryHandle reader;
  ASSERT_EQ(registryOpenKey(RegistryRoot::LocalMachine, u"Q", false, reader), 0);
  EXPECT_EQ(setDword(reader, u"X", 1), ERROR_ACCESS_DENIED);
  // X was never stored, so the handle's missing write access is reported ahead of the missing
  // value.
  EXPECT_EQ(registryDeleteValue(reader, u"X"), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, DeleteTreeRemovesTheKeyItsSubkeysAndValuesButNotItsSiblings) {
  RegistryHandle key;
  ASSERT_EQ(registryCreateKey(RegistryRoot::LocalMachine, u"Services\\quorvane\\Enum", key), 0);
  ASSERT_EQ(setDword(key, u"Count", 1), 0);
  // This name starts with the name of the key deleted below; matching by bare prefix, without the
  // separator, would delete it too.
  ASSERT_EQ(registryCreateKey(RegistryRoot::LocalMachine, u"Services\\quorvane2", key), 0);
  ASSERT_EQ(setDword(key, u"Start", 3), 0);

  EXPECT_EQ(registryDeleteTree(RegistryRoot::LocalMachine, u"Services\\Quorvane"), 0);
  RegistryHandle probe;
  EXPECT_EQ(registryOpenKey(RegistryRoot::LocalMachine, u"Services\\quorvane\\Enum", false, probe),
            ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(registryOpenKey(RegistryRoot::LocalMachine, u"Services\\quorvane2", false, probe), 0);
  std::vector<std::u16string> values;
  ASSERT_EQ(registryEnumValues(probe, values), 0);
  EXPECT_EQ(values, std::vector<std::u16string>{u"Start"});

  // A handle to a deleted key can no longer store values.
  ASSERT_EQ(registryCreateKey(RegistryRoot::LocalMachine, u"Gone", key), 0);
  ASSERT_EQ(registryDeleteTree(RegistryRoot::LocalMachine, u"Gone"), 0);
  EXPECT_EQ(setDword(key, u"X", 1), ERROR_FILE_NOT_FOUND);
  // The failed write did not bring the key back, so a second delete finds nothing.
  EXPECT_EQ(registryDeleteTree(RegistryRoot::LocalMachine, u"Gone"), ERROR_FILE_NOT_FOUND);
}

// Two processes write the same store at once; every write of both must land, none may fail with
// a busy store.
TEST_F(RegistryTest, ConcurrentWritersFromTwoProcessesAllSucceed) {
  constexpr int kWrites = 200;
  pid_t children[2];
  for (int child = 0; child < 2; ++child) {
    children[child] = ::fork();
    ASSERT_GE(children[child], 0);
    if (children[child] == 0) {
      int failures = 0;
      for (int i = 0; i < kWrites; ++i) {
        RegistryHandle key;
        // Each child has a key of its own, so the two compete for the store but do not overwrite
        // each other's values.
        std::u16string sub = u"Shared\\Writer" + std::u16string(1, char16_t(u'0' + child));
        if (registryCreateKey(RegistryRoot::CurrentUser, sub, key) != 0) {
          ++failures;
          continue;
        }
        std::string name = std::to_string(i);
        // The name is made of ASCII digits, so widening it char by char gives the same text in
        // UTF-16.
        if (setDword(key, std::u16string(name.begin(), name.end()), static_cast<std::uint32_t>(i)) != 0) {
          ++failures;
        }
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (char16_t writer : {u'0', u'1'}) {
    RegistryHandle key;
    ASSERT_EQ(registryOpenKey(RegistryRoot::CurrentUser, std::u16string(u"Shared\\Writer") + writer, false, key), 0);
    std::vector<std::u16string> values;
    ASSERT_EQ(registryEnumValues(key, values), 0);
    // The value names run from "0" to "199", so a lost write shows as a smaller count.
    EXPECT_EQ(values.size(), static_cast<std::size_t>(kWrites));
  }
}

// A user who is not root reads the machine store but gets 5 for any change, as a user who is not
// an administrator does for HKLM.
TEST_F(RegistryTest, OtherUsersReadTheMachineStoreButCannotWriteIt) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to drop to another user";
  }
  RegistryHandle key;
  ASSERT_EQ(registryCreateKey(RegistryRoot::LocalMachine, u"Software\\Quorvane", key), 0);
  ASSERT_EQ(setDword(key, u"AllUsers", 1), 0);
  // Closed before the fork, so the child does not inherit this handle opened by root and has to
  // open its own.
  key.close();

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group ids go first, since the right to change them is lost with the user id. Setting
    // real, effective and saved ids together leaves no way back to root.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(10);
    }
    RegistryHandle reader;
    if (registryOpenKey(RegistryRoot::LocalMachine, u"Software\\Quorvane", false, reader) != 0) {
      ::_exit(11);
    }
    std::uint32_t value = 0;
    std::uint32_t size = sizeof value;
    if (registryQueryValue(reader, u"AllUsers", nullptr, &value, &size) != 0 || value != 1) {
      ::_exit(12);
    }
    RegistryHandle writer;
    // Opening for writing is refused already, before any value is touched; creating a new key is
    // refused as well.
    if (registryOpenKey(RegistryRoot::LocalMachine, u"Software\\Quorvane", true, writer) != ERROR_ACCESS_DENIED) {
      ::_exit(13);
    }
    if (registryCreateKey(RegistryRoot::LocalMachine, u"Software\\Other", writer) != ERROR_ACCESS_DENIED) {
      ::_exit(14);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setuid, 11 open, 12 read, 13 write open, 14 create";
}

// A user's store is the user's alone: its folder and every file of the database, the
// write-ahead log included, are closed to everybody else.
TEST_F(RegistryTest, TheUserStoreIsClosedToOtherUsers) {
  RegistryHandle key;
  ASSERT_EQ(registryCreateKey(RegistryRoot::CurrentUser, u"Software\\Quorvane", key), 0);
  ASSERT_EQ(setDword(key, u"Private", 1), 0);
  const std::string folder = root_.path() + "/user";
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permissions: 0700 gives access to the owner
  // only.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  int files = 0;
  for (const char* name : {"/registry.db", "/registry.db-wal", "/registry.db-shm"}) {
    // A file may be absent, but the count below demands at least two, so the loop cannot pass by
    // finding nothing.
    if (::stat((folder + name).c_str(), &info) != 0) continue;
    ++files;
    EXPECT_EQ(info.st_mode & 077, 0u) << name << " is open to others";
  }
  EXPECT_GE(files, 2) << "the database and its log";
}

}  // namespace
}  // namespace quor::platform
