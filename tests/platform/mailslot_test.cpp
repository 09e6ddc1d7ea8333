// The session mailslot: ownership by one process, messages and their sizes, senders of other
// users, the session number and the probe that lists mailslots by session.
#include "quor/platform/mailslot.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "quor/platform/process.h"
#include "quor/platform/utf.h"
#include "quor/platform/win_error.h"

namespace quor::platform {
namespace {

// Each test has a base name of its own, so parallel tests of other engineers cannot collide.
std::u16string testBase(const char* test) {
  // The process number is part of the name, so a test that forks has to build the name before the
  // fork. In process 4242, "owner" gives \\.\mailslot\test-owner-4242.
  return utf8ToUtf16("\\\\.\\mailslot\\test-" + std::string(test) + "-" + std::to_string(::getpid()));
}

// Takes one message off the slot and hands back the read's status through `status`. `capacity`
// counts bytes, so 2048 leaves room for 1024 UTF-16 units.
std::u16string readText(Mailslot& slot, std::size_t capacity, std::int32_t& status) {
  std::vector<std::byte> buffer(capacity);
  std::size_t received = 0;
  status = slot.read(buffer, received);
  std::u16string text;
  // Each unit arrives low byte first: 0x41 0x00 becomes u'A'. The bound `i + 1 < received` leaves
  // out a lone last byte.
  for (std::size_t i = 0; i + 1 < received; i += 2)
    text.push_back(
        static_cast<char16_t>(std::to_integer<unsigned>(buffer[i]) | (std::to_integer<unsigned>(buffer[i + 1]) << 8)));
  return text;
}

TEST(MailslotTest, OneOwnerPerNameAndMessagesArriveWholeInOrder) {
  const std::u16string name = sessionMailslotName(testBase("owner"), 7);
  EXPECT_FALSE(sendToMailslot(name, u"nobody listens"));

  Mailslot first;
  ASSERT_EQ(first.create(name), ERROR_SUCCESS);
  Mailslot second;
  // Both objects live in one process, so the name belongs to the Mailslot object that created it
  // and not to the process as a whole.
  EXPECT_EQ(second.create(name), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(second.isOpen());

  // Both messages are queued before the first read. Were they joined, that read, with room for
  // both, would return the two texts as one.
  EXPECT_TRUE(sendToMailslot(name, u"\"/usr/bin/quorgui\" a.vol "));
  EXPECT_TRUE(sendToMailslot(name, u"**STOP**"));
  std::int32_t status = -1;
  EXPECT_EQ(readText(first, 2048, status), u"\"/usr/bin/quorgui\" a.vol ");
  EXPECT_EQ(status, ERROR_SUCCESS);
  EXPECT_EQ(readText(first, 2048, status), u"**STOP**");

  // The name is free again as soon as its owner lets go.
  first.close();
  EXPECT_EQ(second.create(name), ERROR_SUCCESS);
}

TEST(MailslotTest, AMessageLargerThanTheBufferWaitsForALargerRead) {
  const std::u16string name = sessionMailslotName(testBase("large"), 1);
  Mailslot slot;
  ASSERT_EQ(slot.create(name), ERROR_SUCCESS);
  const std::u16string text(5000, u'x');
  ASSERT_TRUE(sendToMailslot(name, text));

  std::vector<std::byte> buffer(2048);
  std::size_t received = 0;
  int reads = 0;
  std::int32_t status;
  // A read that fails for lack of room has to leave the message queued, or the retry would find
  // nothing. The 5000 units are 10000 bytes, so 8192 is still too small.
  while ((status = slot.read(buffer, received)) == ERROR_INSUFFICIENT_BUFFER) {
    buffer.resize(buffer.size() * 2);
    ++reads;
  }
  EXPECT_EQ(status, ERROR_SUCCESS);
  EXPECT_EQ(reads, 3);  // 2048 -> 4096 -> 8192 -> 16384 bytes
  EXPECT_EQ(received, text.size() * 2);
}

TEST(MailslotTest, MessagesOfAnotherUserAreDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  const std::u16string name = sessionMailslotName(testBase("foreign"), 3);
  Mailslot slot;
  ASSERT_EQ(slot.create(name), ERROR_SUCCESS);

  pid_t pid = 0;
  ASSERT_EQ(spawnProcess("/usr/bin/setpriv",
                         {"--reuid=65534", "--regid=65534", "--clear-groups", MAILSLOT_SENDER_PATH, utf16ToUtf8(name),
                          "\"/tmp/evil\" -wizard 1 "},
                         pid),
            0);
  std::uint32_t exitCode = 99;
  ASSERT_EQ(waitProcess(pid, exitCode), 0);
  // Exit code 0 proves that the message really went out; otherwise the drop count below would test
  // nothing. Waiting for the sender also puts its message ahead of "mine".
  ASSERT_EQ(exitCode, 0u) << "the other user's sender found the mailslot";
  ASSERT_TRUE(sendToMailslot(name, u"mine"));

  std::int32_t status = -1;
  EXPECT_EQ(readText(slot, 2048, status), u"mine");
  EXPECT_EQ(slot.droppedCount(), 1u);
}

// Another user binds a session's name before its own programs do: they send nothing to it (their
// command lines name storages) and do not take its holder for their first instance.
TEST(MailslotTest, ANameHeldByAnotherUserIsNoMailslotOfOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold a name as another user";
  const std::u16string name = sessionMailslotName(testBase("squatted"), 5);
  // `ready` brings the child's result to the parent. Nothing is written to `release`: the child
  // holds the name until its read sees end of file, which needs both processes to close their
  // copies of release[1].
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t squatter = ::fork();
  if (squatter == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    // The group goes first, because after setuid the process has no right left to change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(1);
    Mailslot held;
    const char result = held.create(name) == ERROR_SUCCESS ? 'y' : 'n';
    if (::write(ready[1], &result, 1) != 1) _exit(2);
    char ignored;
    (void)::read(release[0], &ignored, 1);
    _exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char result = 0;
  ASSERT_EQ(::read(ready[0], &result, 1), 1);
  ASSERT_EQ(result, 'y');

  EXPECT_FALSE(sendToMailslot(name, u"\"/usr/bin/quorgui\" /home/me/secret.vol "));
  Mailslot mine;
  // A foreign holder gives ERROR_ACCESS_DENIED, while a holder of the same user gives
  // ERROR_ALREADY_EXISTS, so a program can tell the two apart.
  EXPECT_EQ(mine.create(name), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(mine.isOpen());

  ::close(release[1]);
  ::close(ready[0]);
  // The child leaves through _exit, so its name is free only once the process has ended; the wait
  // has to come before the next create.
  int status = 0;
  ::waitpid(squatter, &status, 0);
  // Once the other user lets go, the name is ours to take.
  EXPECT_EQ(mine.create(name), ERROR_SUCCESS);
}

TEST(MailslotTest, SessionNumberFollowsTheLoginSessionThenXdgThenTheUser) {
  std::string ownSession;
  // 4294967295 is the kernel's value for a process without a login session. A real session number
  // would win over XDG_SESSION_ID and hide the cases below.
  std::ifstream("/proc/self/sessionid") >> ownSession;
  if (!ownSession.empty() && ownSession != "4294967295") GTEST_SKIP() << "runs inside a login session";

  const char* saved = ::getenv("XDG_SESSION_ID");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  const std::string keep = saved ? saved : "";
  ::setenv("XDG_SESSION_ID", "4711", 1);
  EXPECT_EQ(sessionNumber(), 4711u);
  // Only a whole decimal number counts, and 99999999999 does not fit 32 bits; each of these falls
  // back to the user number.
  for (const char* notANumber : {"c2", "", "12a", "99999999999"}) {
    ::setenv("XDG_SESSION_ID", notANumber, 1);
    EXPECT_EQ(sessionNumber(), ::getuid()) << notANumber;
  }
  ::unsetenv("XDG_SESSION_ID");
  EXPECT_EQ(sessionNumber(), ::getuid());
  if (saved) ::setenv("XDG_SESSION_ID", keep.c_str(), 1);
}

TEST(MailslotTest, ProbeListsTheSessionsOfLiveMailslotsWithoutCreatingOne) {
  const std::u16string base = testBase("probe");
  EXPECT_FALSE(mailslotExists(base, 42));
  {
    Mailslot a;
    Mailslot b;
    ASSERT_EQ(a.create(sessionMailslotName(base, 42)), ERROR_SUCCESS);
    ASSERT_EQ(b.create(sessionMailslotName(base, 5)), ERROR_SUCCESS);
    EXPECT_TRUE(mailslotExists(base, 42));
    EXPECT_FALSE(mailslotExists(base, 6));
    EXPECT_EQ(sessionsWithMailslot(base), (std::vector<std::uint32_t>{5, 42}));
  }
  EXPECT_TRUE(sessionsWithMailslot(base).empty());
}

TEST(MailslotTest, ProbeReadsOnlyNamesOfTheBaseFollowedByASessionNumber) {
  // Laid out as /proc/net/unix, where @ marks an abstract name. The rows with 12, 3 and 12 give
  // {3, 12}: sorted, without the duplicate. Left out are 7x, the base without a number, the longer
  // base {bb}, the path starting with / and the socket without a name.
  const std::string table =
      "Num       RefCount Protocol Flags    Type St Inode Path\n"
      "0000000000000000: 00000002 00000000 00000000 0002 01 101 @\\\\.\\mailslot\\{b}\\12\n"
      "0000000000000000: 00000002 00000000 00000000 0002 01 102 @\\\\.\\mailslot\\{b}\\3\n"
      "0000000000000000: 00000002 00000000 00000000 0002 01 103 @\\\\.\\mailslot\\{b}\\12\n"
      "0000000000000000: 00000002 00000000 00000000 0002 01 104 @\\\\.\\mailslot\\{b}\\7x\n"
      "0000000000000000: 00000002 00000000 00000000 0002 01 105 @\\\\.\\mailslot\\{b}\n"
      "0000000000000000: 00000002 00000000 00000000 0002 01 106 @\\\\.\\mailslot\\{bb}\\9\n"
      "0000000000000000: 00000002 00000000 00000000 0002 01 107 /\\\\.\\mailslot\\{b}\\8\n"
      "0000000000000000: 00000003 00000000 00000000 0001 03 108\n";
  EXPECT_EQ(sessionsWithMailslot(u"\\\\.\\mailslot\\{b}", table), (std::vector<std::uint32_t>{3, 12}));
}

}  // namespace
}  // namespace quor::platform
