/*
 * Drives device handles against a host server running in the same process, with a test driver
 * loaded into its kernel. A request travels from the handle over a socket to the server and on to
 * the driver, and its NT status comes back as a Windows error number. The fixture loads the driver
 * before it starts the server, and the tests watch the driver's side through counters on the
 * shared test device. The status translation is also tested on its own, without a server.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "host/server.h"
#include "quor/platform/device_handle.h"
#include "quor/platform/nt_status_error.h"
#include "quor/platform/win_error.h"
#include "host_test_driver.h"

using namespace quor;
using namespace quor::kernel;
using quor::platform::DeviceHandle;
using quor::platform::IoResult;
namespace fs = std::filesystem;

namespace {

TEST(NtStatusErrorTest, TranslatesAsTheSystemDoes) {
  struct Case {
    NtStatus status;
    std::int32_t error;
  };
  // The mapping is not one to one: two statuses give 2 and two give 21, so a status cannot be
  // recovered from its error. For 0xC0070005 the low 16 bits are the error, here 5. A code with
  // the customer bit set passes through whole and is negative as a signed number.
  for (const Case& c : {Case{STATUS_SUCCESS, 0},
                        Case{STATUS_WRONG_PASSWORD, 86},
                        Case{STATUS_NO_SUCH_DEVICE, 2},
                        Case{STATUS_BUFFER_TOO_SMALL, 122},
                        Case{STATUS_BUFFER_OVERFLOW, 234},
                        Case{STATUS_INVALID_PARAMETER, 87},
                        Case{STATUS_NO_MEDIA_IN_DEVICE, 21},
                        Case{STATUS_UNSUCCESSFUL, 31},
                        Case{STATUS_MEDIA_WRITE_PROTECTED, 19},
                        Case{STATUS_CANCELLED, 995},
                        Case{STATUS_INVALID_DEVICE_REQUEST, 1},
                        Case{STATUS_NOT_SUPPORTED, 50},
                        Case{STATUS_INSUFFICIENT_RESOURCES, 1450},
                        Case{STATUS_OBJECT_NAME_COLLISION, 183},
                        Case{STATUS_OBJECT_NAME_NOT_FOUND, 2},
                        Case{STATUS_OBJECT_PATH_NOT_FOUND, 3},
                        Case{STATUS_ACCESS_DENIED, 5},
                        Case{STATUS_SHARING_VIOLATION, 32},
                        Case{STATUS_DISK_FULL, 112},
                        Case{STATUS_VOLUME_DISMOUNTED, 21},
                        Case{STATUS_DRIVER_INTERNAL_ERROR, 1117},
                        Case{STATUS_INVALID_HANDLE, 6},
                        Case{STATUS_PENDING, 997},
                        Case{0xC0070005, 5},                                      // a wrapped Windows error code
                        Case{0xE0001234, static_cast<std::int32_t>(0xE0001234)},  // customer code
                        Case{0xC0DEDEAD, 317}}) {                                 // unknown to the system
    EXPECT_EQ(platform::windowsErrorFromNtStatus(c.status), c.error) << std::hex << c.status;
  }
}

// Gives each test a kernel, a driver and a server of its own. The server uses the kernel, so it is
// declared after it and destroyed before it.
class DeviceHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a string literal. A folder
    // for each test keeps their sockets apart.
    char pattern[] = "/tmp/quor-handle-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    ASSERT_EQ(kernel.loadDriver("test", host::test::driverEntry), STATUS_SUCCESS);
    device = host::test::testDevice(kernel);
    server = std::make_unique<host::Server>(kernel, socket());
    std::string error;
    ASSERT_TRUE(server->start(&error)) << error;
  }
  void TearDown() override {
    // Stops the server before its socket's folder is deleted. One test has stopped it already by
    // then, so a second stop has to be harmless.
    server->stop();
    fs::remove_all(dir);
  }
  std::string socket() const { return (dir / "quorvane.sock").string(); }
  // A failed open is recorded here but does not end the test, so callers check the pointer before
  // they use it.
  std::unique_ptr<DeviceHandle> openCtl() {
    std::unique_ptr<DeviceHandle> h;
    EXPECT_EQ(DeviceHandle::open("\\\\.\\TestCtl", socket(), &h), 0);
    return h;
  }

  fs::path dir;
  Kernel kernel;
  host::test::TestDevice* device = nullptr;
  std::unique_ptr<host::Server> server;
};

TEST_F(DeviceHandleTest, OpenFailuresAreWindowsErrors) {
  std::unique_ptr<DeviceHandle> h;
  // No host at the socket and no such device look the same to the caller. A name without the
  // device prefix is refused as malformed instead.
  EXPECT_EQ(DeviceHandle::open("\\\\.\\TestCtl", (dir / "no-host.sock").string(), &h), platform::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DeviceHandle::open("\\\\.\\Missing", socket(), &h), platform::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DeviceHandle::open("QuorvaneCtl", socket(), &h), platform::ERROR_INVALID_NAME);
  EXPECT_EQ(h, nullptr);
}

TEST_F(DeviceHandleTest, SynchronousRequestsKeepWarningDataAndDropErrorData) {
  auto h = openCtl();
  ASSERT_TRUE(h);
  // The output is longer than the three bytes echoed, and the 0xEE after them shows that nothing
  // more was written.
  std::vector<std::uint8_t> in{1, 2, 3}, out(8, 0xEE);
  IoResult echo = h->deviceIoControl(host::test::IOCTL_TEST_ECHO, in, out);
  EXPECT_TRUE(echo.succeeded());
  EXPECT_EQ(echo.bytesReturned, 3u);
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 4), (std::vector<std::uint8_t>{1, 2, 3, 0xEE}));

  std::vector<std::uint8_t> small(2);
  // An overflow is a warning: the call reports an error, yet the two bytes that fit are delivered.
  IoResult overflow = h->deviceIoControl(host::test::IOCTL_TEST_OVERFLOW, {}, small);
  EXPECT_EQ(overflow.error, platform::ERROR_MORE_DATA);
  EXPECT_EQ(overflow.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(small, (std::vector<std::uint8_t>{0xA0, 0xA1}));

  std::vector<std::uint8_t> untouched(4, 0x11);
  // With an error status the caller's buffer must stay exactly as it was.
  IoResult fail = h->deviceIoControl(host::test::IOCTL_TEST_FAIL, {}, untouched);
  EXPECT_EQ(fail.error, platform::ERROR_INVALID_PASSWORD);
  EXPECT_EQ(untouched, std::vector<std::uint8_t>(4, 0x11));

  std::vector<std::uint8_t> data(1 << 20);
  // The low byte of the index repeats every 256 bytes. Mixing in the higher bits makes
  // neighbouring blocks differ, so a misplaced piece of the transfer is noticed.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i ^ (i >> 9));
  EXPECT_EQ(h->write(4096, data).bytesReturned, data.size());
  std::vector<std::uint8_t> back(data.size());
  IoResult readBack = h->read(4096, back);
  EXPECT_TRUE(readBack.succeeded());
  EXPECT_TRUE(back == data);
  EXPECT_EQ(h->read(1 << 30, back).error, platform::ERROR_HANDLE_EOF);
  EXPECT_TRUE(h->flush().succeeded());
}

TEST_F(DeviceHandleTest, OverlappedRequestsCompleteByCallbackOrWaitAndCancel) {
  auto h = openCtl();
  ASSERT_TRUE(h);
  // Atomic, because the callback may run on another thread than the test's. It refers to these
  // locals, so its request is waited for before the test ends.
  std::atomic<int> calls{0};
  std::atomic<std::int32_t> seen{-1};
  auto withCallback = h->deviceIoControlAsync(host::test::IOCTL_TEST_PEND, {}, 16,
                                              [&](const IoResult& r, std::span<const std::uint8_t>) {
                                                seen = r.error;
                                                ++calls;
                                              });
  auto waited = h->deviceIoControlAsync(host::test::IOCTL_TEST_PEND, {}, 16);
  auto other = h->deviceIoControlAsync(host::test::IOCTL_TEST_PEND, {}, 16);
  // A wait that times out only returns false. It does not cancel the request, as the three still
  // parked below show.
  EXPECT_FALSE(waited->wait(std::chrono::milliseconds(50)));
  // Synchronous calls on the same handle go on meanwhile, from another thread too.
  std::thread sideline([&] {
    std::vector<std::uint8_t> out(1);
    EXPECT_TRUE(h->deviceIoControl(host::test::IOCTL_TEST_ECHO, std::vector<std::uint8_t>{5}, out).succeeded());
    EXPECT_EQ(out[0], 5);
  });
  sideline.join();
  EXPECT_EQ(device->parkedNow.load(), 3);

  waited->cancel();
  // Cancelling only asks; the request has ended once the wait returns. The one with the callback
  // must not be touched by it.
  ASSERT_TRUE(waited->wait(std::chrono::seconds(10)));
  EXPECT_EQ(waited->result().error, platform::ERROR_OPERATION_ABORTED);
  EXPECT_FALSE(withCallback->done());

  // Cancels what is still open on the handle, here the other two requests.
  h->cancelIo();
  ASSERT_TRUE(withCallback->wait(std::chrono::seconds(10)));
  ASSERT_TRUE(other->wait(std::chrono::seconds(10)));
  // The callback has to run before wait returns, or this could still read 0, and it must run only
  // once.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(seen.load(), platform::ERROR_OPERATION_ABORTED);
  EXPECT_EQ(device->cancelled.load(), 3);
}

TEST_F(DeviceHandleTest, ClosingTheHandleRunsTheDriversCloseBeforeReturning) {
  auto h = openCtl();
  ASSERT_TRUE(h);
  auto pending = h->deviceIoControlAsync(host::test::IOCTL_TEST_PEND, {}, 0);
  // The counter is read right after this with no wait, so the destructor itself has to hold on
  // until the driver has seen the close.
  h.reset();
  EXPECT_EQ(device->closes.load(), 1);
  // The request object outlives its handle and still gives its result.
  EXPECT_TRUE(pending->done());
  EXPECT_EQ(pending->result().error, platform::ERROR_OPERATION_ABORTED);
}

TEST_F(DeviceHandleTest, HostGoingAwayFailsRequestsInsteadOfHanging) {
  auto h = openCtl();
  ASSERT_TRUE(h);
  auto pending = h->deviceIoControlAsync(host::test::IOCTL_TEST_PEND, {}, 0);
  // Once the driver holds the request, stopping the host cancels it; a request still in flight
  // would fail with ERROR_DEVICE_NOT_CONNECTED instead.
  for (int i = 0; i < 5000 && device->parkedNow.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop above gives the driver at least five seconds to take the request. Without this check
  // the stop could come first and lead to the other error.
  ASSERT_EQ(device->parkedNow.load(), 1);
  server->stop();
  ASSERT_TRUE(pending->wait(std::chrono::seconds(10)));
  EXPECT_EQ(pending->result().error, platform::ERROR_OPERATION_ABORTED);
  std::vector<std::uint8_t> out(1);
  // The handle is still open but its host is gone, so a new request fails as not connected and not
  // as aborted.
  EXPECT_EQ(h->deviceIoControl(host::test::IOCTL_TEST_ECHO, {}, out).error, platform::ERROR_DEVICE_NOT_CONNECTED);
}

TEST_F(DeviceHandleTest, NamespaceQueries) {
  std::string target;
  // These queries take the socket path and need no open handle. A link resolves to the name of its
  // device object.
  EXPECT_EQ(DeviceHandle::querySymbolicLink(socket(), "\\??\\TestCtl", &target), 0);
  EXPECT_EQ(target, "\\Device\\TestCtl");
  EXPECT_EQ(DeviceHandle::querySymbolicLink(socket(), "\\??\\Q:", &target), platform::ERROR_FILE_NOT_FOUND);
  std::vector<platform::ObjectDirectoryEntry> entries;
  ASSERT_EQ(DeviceHandle::queryDirectory(socket(), "\\DosDevices", &entries), 0);
  ASSERT_EQ(entries.size(), 2u);
  // Entries carry their full path, and the test relies on TestPrivate coming second.
  EXPECT_EQ(entries[1].name, "\\DosDevices\\TestPrivate");
  EXPECT_EQ(entries[1].target, "\\Device\\TestPrivate");
}

}  // namespace
