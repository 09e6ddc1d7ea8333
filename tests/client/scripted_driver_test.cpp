// The client side of the version check and of the secure channel against a scripted driver: the
// real driver answers only its own version and never a short key agreement, so these answers come
// from a small driver of the test's own, served through the real host server and socket.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "crypto/aes.h"
#include "protocol/envelope.h"
#include "host/server.h"
#include "kernel/kernel.h"
#include "quor/client/control_device.h"
#include "quor/client/disk_device.h"
#include "quor/client/driver_codes.h"
#include "quor/client/quor_error.h"
#include "quor/client/zudedu_channel.h"

namespace quor::client {
namespace {

using namespace quor::kernel;

// What the scripted driver answers, and what it saw.
struct Script {
  std::mutex lock;
  std::uint16_t major = 2, minor = 1;
  std::uint32_t agreementAnswer = 128;  // bytes returned for a key agreement
  int agreements = 0;
  std::vector<std::uint8_t> clientPublic;  // of the last agreement
  std::vector<std::uint32_t> codes;        // every request code, in order
  std::vector<std::vector<std::uint8_t>> inputs;
  // Letter requests on the disk: how many fail, and with which status.
  int letterFailures = 0;
  NtStatus letterStatus = STATUS_UNSUCCESSFUL;
  int letterRequests = 0;
};

Script script;
// Pending WAIT_EVENT requests, completed by the test when it raises an event.
RequestQueue waiters;

[[nodiscard]] NtStatus answer(DeviceObject&, Request& r) {
  if (r.ioControlCode() == IOCTL_CTL_WAIT_EVENT) return waiters.insert(r.shared_from_this());
  std::lock_guard<std::mutex> guard(script.lock);
  const std::uint32_t code = r.ioControlCode();
  script.codes.push_back(code);
  auto buffer = r.buffer();
  script.inputs.emplace_back(buffer.begin(), buffer.begin() + r.inputLength());
  std::uint32_t info = 0;
  if (code == IOCTL_CTL_GET_VERSION) {
    const std::uint16_t words[4] = {script.major, script.minor, 0, 1};
    std::memcpy(buffer.data(), words, 8);
    info = 8;
  } else if (code == IOCTL_CTL_KEY_AGREEMENT) {
    ++script.agreements;
    script.clientPublic.assign(buffer.begin(), buffer.begin() + 128);
    // The driver's exponent is 1, so its public value is the generator and the shared secret is
    // the client's own public value: the test can recompute the session key.
    std::memset(buffer.data(), 0, 128);
    buffer[127] = 2;
    info = script.agreementAnswer;
  } else if (code == IOCTL_VD_ASSIGN_LETTER) {
    if (++script.letterRequests <= script.letterFailures) {
      r.complete(script.letterStatus);
      return script.letterStatus;
    }
  } else if (code == IOCTL_CTL_CREATE_DISK) {
    std::memset(buffer.data(), 0, 8);
    buffer[0] = 5;
    info = 8;
  }
  r.complete(STATUS_SUCCESS, info);
  return STATUS_SUCCESS;
}

[[nodiscard]] NtStatus scriptedEntry(DriverObject& driver) {
  Kernel& kernel = driver.kernel();
  std::shared_ptr<DeviceObject> device;
  NtStatus status = kernel.createDevice(driver, "\\Device\\QuorvaneCtl", 0x8383, 0, false,
                                        std::make_unique<DeviceExtension>(), &device);
  if (!ntSuccess(status)) return status;
  status = kernel.objects().createSymbolicLink("\\DosDevices\\QuorvaneCtl", "\\Device\\QuorvaneCtl");
  if (!ntSuccess(status)) return status;
  device->setFlags(DO_BUFFERED_IO);
  device->clearFlags(DO_DEVICE_INITIALIZING);
  status = kernel.createDevice(driver, "\\Device\\QuorvaneDisk0", FILE_DEVICE_DISK, 0, false,
                               std::make_unique<DeviceExtension>(), &device);
  if (!ntSuccess(status)) return status;
  status = kernel.objects().createSymbolicLink("\\DosDevices\\QuorvaneDisk0", "\\Device\\QuorvaneDisk0");
  if (!ntSuccess(status)) return status;
  device->setFlags(DO_BUFFERED_IO);
  device->clearFlags(DO_DEVICE_INITIALIZING);
  const auto ok = [](DeviceObject&, Request& r) {
    r.complete(STATUS_SUCCESS, FILE_OPENED);
    return STATUS_SUCCESS;
  };
  driver.setDispatch(MajorFunction::Create, ok);
  driver.setDispatch(MajorFunction::Close, ok);
  driver.setDispatch(MajorFunction::DeviceControl, answer);
  driver.unload = [](DriverObject& drv) {
    // Unloading: a link that is gone already is gone either way.
    (void)drv.kernel().objects().deleteSymbolicLink("\\DosDevices\\QuorvaneCtl");
    (void)drv.kernel().objects().deleteSymbolicLink("\\DosDevices\\QuorvaneDisk0");
    for (auto& d : drv.devices()) drv.kernel().deleteDevice(*d);
  };
  return STATUS_SUCCESS;
}

class ScriptedDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quor-scripted-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    std::filesystem::create_directories(root_ / "run");
    setenv("QUORVANE_ROOT", root_.c_str(), 1);
    DriverObject* driver = nullptr;
    ASSERT_EQ(kernel_.loadDriver("quorvane", scriptedEntry, &driver), STATUS_SUCCESS);
    server_ = std::make_unique<host::Server>(kernel_, (root_ / "run" / "quorvane.sock").string());
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
  }
  void TearDown() override {
    if (server_) server_->stop();
    std::filesystem::remove_all(root_);
  }

