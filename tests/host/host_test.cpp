/*
 * Drives the driver host through its socket, mostly with raw wire messages, and compares the
 * answers with the counters the test driver keeps. The fixtures run kernel, driver and server
 * inside the test process, so a test can send a message and then read the state of the device
 * directly. Sending does not wait for the host, so tests wait for a counter or an answer before
 * the step that depends on it. Separate helper processes stand in where a client must be killed,
 * run as another user or run beside a second one. The last group spawns the whole host program and
 * judges it by its exit code, its files and its log.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "host/server.h"
#include "raw_client.h"
#include "host_test_driver.h"

using namespace quor;
using namespace quor::kernel;
using quor::host::test::RawClient;
using quor::host::test::TestDevice;
namespace fs = std::filesystem;

namespace {

// Polls about every 2 ms, so the condition is called many times and has to bear that. The check
// after the loop gives a thread that slept past the deadline one last look before the wait counts
// as failed.
bool eventually(const std::function<bool()>& condition, int timeoutMs = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

// A real client process, the helper program told by `args` what to do; its stdout goes to
// `stdoutFd` when given. Spawned rather than forked: a forked child of this multithreaded program
// could inherit an allocator lock that another thread held.
pid_t spawnClient(const std::vector<std::string>& args, int stdoutFd = -1) {
  // The pointers borrow the text of `args`, which therefore has to stay unchanged until the spawn
  // returns. The null pointer added last marks the end of the list for the new program.
  std::vector<char*> argv{const_cast<char*>(QUOR_TEST_CLIENT_PATH)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made by dup2 does not inherit close-on-exec. A pipe end opened with O_CLOEXEC thus
  // reaches the client as its stdout and under no other number.
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  pid_t pid = -1;
  // posix_spawn returns its error instead of setting errno, and after a failure the content of
  // `pid` is unspecified. Putting back -1 lets callers test for failure with `pid > 0`.
  if (posix_spawn(&pid, QUOR_TEST_CLIENT_PATH, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Listing /proc/self/fd needs a descriptor of its own, which is counted as well. It is there in
// each count alike, so compare two results with each other rather than with an absolute number.
std::size_t entriesOf(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Folds both ways to end into one number, as shells do: exit code 2 gives 2, death by SIGKILL (9)
// gives 137. It returns -1 when there is no such child to wait for, and it blocks without a time
// limit.
int waitChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Members are destroyed in reverse order, so `server`, declared last, goes before the `kernel` it
// was built on. Keep that order when adding members. `driver` and `device` are plain pointers to
// objects obtained through the kernel and are not deleted here.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal. The folder starts with mode 0700, which is why its mode is widened
    // below.
    char pattern[] = "/tmp/quor-host-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    chmod(pattern, 0755);  // clients of other users must reach the socket, as in the runtime directory
    // The driver is loaded before its device is looked up, and both are there before the server
    // starts to accept clients.
    ASSERT_EQ(kernel.loadDriver("test", host::test::driverEntry, &driver), STATUS_SUCCESS);
    device = host::test::testDevice(kernel);
    server = std::make_unique<host::Server>(kernel, (dir / "quorvane.sock").string());
    std::string error;
    ASSERT_TRUE(server->start(&error)) << error;
  }
  void TearDown() override {
    // This also runs after a SetUp that failed, when there may be no server yet. Stopping comes
    // before the folder with the socket file is removed.
    if (server) server->stop();
    fs::remove_all(dir);
  }
  std::string socketPath() const { return (dir / "quorvane.sock").string(); }
  void restartWith(const host::HostLimits& limits) {
    // The old server has to give up the name first, since a start on a name that is being served
    // is refused. Kernel and device stay, so the device's counters carry on across the restart.
    server->stop();
    server = std::make_unique<host::Server>(kernel, socketPath(), limits);
    std::string error;
    ASSERT_TRUE(server->start(&error)) << error;
  }

  fs::path dir;
  Kernel kernel;
  DriverObject* driver = nullptr;
  TestDevice* device = nullptr;
  std::unique_ptr<host::Server> server;
};

TEST_F(HostTest, DeviceControlStatusesAndDataTravelAsTheKernelGivesThem) {
  RawClient c(socketPath());
  ASSERT_TRUE(c.connected());
  auto opened = c.open("\\\\.\\TestCtl");
  EXPECT_EQ(opened.status, STATUS_SUCCESS);
  EXPECT_EQ(opened.information, FILE_OPENED);
  EXPECT_EQ(device->creates.load(), 1);

  // Five bytes go in with room for three in the output: the answer is cut to 1, 2, 3 and the
  // status is still success.
  auto echo = c.call(wire::Type::DeviceControl, 2, RawClient::ioctl(host::test::IOCTL_TEST_ECHO, 3, {1, 2, 3, 4, 5}));
  EXPECT_EQ(echo.id, 2u);
  EXPECT_EQ(echo.status, STATUS_SUCCESS);
  EXPECT_EQ(echo.data, (std::vector<std::uint8_t>{1, 2, 3}));

  auto overflow = c.call(wire::Type::DeviceControl, 3, RawClient::ioctl(host::test::IOCTL_TEST_OVERFLOW, 2));
  EXPECT_EQ(overflow.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(overflow.data, (std::vector<std::uint8_t>{0xA0, 0xA1}));  // a warning still returns data

  auto fail = c.call(wire::Type::DeviceControl, 4, RawClient::ioctl(host::test::IOCTL_TEST_FAIL, 8));
  EXPECT_EQ(fail.status, STATUS_WRONG_PASSWORD);
  EXPECT_TRUE(fail.data.empty());

  EXPECT_EQ(c.call(wire::Type::DeviceControl, 5, RawClient::ioctl(0x12345678, 0)).status,
            STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(c.call(wire::Type::Flush, 6).status, STATUS_SUCCESS);
  // Over the transfer limit: refused, the connection stays.
  EXPECT_EQ(c.call(wire::Type::Read, 7, RawClient::transfer(0, 0x7FFFFFFF)).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(c.call(wire::Type::Read, 8, RawClient::transfer(0, 4)).status, STATUS_SUCCESS);
}

TEST_F(HostTest, OpenRefusalsKeepTheConnectionUsable) {
  RawClient c(socketPath());
  struct Case {
    const char* name;
    NtStatus status;
  };
  for (const Case& k :
       {Case{"\\\\.\\Nothing", STATUS_OBJECT_NAME_NOT_FOUND}, Case{"TestCtl", STATUS_OBJECT_NAME_INVALID},
        Case{"\\Device\\TestCtl", STATUS_OBJECT_NAME_INVALID}, Case{"", STATUS_OBJECT_NAME_INVALID}}) {
    EXPECT_EQ(c.open(k.name).status, k.status) << k.name;
  }
  // A refused Open does not use up the connection's one handle, so this fifth try on the same
  // socket succeeds. It also shows that case is ignored in device names. After a successful Open a
  // further one would end the connection.
  EXPECT_EQ(c.open("\\\\.\\testctl").status, STATUS_SUCCESS);
}

TEST_F(HostTest, RequestorComesFromPeerCredentials) {
  // Only root can start the helper as another user. Without root the helper runs as the current
  // user, and the check that root may open the private device is left out.
  bool root = geteuid() == 0;
  std::vector<std::string> args{socketPath(), "whoami"};
  if (root) args.push_back("--as-nobody");
  pid_t child = spawnClient(args);
  ASSERT_GT(child, 0);
  EXPECT_EQ(waitChild(child), 0);
  if (root) {
    RawClient c(socketPath());
    EXPECT_EQ(c.open("\\\\.\\TestPrivate").status, STATUS_SUCCESS);  // root may open any device
  }
}

TEST_F(HostTest, HandleCarriesSeveralOutstandingRequestsAndCancels) {
  RawClient c(socketPath());
  ASSERT_EQ(c.open("\\\\.\\TestCtl").status, STATUS_SUCCESS);
  ASSERT_TRUE(c.send(wire::Type::DeviceControl, 10, RawClient::ioctl(host::test::IOCTL_TEST_PEND, 0)));
  ASSERT_TRUE(c.send(wire::Type::DeviceControl, 11, RawClient::ioctl(host::test::IOCTL_TEST_PEND, 0)));
  // A send returns before the driver has seen the request. Waiting for both to be parked makes
  // sure that the echo below really runs beside two pending requests.
  ASSERT_TRUE(eventually([&] { return device->parkedNow == 2; }));
  // A synchronous call beside the pending ones is answered at once.
  auto echo = c.call(wire::Type::DeviceControl, 12, RawClient::ioctl(host::test::IOCTL_TEST_ECHO, 1, {7}));
  EXPECT_EQ(echo.id, 12u);
  EXPECT_EQ(echo.data, std::vector<std::uint8_t>{7});

  // A Cancel gets no answer under its own id. The next message to arrive is the cancelled
  // request's, so the test expects id 10 here and not 13, and likewise 11 and not 14 below.
  ASSERT_TRUE(c.send(wire::Type::Cancel, 13, RawClient::u64(10)));
  auto first = c.answer();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, 10u);
  EXPECT_EQ(first->status, STATUS_CANCELLED);
  EXPECT_EQ(device->parkedNow.load(), 1);

  // Instead of one id this names whatever is outstanding on the connection. Request 10 is already
  // answered, so just 11 is left and the total of cancelled requests becomes 2.
  ASSERT_TRUE(c.send(wire::Type::Cancel, 14, RawClient::u64(wire::kAllRequests)));
  auto second = c.answer();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, 11u);
  EXPECT_EQ(second->status, STATUS_CANCELLED);
  EXPECT_EQ(device->cancelled.load(), 2);
  // The id is free again once answered.
  EXPECT_EQ(c.call(wire::Type::DeviceControl, 10, RawClient::ioctl(host::test::IOCTL_TEST_ECHO, 0)).status,
            STATUS_SUCCESS);
}

TEST_F(HostTest, KilledClientsHandleIsClosedAfterItsRequestsAreCancelledAndOthersGoOn) {
  int ready[2];
  // The helper reports over this pipe that it has got going. The parent closes its own write end
  // after the spawn, so if the helper dies early the read returns 0 and the test fails instead of
  // hanging.
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  RawClient survivor(socketPath());
  ASSERT_EQ(survivor.open("\\\\.\\TestCtl").status, STATUS_SUCCESS);
  pid_t child = spawnClient({socketPath(), "pend"}, ready[1]);
  ::close(ready[1]);
  ASSERT_GT(child, 0);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_TRUE(eventually([&] { return device->parkedNow == 1; }));
  // SIGKILL leaves the client no chance to send a Close, so the host has to learn of its end from
  // the socket alone.
  kill(child, SIGKILL);
  EXPECT_EQ(waitChild(child), 128 + SIGKILL);
  // The close is the last step of the cleanup, so once it is counted the cancel count and
  // `closeSawOutstanding` can be read without further waiting. The survivor's handle is still
  // open, so the count has to be exactly 1.
  EXPECT_TRUE(eventually([&] { return device->closes == 1; }));
  EXPECT_EQ(device->cancelled.load(), 1);
  EXPECT_FALSE(device->closeSawOutstanding.load());
  EXPECT_EQ(survivor.call(wire::Type::DeviceControl, 2, RawClient::ioctl(host::test::IOCTL_TEST_ECHO, 1, {9})).data,
            std::vector<std::uint8_t>{9});
}

TEST_F(HostTest, TwoProcessesAreServedAtTheSameTime) {
  // Both helpers are started before either is waited for, so that they can overlap. The number of
  // closes is polled because the host may notice a connection's end only after the process has
  // been reaped.
  pid_t a = spawnClient({socketPath(), "echo", "0xAA", "500"});
  pid_t b = spawnClient({socketPath(), "echo", "0xBB", "500"});
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(waitChild(a), 0);
  EXPECT_EQ(waitChild(b), 0);
  EXPECT_TRUE(eventually([&] { return device->closes == 2; }));
}

TEST_F(HostTest, OneMebibyteWritesAndReadsAreChunkedBothWays) {
  RawClient c(socketPath());
  ASSERT_EQ(c.open("\\\\.\\TestCtl").status, STATUS_SUCCESS);
  constexpr std::uint32_t kSize = 1u << 20;
  std::vector<std::uint8_t> data(kSize);
  // Without the second term the bytes would repeat every 256, and 4096-byte blocks that changed
  // places would go unnoticed. With it, byte 0 is 0 while byte 4096 is 1 (28672 + 1, cut to 8
  // bits).
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
  // A write's payload is the 8-byte offset followed by the data. `information` counts the data
  // alone: 1048576, not 1048584.
  std::vector<std::uint8_t> payload = RawClient::u64(12345);
  payload.insert(payload.end(), data.begin(), data.end());
  auto written = c.call(wire::Type::Write, 2, payload);
  EXPECT_EQ(written.status, STATUS_SUCCESS);
  EXPECT_EQ(written.information, kSize);
  EXPECT_TRUE(written.data.empty());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), device->store.begin() + 12345));

  auto readBack = c.call(wire::Type::Read, 3, RawClient::transfer(12345, kSize));
  EXPECT_EQ(readBack.status, STATUS_SUCCESS);
  EXPECT_EQ(readBack.information, kSize);
  EXPECT_TRUE(readBack.data == data);

  auto big = c.call(wire::Type::DeviceControl, 4, RawClient::ioctl(host::test::IOCTL_TEST_ECHO, kSize, data));
  EXPECT_EQ(big.status, STATUS_SUCCESS);
  EXPECT_TRUE(big.data == data);
}

// One user's connections beyond the cap are refused with their own status while other users are
// served; a connection that ends gives back its place, thread and descriptor at once.
TEST_F(HostTest, OneUsersConnectionsAreCappedAndFinishedOnesAreReleasedAtOnce) {
  host::HostLimits limits;
  limits.connectionsPerUser = 4;
  restartWith(limits);
  // Taken after the restart, so the new server's own threads and descriptors are part of the
  // baseline. Only what the connections add must be gone at the end.
  const std::size_t threadsBefore = entriesOf("/proc/self/task"), descriptorsBefore = entriesOf("/proc/self/fd");
  {
    // The clients live in this process too, so their descriptors are in the same counts as the
    // host's. The enclosing block closes them all before the final comparison.
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < 4; ++i) {
      flood.push_back(std::make_unique<RawClient>(socketPath()));
      ASSERT_EQ(flood.back()->open("\\\\.\\TestCtl").status, STATUS_SUCCESS) << i;
    }
    // The fifth connection while four are held. It is accepted at socket level and then gets a
    // Refused message with a 4-byte status, which tells a full host apart from a broken
    // connection.
    RawClient over(socketPath());
    // Refused at once, perhaps before the Open arrives; the refusal waits on the socket all the same.
    (void)over.send(wire::Type::Open, 1, RawClient::bytes("\\\\.\\TestCtl"));
    const auto refusal = over.receive();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->type, wire::Type::Refused);
    ASSERT_EQ(refusal->payload.size(), 4u);
    EXPECT_EQ(base::loadLe<std::uint32_t>(refusal->payload.data()), STATUS_QUOTA_EXCEEDED);
    EXPECT_TRUE(over.closedByHost());
    if (geteuid() == 0) {
      pid_t other = spawnClient({socketPath(), "whoami", "--as-nobody"});
      ASSERT_GT(other, 0);
      EXPECT_EQ(waitChild(other), 0) << "another user was not served";
    }
    // One place becomes free, but the host learns of it a little later. Each try uses a new
    // connection, because a refused one is closed by the host.
    flood.pop_back();
    EXPECT_TRUE(eventually([&] {
      RawClient again(socketPath());
      return again.open("\\\\.\\TestCtl").status == STATUS_SUCCESS;
    }));
  }
  EXPECT_TRUE(eventually([&] {
    return entriesOf("/proc/self/task") == threadsBefore && entriesOf("/proc/self/fd") == descriptorsBefore;
  })) << entriesOf("/proc/self/task")
      << " threads (" << threadsBefore << " before), " << entriesOf("/proc/self/fd") << " descriptors ("
      << descriptorsBefore << " before)";
  EXPECT_EQ(server->connectionCount(), 0u);
}

// Bytes of messages that arrived only in part are held within one user's budget and a budget of
// every user together; a message that stops arriving is dropped with its connection after the
// stall timeout, while one that arrives slowly but steadily, and idle connections, are served.
TEST_F(HostTest, HalfSentMessagesAreHeldWithinBudgetsAndDroppedWhenTheyStall) {
  const auto datagramsOf = [](std::size_t count) {
    return wire::fragment(
        wire::Type::DeviceControl, 2,
        RawClient::ioctl(host::test::IOCTL_TEST_ECHO, 1, quor::host::test::echoInputOfDatagrams(count)));
  };
  const std::size_t fragment = wire::kMaxFragmentPayload;
  host::HostLimits limits;
  // With F for a full fragment: the holder's three fit in 3F + 1000, and a fourth from the same
  // user makes 4F and does not. For the host, 3F plus one fragment of another user is 4F and fits
  // in 5F - 1000, while two make 5F and do not.
  limits.pendingBytesPerUser = 3 * fragment + 1000;
  limits.pendingBytes = 5 * fragment - 1000;
  // Long enough that the half-sent message is not dropped as stalled while the budgets are being
  // tested.
  limits.stallTimeout = std::chrono::minutes(5);
  restartWith(limits);

  // This user holds three fragments of a four-datagram message, all its budget allows.
  RawClient holder(socketPath());
  ASSERT_EQ(holder.open("\\\\.\\TestCtl").status, STATUS_SUCCESS);
  const auto held = datagramsOf(4);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(holder.sendRaw(held[i]));
  // The host has to have taken all three fragments before the next connection sends. Otherwise the
  // greedy fragment could be counted first and the wrong connection would be dropped.
  ASSERT_TRUE(eventually([&] { return holder.allTaken(); }));
  // One fragment more of the same user, on another connection, is over its budget.
  RawClient greedy(socketPath());
  ASSERT_EQ(greedy.open("\\\\.\\TestCtl").status, STATUS_SUCCESS);
  const auto more = datagramsOf(2);
  ASSERT_TRUE(greedy.sendRaw(more[0]));
  EXPECT_TRUE(greedy.closedByHost()) << "one user held more than its budget";
  if (geteuid() == 0) {
    // Another user gets the room that is left of the host's budget, and not more.
    pid_t fits = spawnClient({socketPath(), "long", "2", "--as-nobody"});
    ASSERT_GT(fits, 0);
    EXPECT_EQ(waitChild(fits), 0);
    // Three datagrams leave two fragments held before the message is complete, which is one more
    // than the room left. The helper then has to end with 2 instead of 0.
    pid_t overflows = spawnClient({socketPath(), "long", "3", "--as-nobody"});
    ASSERT_GT(overflows, 0);
    EXPECT_EQ(waitChild(overflows), 2) << "the users together held more than the host's budget";
  }
  // The last datagram completes the message even though the budget is nearly used up. It also
  // proves that the refusals of the others did not cost the holder its connection.
  ASSERT_TRUE(holder.sendRaw(held[3]));
  const auto answer = holder.answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, STATUS_SUCCESS);

  limits = host::HostLimits{};
  limits.stallTimeout = std::chrono::milliseconds(1000);
  restartWith(limits);
  // Three behaviours under a timeout of 1000 ms. `stalled` sends one of two datagrams and then
  // nothing, `steady` pauses only 200 ms between datagrams, and `idle` has no message begun, so
  // nothing of it can stall.
  RawClient idle(socketPath()), stalled(socketPath()), steady(socketPath());
  for (RawClient* c : {&idle, &stalled, &steady}) ASSERT_EQ(c->open("\\\\.\\TestCtl").status, STATUS_SUCCESS);
  ASSERT_TRUE(stalled.sendRaw(datagramsOf(2)[0]));
  for (const auto& datagram : datagramsOf(4)) {
    ASSERT_TRUE(steady.sendRaw(datagram));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const auto steadyAnswer = steady.answer();
  ASSERT_TRUE(steadyAnswer);
  EXPECT_EQ(steadyAnswer->status, STATUS_SUCCESS);
  EXPECT_TRUE(stalled.closedByHost());
  EXPECT_EQ(idle.call(wire::Type::DeviceControl, 2, RawClient::ioctl(host::test::IOCTL_TEST_ECHO, 1, {4})).data,
            std::vector<std::uint8_t>{4});
}

// Replies that the socket cannot take wait for the client; meanwhile the host keeps serving the
// others, and nothing is lost once the client reads again.
TEST_F(HostTest, RepliesToASlowReaderWaitWithoutHoldingUpOthers) {
  RawClient slow(socketPath());
  ASSERT_EQ(slow.open("\\\\.\\TestCtl").status, STATUS_SUCCESS);
  // 251 does not divide 1 MiB, so the four blocks read below start with different values: 0, 149,
  // 47 and 196. An answer with the wrong block would not match. The store is written directly,
  // which is fine as no request is running yet.
  for (std::size_t i = 0; i < host::test::kStoreSize; ++i) device->store[i] = static_cast<std::uint8_t>(i % 251);
  constexpr int kReads = 12;  // 12 MiB of answers, far more than a socket buffers
  // None of the answers is read until the loop further down. The offsets go round the first four
  // MiB of the store, so request 5 reads from 1 MiB again, as request 1 did.
  for (int i = 0; i < kReads; ++i) {
    ASSERT_TRUE(slow.send(wire::Type::Read, 100 + i, RawClient::transfer((i % 4) * (1 << 20), 1 << 20)));
  }
  RawClient other(socketPath());
  ASSERT_EQ(other.open("\\\\.\\TestCtl").status, STATUS_SUCCESS);
  // A host that blocked while writing to the slow client could not answer this call.
  EXPECT_EQ(other.call(wire::Type::DeviceControl, 2, RawClient::ioctl(host::test::IOCTL_TEST_ECHO, 1, {3})).data,
            std::vector<std::uint8_t>{3});
  for (int i = 0; i < kReads; ++i) {
    auto a = slow.answer();
    ASSERT_TRUE(a) << i;
    // The answers have to come in the order of the requests, 100 to 111, however long they waited.
    EXPECT_EQ(a->id, 100u + i);
    ASSERT_EQ(a->data.size(), 1u << 20);
    std::size_t base = (i % 4) * (1 << 20);
    EXPECT_TRUE(std::equal(a->data.begin(), a->data.end(), device->store.begin() + base)) << i;
  }
}

TEST_F(HostTest, MalformedMessagesDropOnlyThatConnection) {
  // Builds a datagram by hand so that the header can contradict the body, such as three bytes
  // under an announced total of two. `wire::fragment` is used where the message itself is to be
  // well formed.
  auto datagram = [](std::uint8_t type, std::uint64_t id, std::vector<std::uint8_t> body, std::uint32_t total) {
    std::vector<std::uint8_t> d(wire::kHeaderSize);
    wire::encodeHeader(d.data(), wire::Header{type, 0, id, total});
    d.insert(d.end(), body.begin(), body.end());
    return d;
  };
  auto withByte = [](std::vector<std::uint8_t> d, std::size_t at, std::uint8_t value) {
    d[at] = value;
    return d;
  };
  auto open = [&] { return wire::fragment(wire::Type::Open, 1, RawClient::bytes("\\\\.\\TestCtl"))[0]; };
  auto pend = [&](std::uint64_t id) {
    return wire::fragment(wire::Type::DeviceControl, id, RawClient::ioctl(host::test::IOCTL_TEST_PEND, 0))[0];
  };
  struct Case {
    const char* what;
    std::vector<std::vector<std::uint8_t>> datagrams;
  };
  // Each case is sent on a connection of its own, and its last datagram is the one that breaks a
  // rule. Those before it are valid and bring the connection into the state where the rule
  // applies.
  const std::vector<Case> cases = {
      {"bad magic", {withByte(open(), 0, 'X')}},
      {"other version", {withByte(open(), 4, 9)}},
      {"short header", {std::vector<std::uint8_t>(10, 0)}},
      {"continuation first", {datagram(0x7F, 1, {1}, 1)}},
      {"unknown type", {datagram(0x33, 1, {}, 0)}},
      {"request before open", {pend(5)}},
      {"read with a short payload", {open(), datagram(3, 2, {1, 2, 3, 4, 5}, 5)}},
      {"duplicate outstanding id", {open(), pend(7), pend(7)}},
      {"second open", {open(), open()}},
      {"body longer than announced", {datagram(1, 1, {1, 2, 3}, 2)}},
      {"announced size over the limit", {datagram(2, 1, {1}, wire::kMaxPayload + 1)}},
      {"other id inside a message", {datagram(4, 1, {1}, 2), datagram(0x7F, 2, {2}, 2)}},
      {"datagram over the size limit", {datagram(1, 1, std::vector<std::uint8_t>(100000), 100000)}},
  };
  for (const Case& k : cases) {
    RawClient c(socketPath());
    ASSERT_TRUE(c.connected());
    // The result is ignored because the host may hang up before the case is fully sent. What
    // counts is that the connection ends.
    for (const auto& d : k.datagrams) c.sendRaw(d);
    EXPECT_TRUE(c.closedByHost()) << k.what;
  }
  // This connection stays open to the end of the test, which is why the closes have to settle at
  // one less than the creates. Three of the cases begin with a valid Open, so that is 3 closes for
  // 4 creates.
  RawClient fine(socketPath());
  ASSERT_EQ(fine.open("\\\\.\\TestCtl").status, STATUS_SUCCESS);
  EXPECT_EQ(fine.call(wire::Type::DeviceControl, 2, RawClient::ioctl(host::test::IOCTL_TEST_ECHO, 1, {1})).status,
            STATUS_SUCCESS);
  // Every handle that got opened was closed, with its parked request cancelled first.
  EXPECT_TRUE(eventually([&] { return device->closes == device->creates - 1; }));
  EXPECT_EQ(device->parkedNow.load(), 0);
}

TEST_F(HostTest, NamespaceQueriesNeedNoOpenHandle) {
  RawClient c(socketPath());
  auto link = c.call(wire::Type::QueryLink, 1, RawClient::bytes("\\??\\testctl"));
  EXPECT_EQ(link.status, STATUS_SUCCESS);
  EXPECT_EQ(std::string(link.data.begin(), link.data.end()), "\\Device\\TestCtl");
  EXPECT_EQ(c.call(wire::Type::QueryLink, 2, RawClient::bytes("\\\\.\\TestPrivate")).data,
            RawClient::bytes("\\Device\\TestPrivate"));
  EXPECT_EQ(c.call(wire::Type::QueryLink, 3, RawClient::bytes("\\??\\Z:")).status, STATUS_OBJECT_NAME_NOT_FOUND);

  auto listing = c.call(wire::Type::ListDirectory, 4, RawClient::bytes("\\DosDevices"));
  // For a listing, `information` is the number of entries and not a size in bytes.
  EXPECT_EQ(listing.information, 2u);
  auto entries = wire::decodeDirectory(listing.data);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "\\DosDevices\\TestCtl");
  EXPECT_EQ((*entries)[0].target, "\\Device\\TestCtl");
  EXPECT_EQ((*entries)[1].name, "\\DosDevices\\TestPrivate");
}

TEST_F(HostTest, CloseMessageCancelsAnswersAndEndsTheConnection) {
  RawClient c(socketPath());
  ASSERT_EQ(c.open("\\\\.\\TestCtl").status, STATUS_SUCCESS);
  ASSERT_TRUE(c.send(wire::Type::DeviceControl, 2, RawClient::ioctl(host::test::IOCTL_TEST_PEND, 0)));
  ASSERT_TRUE(eventually([&] { return device->parkedNow == 1; }));
  ASSERT_TRUE(c.send(wire::Type::Close, 3));
  // The answers come in a fixed order: first the request that Close cancelled, then the Close
  // itself. The Close is answered after the driver has seen it, so `closes` is read below without
  // polling.
  auto cancelled = c.answer();
  auto closed = c.answer();
  ASSERT_TRUE(cancelled && closed);
  EXPECT_EQ(cancelled->id, 2u);
  EXPECT_EQ(cancelled->status, STATUS_CANCELLED);
  EXPECT_EQ(closed->id, 3u);
  EXPECT_EQ(closed->status, STATUS_SUCCESS);
  EXPECT_EQ(device->closes.load(), 1);
  EXPECT_TRUE(c.closedByHost());
}

TEST_F(HostTest, StopClosesEveryHandleAndSocketFileIsManaged) {
  struct stat st {};
  ASSERT_EQ(stat(socketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, host::servesEveryone() ? 0666u : 0600u);
  // A second server on a served name has to fail without touching the file. The two clients that
  // connect next prove that the first server still owns the name.
  host::Server second(kernel, socketPath());
  std::string error;
  EXPECT_FALSE(second.start(&error));
  EXPECT_NE(error.find("already running"), std::string::npos) << error;

  RawClient a(socketPath()), b(socketPath());
  ASSERT_EQ(a.open("\\\\.\\TestCtl").status, STATUS_SUCCESS);
  ASSERT_EQ(b.open("\\\\.\\TestCtl").status, STATUS_SUCCESS);
  ASSERT_TRUE(a.send(wire::Type::DeviceControl, 2, RawClient::ioctl(host::test::IOCTL_TEST_PEND, 0)));
  ASSERT_TRUE(eventually([&] { return device->parkedNow == 1; }));
  // `stop` returns only when the handles are closed and the parked request is cancelled, so the
  // counters are read at once. TearDown calls it again on the same server, so a repeated stop has
  // to be harmless.
  server->stop();
  EXPECT_EQ(device->closes.load(), 2);
  EXPECT_EQ(device->cancelled.load(), 1);
  EXPECT_FALSE(fs::exists(socketPath()));
  EXPECT_TRUE(a.closedByHost());

  // A socket file left behind by a host that died is replaced.
  {
    RawClient probe(socketPath());
    EXPECT_FALSE(probe.connected());
  }
  // bind creates the file and closing the socket does not remove it. That leaves what a killed
  // host leaves: a name that exists with nobody listening behind it.
  int stale = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and one byte less than its size is copied, so the path always ends in a
  // zero.
  std::strncpy(address.sun_path, socketPath().c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  host::Server third(kernel, socketPath());
  ASSERT_TRUE(third.start(&error)) << error;
  RawClient c(socketPath());
  EXPECT_EQ(c.open("\\\\.\\TestCtl").status, STATUS_SUCCESS);
}

namespace {

// A folder for socket names and a kernel with the test driver, but no server: each test starts
// its own servers on names in the folder.
class HostSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quor-hostsocket-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    ASSERT_EQ(kernel.loadDriver("test", host::test::driverEntry, &driver), STATUS_SUCCESS);
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
  Kernel kernel;
  DriverObject* driver = nullptr;
};

}  // namespace

// Programs take the socket file as "the driver is loaded" and connect as soon as it shows up, so
// the file must never name a socket that does not listen yet.
TEST_F(HostSocketTest, ClientThatSeesTheSocketFileIsNeverRefused) {
  const std::string path = (dir / "quorvane.sock").string();
  int refused = 0;
  std::string firstRefusal;
  // The gap between a name that shows up and a socket that listens would be very short, so one try
  // proves little. Each round races a connecting thread against a fresh start.
  for (int round = 0; round < 300; ++round) {
    std::atomic<bool> watching{false}, giveUp{false};
    int connectError = 0;
    std::thread client([&] {
      int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
      // The main thread starts the server only after this is set, so the client is already trying
      // when the name appears.
      watching = true;
      // Until the name exists connect() says ENOENT; the first other answer is what a program sees.
      while (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno != ENOENT) {
          connectError = errno;
          break;
        }
        // If the server fails to start, the name never appears. Without this way out the thread
        // would loop on ENOENT and the join below would hang.
        if (giveUp) break;
      }
      ::close(fd);
    });
    while (!watching) {
    }
    host::Server server(kernel, path);
    std::string error;
    const bool started = server.start(&error);
    giveUp = !started;
    client.join();
    ASSERT_TRUE(started) << error;
    // `connectError` is a plain int and may be read here because the join came first. The counter
    // goes up for each refused round, but only the first one leaves its text.
    if (connectError != 0 && refused++ == 0) {
      firstRefusal = "round " + std::to_string(round) + ": " + std::strerror(connectError);
    }
    server.stop();
    ASSERT_FALSE(fs::exists(path));
  }
  EXPECT_EQ(refused, 0) << firstRefusal;
  // No temporary name is left behind in the folder.
  EXPECT_TRUE(fs::is_empty(dir));
}

// Two hosts started at once: one gets the name, the other says so, and the name stays with the
// one that got it.
TEST_F(HostSocketTest, OfTwoHostsStartingTogetherOnlyOneServes) {
  const std::string path = (dir / "quorvane.sock").string();
  for (int round = 0; round < 50; ++round) {
    host::Server first(kernel, path), second(kernel, path);
    std::string firstError, secondError;
    // A small barrier: each thread counts itself in and spins until both are there, so the two
    // starts run as close together as possible.
    std::atomic<int> ready{0};
    bool firstStarted = false, secondStarted = false;
    auto start = [&](host::Server& server, std::string* error, bool* started) {
      ++ready;
      while (ready < 2) {
      }
      *started = server.start(error);
    };
    std::thread a(start, std::ref(first), &firstError, &firstStarted);
    std::thread b(start, std::ref(second), &secondError, &secondStarted);
    a.join();
    b.join();
    // Exactly one may have started. Two winners and two losers both fail here.
    ASSERT_NE(firstStarted, secondStarted) << "round " << round << ": " << firstError << " / " << secondError;
    const std::string& error = firstStarted ? secondError : firstError;
    EXPECT_NE(error.find("already running"), std::string::npos) << error;
    (firstStarted ? second : first).stop();  // the one refused must not take the name with it
    {
      RawClient c(path);
      ASSERT_EQ(c.open("\\\\.\\TestCtl").status, STATUS_SUCCESS) << "round " << round;
    }
    (firstStarted ? first : second).stop();
    ASSERT_FALSE(fs::exists(path));
  }
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(HostSocketTest, RefusesANameThatIsNotASocketAndLeavesItAlone) {
  std::ofstream(dir / "file.sock") << "keep";
  fs::create_directory(dir / "dir.sock");
  for (const char* name : {"file.sock", "dir.sock"}) {
    host::Server server(kernel, (dir / name).string());
    std::string error;
    EXPECT_FALSE(server.start(&error)) << name;
    EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
  }
  std::ifstream kept(dir / "file.sock");
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "keep");
  EXPECT_TRUE(fs::is_directory(dir / "dir.sock"));
  // Only the two entries made above remain, so the refused starts left no temporary names either.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST(HostProgramTest, StopsOnSigtermAfterClosingHandlesAndUnloading) {
  char pattern[] = "/tmp/quor-hostprog-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  fs::path root = pattern;
  std::string rootArg = root.string();
  const char* argv[] = {QUOR_TEST_HOST_PATH, "--root", rootArg.c_str(), nullptr};
  pid_t host = 0;
  ASSERT_EQ(posix_spawn(&host, QUOR_TEST_HOST_PATH, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  std::string socket = (root / "run" / "quorvane.sock").string();
  // The file alone is the sign that the host is ready. Connecting right after it relies on the
  // name never appearing before the socket listens.
  ASSERT_TRUE(eventually([&] { return fs::exists(socket); }, 10000));
  {
    RawClient c(socket);
    ASSERT_EQ(c.open("\\\\.\\TestCtl").status, STATUS_SUCCESS);
    ASSERT_TRUE(c.send(wire::Type::DeviceControl, 2, RawClient::ioctl(host::test::IOCTL_TEST_PEND, 0)));
    // Messages of a connection are handled in order: once this is answered, the driver holds
    // the pending request.
    ASSERT_EQ(c.call(wire::Type::DeviceControl, 3, RawClient::ioctl(host::test::IOCTL_TEST_ECHO, 0)).status,
              STATUS_SUCCESS);
    kill(host, SIGTERM);
    auto cancelled = c.answer();
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, STATUS_CANCELLED);
    EXPECT_TRUE(c.closedByHost());
  }
  // The marker is read only after the host has exited, when it is complete. Exit code 0 means the
  // signal was handled; a host killed by SIGTERM would give 143.
  EXPECT_EQ(waitChild(host), 0);
  std::ifstream marker(root / "unloaded");
  std::stringstream text;
  text << marker.rdbuf();
  EXPECT_EQ(text.str(), "closes=1\n");
  EXPECT_FALSE(fs::exists(socket));
  fs::remove_all(root);
}

// A host out of descriptors refuses each new connection with a status instead of leaving it
// unanswered, says so once in its log, and serves again once connections close.
TEST(HostProgramTest, OutOfDescriptorsNewConnectionsAreRefusedUntilSomeClose) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own (its memory checks open a pipe), so a "
                  "sanitizer host without any reports errors of the runtime's own";
#endif
  char pattern[] = "/tmp/quor-hostprog-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  const std::string rootArg = root.string(), logPath = (root / "host.log").string();
  // prlimit sets the soft and the hard limit to 40 and then becomes the host, so the spawned pid
  // is the host's own and SIGTERM reaches it.
  const char* argv[] = {"/usr/bin/prlimit", "--nofile=40:40", QUOR_TEST_HOST_PATH, "--root", rootArg.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t host = 0;
  ASSERT_EQ(posix_spawn(&host, argv[0], &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  const std::string socket = (root / "run" / "quorvane.sock").string();
  ASSERT_TRUE(eventually([&] { return fs::exists(socket); }, 10000));

  // The host may refuse before the Open arrives; the refusal waits on the socket all the same.
  const auto refusalOf = [&](RawClient& c) -> std::optional<std::uint32_t> {
    (void)c.send(wire::Type::Open, 1, RawClient::bytes("\\\\.\\TestCtl"));
    // Three results are kept apart: no value when nothing arrived, 0 when something other than a
    // proper refusal arrived, and otherwise the status. A 0 counts as a value, so it ends the
    // search loop and then fails the comparison with the expected status.
    const auto message = c.receive(5000);
    if (!message) return std::nullopt;
    if (message->type != wire::Type::Refused || message->payload.size() != 4) return 0;
    return base::loadLe<std::uint32_t>(message->payload.data());
  };
  std::vector<std::unique_ptr<RawClient>> held;
  std::optional<std::uint32_t> refusal;
  // Sixty tries against a limit of 40 descriptors, so the host has to run out before the loop
  // does. The opened clients are kept in `held`, since letting them go would free the descriptors
  // again.
  for (int i = 0; i < 60 && !refusal; ++i) {
    auto c = std::make_unique<RawClient>(socket);
    ASSERT_TRUE(c->connected());
    if (c->open("\\\\.\\TestCtl").status == STATUS_SUCCESS) {
      held.push_back(std::move(c));
      continue;
    }
    // The failed open has already used up its connection's answer, so the status is read from a
    // fresh connection.
    RawClient again(socket);
    refusal = refusalOf(again);
    ASSERT_TRUE(refusal) << "connection " << i << " was left unanswered";
  }
  ASSERT_TRUE(refusal) << "the descriptors never ran out";
  EXPECT_EQ(*refusal, STATUS_INSUFFICIENT_RESOURCES);
  for (int i = 0; i < 3; ++i) {
    RawClient more(socket);
    EXPECT_EQ(refusalOf(more), std::optional<std::uint32_t>(STATUS_INSUFFICIENT_RESOURCES)) << i;
  }
  held.clear();
  EXPECT_TRUE(eventually([&] {
    RawClient c(socket);
    return c.open("\\\\.\\TestCtl").status == STATUS_SUCCESS;
  }));
  kill(host, SIGTERM);
  // The log is read after the host has exited, when no more lines can be added.
  EXPECT_EQ(waitChild(host), 0);
  std::ifstream logFile(logPath);
  std::stringstream log;
  log << logFile.rdbuf();
  std::size_t lines = 0;
  // Each search starts one character after the last hit. At least four connections were refused,
  // yet the text may appear only once.
  for (std::size_t at = log.str().find("out of file descriptors"); at != std::string::npos;
       at = log.str().find("out of file descriptors", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << log.str();
  fs::remove_all(root);
}

TEST(HostProgramTest, RefusesUnknownOptions) {
  const char* argv[] = {QUOR_TEST_HOST_PATH, "--daemonize", nullptr};
  pid_t host = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The host's complaint about the option goes to /dev/null to keep it out of the test's output.
  // The verdict is the exit code 2.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ASSERT_EQ(posix_spawn(&host, QUOR_TEST_HOST_PATH, &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(waitChild(host), 2);
}

}  // namespace