  std::filesystem::path root_;
  Kernel kernel_;
  std::unique_ptr<host::Server> server_;
};

TEST_F(ScriptedDriverTest, AcceptsMajorTwoWithANonzeroMinorOnly) {
  const struct {
    std::uint16_t major, minor;
    bool accepted;
  } cases[] = {{2, 1, true}, {2, 7, true}, {2, 0, false}, {3, 1, false}, {1, 9, false}};
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> guard(script.lock);
      script.major = c.major;
      script.minor = c.minor;
    }
    ControlDevice device;
    try {
      device.open();
      EXPECT_TRUE(c.accepted) << c.major << "." << c.minor;
      EXPECT_TRUE(device.isOpen());
    } catch (const QuorError& error) {
      EXPECT_FALSE(c.accepted) << c.major << "." << c.minor;
      EXPECT_EQ(error.code(), 50);
      EXPECT_EQ(error.wideMessage(),
                u"The Quorvane driver installed on this computer is incompatible with this version");
      EXPECT_FALSE(device.isOpen());
    }
  }
}

// The whole life of the process's channel, in order, since it can be set up only once.
TEST_F(ScriptedDriverTest, ChannelAgreesOnceOnFirstNeedAndWrapsPayloadsInTheEnvelope) {
  ASSERT_FALSE(ZudeduChannel::instance().established()) << "run this test in a process of its own";
  ControlDevice device;
  device.open();

  // A code without the secure bit goes in plain and needs no key.
  EXPECT_EQ(device.createDisk(), 5u);
  EXPECT_EQ(script.agreements, 0);

  // A short answer fails the request with code 1 and leaves the channel without a key, so the
  // next secure request agrees again.
  script.agreementAnswer = 64;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    try {
      device.removeDisk(3);
      ADD_FAILURE() << "a removal went through without a key";
    } catch (const QuorError& error) {
      EXPECT_EQ(error.code(), 1);
    }
    EXPECT_EQ(script.agreements, attempt);
    EXPECT_FALSE(ZudeduChannel::instance().established());
  }

  script.agreementAnswer = 128;
  struct Case {
    std::uint32_t code;
    std::size_t payload;
    std::size_t envelope;
  } const cases[] = {{IOCTL_CTL_REMOVE_DISK, 8, 32},
                     {IOCTL_VD_CREATE_PASSWORD, 64, 80},
                     {IOCTL_VD_OPEN_PIN, 128, 144},
                     {IOCTL_VD_OPEN_KEY, 16, 32},
                     {IOCTL_VD_CREATE_KEY, 17, 48}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> payload(c.payload);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + c.payload);
    const platform::IoResult result = zudeduDeviceIoControl(device.handle(), c.code, payload, {});
    ASSERT_TRUE(result.succeeded()) << result.error;

    std::lock_guard<std::mutex> guard(script.lock);
    ASSERT_EQ(script.codes.back(), c.code);
    std::vector<std::uint8_t> sent = script.inputs.back();
    EXPECT_EQ(sent.size(), c.envelope) << c.payload;
    // The session key is the first 16 bytes of the secret, which is the client's public value.
    crypto::AesKeyPair key;
    crypto::setKey(key, script.clientPublic.data(), 16);
    std::size_t length = 0;
    ASSERT_EQ(driver::unwrapEnvelope(key.decrypt, sent, &length), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<std::uint8_t>(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(length)), payload);
  }
  EXPECT_EQ(script.agreements, 3);
  EXPECT_TRUE(ZudeduChannel::instance().established());
  EXPECT_EQ(ZudeduChannel::instance().agreements(), 1u);

  // Two envelopes of the same payload differ: the random header words change the first block.
  const std::uint8_t number[8] = {1};
  zudeduDeviceIoControl(device.handle(), IOCTL_CTL_REMOVE_DISK, number, {});
  zudeduDeviceIoControl(device.handle(), IOCTL_CTL_REMOVE_DISK, number, {});
  std::lock_guard<std::mutex> guard(script.lock);
  const auto& a = script.inputs[script.inputs.size() - 2];
  const auto& b = script.inputs.back();
  EXPECT_FALSE(std::equal(a.begin(), a.begin() + 16, b.begin()));
  EXPECT_EQ(script.agreements, 3);
}

TEST_F(ScriptedDriverTest, LetterAssignmentWaitsOutAMountManagerThatIsNotReady) {
  const struct {
    int failures;
    NtStatus status;
    std::int32_t code;  // 0: assigned
    int requests;
  } cases[] = {
      {2, STATUS_UNSUCCESSFUL, 0, 3}, {1000, STATUS_UNSUCCESSFUL, 31, 50}, {5, STATUS_INVALID_PARAMETER, 87, 1}};
  DiskDevice disk(0);
  for (const auto& c : cases) {
    script.letterFailures = c.failures;
    script.letterStatus = c.status;
    script.letterRequests = 0;
    const auto start = std::chrono::steady_clock::now();
    std::int32_t code = 0;
    try {
      disk.assignDriveLetter(u'K');
    } catch (const QuorError& error) {
      code = error.code();
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(code, c.code) << c.failures;
    EXPECT_EQ(script.letterRequests, c.requests) << c.failures;
    // 100 ms between attempts, none after the last.
    EXPECT_GE(elapsed, std::chrono::milliseconds(100 * (c.requests - 1))) << c.failures;
  }
  EXPECT_EQ(script.inputs.back(), (std::vector<std::uint8_t>{'K', 0}));
}

class RecordingListener : public DiskEventListener {
 public:
  void onDiskEvent(const std::uint8_t* buffer) override {
    std::lock_guard<std::mutex> guard(lock);
    records.emplace_back(buffer, buffer + 16);
  }
  std::size_t count() {
    std::lock_guard<std::mutex> guard(lock);
    return records.size();
  }
  std::mutex lock;
  std::vector<std::vector<std::uint8_t>> records;
};

template <typename Predicate>
bool eventually(Predicate done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

TEST_F(ScriptedDriverTest, ListenerHandsOnEveryEventAndKeepsItsWaitApartFromOtherRequests) {
  RecordingListener listener;
  ControlDevice device;
  device.setEventListener(&listener);  // not open yet: the open starts the thread
  EXPECT_EQ(waiters.size(), 0u);
  device.open();
  ASSERT_TRUE(eventually([] { return waiters.size() == 1; }));

  // Requests beside the pending wait complete on their own.
  EXPECT_EQ(device.createDisk(), 5u);
  EXPECT_EQ(listener.count(), 0u);

  for (std::uint8_t disk : {7, 9}) {
    std::shared_ptr<Request> wait = waiters.next();
    ASSERT_NE(wait, nullptr);
    auto out = wait->buffer();
    std::memset(out.data(), 0, 14);
    out[0] = disk;
    out[8] = 1;
    out[9] = 0xFF;
    wait->complete(STATUS_SUCCESS, 14);
    ASSERT_TRUE(eventually([&] { return waiters.size() == 1; }));  // the next wait is pending again
  }
  ASSERT_TRUE(eventually([&] { return listener.count() == 2; }));
  EXPECT_EQ(listener.records[0][0], 7);
  EXPECT_EQ(listener.records[1][0], 9);
  EXPECT_EQ(listener.records[1][8], 1);
  EXPECT_EQ(listener.records[1][9], 0xFF);

  const auto start = std::chrono::steady_clock::now();
  device.close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(eventually([] { return waiters.size() == 0; }));
  EXPECT_EQ(listener.count(), 2u);
}

}  // namespace
}  // namespace quor::client
