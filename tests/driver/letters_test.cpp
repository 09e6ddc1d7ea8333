// Drive letters, closing with the mount manager, events and physical disks, in process: a kernel
// with the mount manager loaded before the driver, as the host has it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "driver/control_device_state.h"
#include "driver/disk_state.h"
#include "driver_test_support.h"
#include "host/registry_drive_store.h"
#include "kernel/mount/fat_mount.h"
#include "kernel/mount/mount_manager.h"
#include "kernel/mount/system_volumes.h"
#include "kernel/strings.h"
#include "quor/platform/registry.h"
#include "base/utf16.h"

namespace quor::driver::test {
namespace {

using namespace quor::kernel;
using namespace std::chrono_literals;

// The password is made of letter and digit pairs. The driver refuses an odd length, an upper-case
// letter or the letter d with STATUS_WRONG_PASSWORD, so a replacement must keep to that form.
constexpr char kPassword[] = "a1b2c3";

// A pending IOCTL_CTL_WAIT_EVENT.
class Waiter {
 public:
  // The default of 512 bytes leaves room for a device name after the fixed part of the event.
  // Tests pass a smaller length to see what happens when the name does not fit.
  Waiter(Kernel& kernel, const std::shared_ptr<FileObject>& control, std::uint32_t outputLength = 512)
      : request_(Request::deviceControl(IOCTL_CTL_WAIT_EVENT, {}, outputLength)) {
    // The completion routine shares ownership of the promise, so a request that completes after
    // its Waiter is gone still has a valid promise to fulfil. The routine is set before
    // callDriver, because the request may complete inside that call.
    auto done = std::make_shared<std::promise<void>>();
    completed_ = done->get_future().share();
    request_->setCompletionRoutine([done](Request&) { done->set_value(); });
    (void)kernel.callDriver(control, request_);  // pending until an event; the test reads the request
  }
  // A timeout leaves the request pending, and a completed one stays completed, so a test can first
  // check that nothing came and later wait again on the same Waiter.
  bool completedWithin(std::chrono::milliseconds timeout) const {
    return completed_.wait_for(timeout) == std::future_status::ready;
  }
  Request& request() { return *request_; }
  // An event starts with the disk number in bytes 0 to 7, little-endian. Byte 8 is the kind (1
  // arrival, 0 removal), byte 9 the detail, bytes 10 and 11 the length of the name, and the name
  // follows from byte 12. Read these only after completion.
  std::uint64_t diskNumber() const { return readLe64(bytes()); }
  std::uint8_t kind() const { return request_->buffer()[8]; }
  std::uint8_t detail() const { return request_->buffer()[9]; }
  // Call this only when the whole name fitted in the output. The length in the event is that of
  // the full name even when the name was cut off, so the loop would run past a short buffer.
  std::u16string name() const {
    // The length counts bytes, not characters: bytes 26 and 0 give 26, and the loop then reads 13
    // UTF-16 units.
    const auto length = static_cast<std::size_t>(request_->buffer()[10] | request_->buffer()[11] << 8);
    std::u16string text;
    for (std::size_t i = 0; i < length / 2; ++i) {
      text.push_back(static_cast<char16_t>(request_->buffer()[12 + 2 * i] | request_->buffer()[13 + 2 * i] << 8));
    }
    return text;
  }

 private:
  Bytes bytes() const { return Bytes(request_->buffer().begin(), request_->buffer().end()); }
  std::shared_ptr<Request> request_;
  std::shared_future<void> completed_;
};

// The set-up and tear-down here replace those of DriverTest without calling them, since the mount
// manager has to be in the kernel before load() brings in the driver. Whatever is started here
// must therefore also be ended here.
class LetterTest : public DriverTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_.path() / "run");
    // Set before the kernel, the drive store and the driver exist, so code that reads the variable
    // while starting finds this test's own directory.
    setenv("QUORVANE_ROOT", root_.path().c_str(), 1);
    kernel_ = std::make_unique<Kernel>();
    mount::MountOptions options;
    options.runtimeDirectory = (root_.path() / "run").string();
    // Both sources of devices stay off so that the machine running the test adds none of its own.
    // One test compares the interface list byte for byte with the single static drive it defined.
    options.systemVolumes = false;
    options.blockDeviceInterfaces = false;
    options.pollInterval = 50ms;
    // Static drives come from the registry through this store, which is how the values written by
    // defineStatic reach the mount manager while it runs.
    options.driveStore = std::make_shared<host::RegistryDriveStore>();
    ASSERT_EQ(mount::MountManager::load(*kernel_, options, &manager_), STATUS_SUCCESS);
    load();
  }

  // The order matters: handles are closed first, then the driver goes, then the mount manager, and
  // the kernel they all run in goes last.
  void TearDown() override {
    clients_.clear();
    unload();
    manager_.reset();
    // The pool can be judged only now, when its users are gone, and has to be read before the
    // kernel that owns it is destroyed.
    EXPECT_EQ(kernel_->pool().leakReport(), "");
    EXPECT_EQ(kernel_->pool().unwipedSecretFrees(), 0u);
    kernel_.reset();
    for (const mount::MountEntry& m : mount::readMountTable()) {
      // Searching backwards from position 0 makes this a test for a prefix. The added slash keeps
      // a root of /tmp/x1 from matching a mount below /tmp/x10. The lazy unmount detaches a folder
      // even if it is still busy.
      if (m.mountPoint.rfind(root_.path().string() + "/", 0) == 0) mount::runProgram({"umount", "-l", m.mountPoint});
    }
    unsetenv("QUORVANE_ROOT");
  }

  // An open disk on a fresh 1 MiB container.
  std::uint64_t openDisk(Client& c, const std::shared_ptr<FileObject>& ctl, const std::string& name,
                         std::shared_ptr<FileObject>* disk) {
    writeFile(root_.path() / name, Bytes(1 << 20, 0));
    return createVolume(c, ctl, root_.path() / name, kPassword, disk);
  }

  // The letter is one little-endian UTF-16 unit at offset 50, so the output needs at least 52
  // bytes. A shorter output gives 0, the same value as a disk without a letter.
  char16_t letterOf(Client& c, const std::shared_ptr<FileObject>& disk) {
    RequestResult info = c.control(disk, IOCTL_VD_GET_INFO, {}, 1024);
    EXPECT_EQ(info.status, STATUS_SUCCESS);
    return info.output.size() > 51 ? static_cast<char16_t>(info.output[50] | info.output[51] << 8) : 0;
  }

  std::string linkTarget(char letter) {
    std::string target;  // stays empty when there is no such link
    (void)kernel_->objects().querySymbolicLink(std::string("\\DosDevices\\") + letter + ":", &target);
    return target;
  }

  // Writes one static drive under a key named after its letter. An ASSERT that fails in here ends
  // only this helper, and the calling test runs on.
  void defineStatic(char letter, const std::string& folder, const std::string& device) {
    platform::RegistryHandle key;
    std::u16string path = u"System\\StaticDrives\\";
    path.push_back(static_cast<char16_t>(letter));
    ASSERT_EQ(platform::registryCreateKey(platform::RegistryRoot::LocalMachine, path, key), 0);
    std::uint32_t removable = 2;
    ASSERT_EQ(platform::registrySetValue(key, u"Type", platform::REG_DWORD, &removable, 4), 0);
    for (auto [name, value] : {std::pair{u"Root", folder}, std::pair{u"Device", device}}) {
      std::u16string v = quor::base::utf8ToUtf16Strict(value).value();
      // The size of a REG_SZ value is in bytes and includes the terminating NUL: a string of 10
      // characters is stored as 22 bytes.
      ASSERT_EQ(platform::registrySetValue(key, name, platform::REG_SZ, v.c_str(),
                                           static_cast<std::uint32_t>((v.size() + 1) * 2)),
                0);
    }
  }

  std::unique_ptr<mount::MountManager> manager_;
};

// Two cases are run in turn. A lower-case k is free and comes back as K. E is taken, so the search
// starts at D, finds D and E in use, and settles on F.
TEST_F(LetterTest, LetterIsTheRequestedOneOrTheFirstFreeFromD) {
  Client& c = client();
  auto ctl = c.openControl();
  // Another device already has D: and E:.
  ASSERT_EQ(kernel_->objects().createSymbolicLink("\\DosDevices\\D:", kControlDeviceName), STATUS_SUCCESS);
  ASSERT_EQ(kernel_->objects().createSymbolicLink("\\DosDevices\\E:", kControlDeviceName), STATUS_SUCCESS);
  struct Case {
    char16_t requested;
    char expected;
  } cases[] = {{u'k', 'K'}, {u'E', 'F'}};
  for (const Case& k : cases) {
    std::shared_ptr<FileObject> disk;
    std::uint64_t n = openDisk(c, ctl, std::string("c") + static_cast<char>(k.expected), &disk);
    // The request is a single UTF-16 unit in little-endian order, hence the zero byte after the
    // letter.
    ASSERT_EQ(c.control(disk, IOCTL_VD_ASSIGN_LETTER, Bytes{static_cast<std::uint8_t>(k.requested), 0}).status,
              STATUS_SUCCESS);
    EXPECT_EQ(letterOf(c, disk), k.expected);
    EXPECT_TRUE(equalsIgnoreCase(linkTarget(k.expected), kDiskDeviceNamePrefix + std::to_string(n)));
    // The answer has a header of four bytes, with the length of the name at offset 2, and then the
    // name in UTF-16 without a terminator. With a letter the name is 14 characters, so 4 + 28 = 32
    // bytes fit in the 64 offered.
    RequestResult suggested = c.control(disk, IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, {}, 64);
    ASSERT_EQ(suggested.status, STATUS_SUCCESS);
    Bytes expectedName;
    for (char ch : std::string("\\DosDevices\\") + k.expected + ":")
      expectedName.insert(expectedName.end(), {static_cast<std::uint8_t>(ch), 0});
    EXPECT_EQ(Bytes(suggested.output.begin() + 4, suggested.output.end()), expectedName);

    // A disk that has a letter cannot be given another, even a free one, and the refused request
    // leaves the first letter in place.
    EXPECT_EQ(c.control(disk, IOCTL_VD_ASSIGN_LETTER, Bytes{'Q', 0}).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(letterOf(c, disk), k.expected);
    EXPECT_EQ(c.control(disk, IOCTL_VD_CLOSE).status, STATUS_SUCCESS);
    EXPECT_EQ(linkTarget(k.expected), "") << "the letter goes with the disk";
  }
  // E: was held by another device when it was asked for. Neither the search for a free letter nor
  // the closing of the disk may touch that link.
  EXPECT_EQ(linkTarget('E'), kControlDeviceName);
}

TEST_F(LetterTest, BadLetterRequestsLeaveNoLetter) {
  Client& c = client();
  auto ctl = c.openControl();
  std::shared_ptr<FileObject> disk;
  openDisk(c, ctl, "bad", &disk);
  // Three malformed requests: one byte where a UTF-16 unit needs two, a digit, and a unit of
  // 0x0145 whose low byte alone would pass for E.
  EXPECT_EQ(c.control(disk, IOCTL_VD_ASSIGN_LETTER, Bytes{'E'}).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(c.control(disk, IOCTL_VD_ASSIGN_LETTER, Bytes{'1', 0}).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(c.control(disk, IOCTL_VD_ASSIGN_LETTER, Bytes{'E', 1}).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(letterOf(c, disk), 0);
  // Without a letter the suggested link names no drive (and holds no NUL character).
  RequestResult suggested = c.control(disk, IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, {}, 64);
  ASSERT_EQ(suggested.status, STATUS_SUCCESS);
  // The name without a letter is 13 characters, which makes the length at offset 2 equal to 26. A
  // NUL left in the letter's place would make it 28.
  Bytes noDrive{0, 0, 26, 0};
  for (char ch : std::string("\\DosDevices\\:")) noDrive.insert(noDrive.end(), {static_cast<std::uint8_t>(ch), 0});
  EXPECT_EQ(suggested.output, noDrive);
  // A disk without a volume is refused before any of that.
  auto empty = c.openDisk(c.createDisk(ctl));
  EXPECT_EQ(c.control(empty, IOCTL_VD_ASSIGN_LETTER, Bytes{'E', 0}).status, STATUS_NO_MEDIA_IN_DEVICE);
}

TEST_F(LetterTest, EventsReachOnlyWaitersQueuedBeforeThem) {
  Client& c = client();
  auto ctl = c.openControl();
  ASSERT_EQ(c.agreeKey(ctl), STATUS_SUCCESS);
  // One byte below the smallest output accepted; the waiter with 16 bytes further down is taken.
  EXPECT_EQ(c.control(ctl, IOCTL_CTL_WAIT_EVENT, {}, 15).status, STATUS_BUFFER_TOO_SMALL);

  std::shared_ptr<FileObject> disk;
  std::uint64_t n = openDisk(c, ctl, "events", &disk);
  Waiter early(*kernel_, ctl);
  Waiter tiny(*kernel_, ctl, 16);
  // Waiters and events are matched by time, so the pause puts the event on a later tick than the
  // waiters. Without it the two could share a tick and the waiters might miss the event.
  std::this_thread::sleep_for(5ms);
  // Assigning the letter is what announces the disk's arrival. This one event answers both
  // waiters.
  ASSERT_EQ(c.control(disk, IOCTL_VD_ASSIGN_LETTER, Bytes{'M', 0}).status, STATUS_SUCCESS);
  ASSERT_TRUE(early.completedWithin(5s));
  EXPECT_EQ(early.request().status(), STATUS_SUCCESS);
  // The event of a disk carries no name, so its 14 bytes also fit in the 16 of the smaller waiter.
  EXPECT_EQ(early.request().information(), 14u);
  EXPECT_EQ(early.diskNumber(), n);
  EXPECT_EQ(early.kind(), 1);
  EXPECT_EQ(early.detail(), 0xFF);
  ASSERT_TRUE(tiny.completedWithin(5s));
  EXPECT_EQ(tiny.request().status(), STATUS_SUCCESS);

  // Queued after the arrival: it waits for the removal and never sees the arrival.
  Waiter late(*kernel_, ctl);
  EXPECT_FALSE(late.completedWithin(100ms));
  ASSERT_EQ(c.secure(ctl, IOCTL_CTL_REMOVE_DISK, le64(n)).status, STATUS_SUCCESS);
  ASSERT_TRUE(late.completedWithin(5s));
  EXPECT_EQ(late.diskNumber(), n);
  EXPECT_EQ(late.kind(), 0);
  EXPECT_EQ(late.detail(), 0xFF);

  Waiter cancelled(*kernel_, ctl);
  // Cancelling must complete the request as well as mark it, otherwise the wait on the next line
  // would run out.
  EXPECT_TRUE(cancelled.request().cancel());
  ASSERT_TRUE(cancelled.completedWithin(1s));
  EXPECT_EQ(cancelled.request().status(), STATUS_CANCELLED);

  // The driver's unload ends a waiter that is still pending.
  Waiter atUnload(*kernel_, ctl);
  // TearDown unloads again after this, so unload() has to put up with a second call.
  unload();
  ASSERT_TRUE(atUnload.completedWithin(5s));
  EXPECT_EQ(atUnload.request().status(), STATUS_CANCELLED);
}

// A program's listener: one IOCTL_CTL_WAIT_EVENT always pending, queued again as soon as the last
// one is answered. It notes each event with whether the disk it names was still there when the
// event was delivered.
class Listener {
 public:
  struct Seen {
    std::uint64_t disk;
    std::uint8_t kind;
    bool diskLive;
  };

  // The state is shared with the pending request's completion routine, so an event delivered after
  // the Listener is destroyed still finds it. The kernel is held by reference and must outlive the
  // last request.
  Listener(Kernel& kernel, std::shared_ptr<FileObject> control)
      : state_(std::make_shared<State>(kernel, std::move(control))) {
    queueNext(state_);
  }
  std::vector<Seen> seen() const {
    // Events are added in the thread that delivers them while the test reads here, so the list is
    // copied under the lock.
    std::lock_guard lock(state_->lock);
    return state_->seen;
  }

 private:
  struct State {
    State(Kernel& k, std::shared_ptr<FileObject> c) : kernel(k), control(std::move(c)) {}
    Kernel& kernel;
    std::shared_ptr<FileObject> control;
    mutable std::mutex lock;
    std::vector<Seen> seen;
  };

  // Runs in the thread that delivers the event, so the disk is looked at as it was then.
  static void queueNext(const std::shared_ptr<State>& state) {
    auto request = Request::deviceControl(IOCTL_CTL_WAIT_EVENT, {}, 64);
    request->setCompletionRoutine([state](Request& done) {
      // Returning here ends the chain. Queueing again after a cancelled or failed request could
      // repeat the failure without end.
      if (done.status() != STATUS_SUCCESS) return;  // the driver is going
      const std::uint8_t* p = done.buffer().data();
      std::uint64_t disk = 0;
      // Builds the little-endian number from its highest byte down: bytes 5, 1, 0, 0, 0, 0, 0, 0
      // give 1 * 256 + 5 = 261.
      for (int i = 7; i >= 0; --i) disk = disk << 8 | p[i];
      std::shared_ptr<DeviceObject> device;
      const bool live =
          ntSuccess(state->kernel.objects().lookupDevice(kDiskDeviceNamePrefix + std::to_string(disk), &device)) &&
          liveDisk(*device) != nullptr;
      {
        // The lock covers only the push. The next request may complete at once in this same thread
        // and come back here, and a std::mutex that is still held would then deadlock.
        std::lock_guard lock(state->lock);
        state->seen.push_back(Seen{disk, p[8], live});
      }
      // Queued only after the event is in the list, so the list keeps the order of delivery.
      queueNext(state);
    });
    (void)state->kernel.callDriver(state->control, request);  // answered through the completion above
  }

  std::shared_ptr<State> state_;
};

TEST_F(LetterTest, EventsComeInTheOrderOfTheRequestsThatCausedThem) {
  Client& c = client();
  auto ctl = c.openControl();
  ASSERT_EQ(c.agreeKey(ctl), STATUS_SUCCESS);
  Listener listener(*kernel_, c.openControl());
  // Builds a counted name: its length in bytes, the UTF-16 text and a two-byte terminator that the
  // length leaves out. "ab" becomes 4 0 a 0 b 0 0 0. Only the low byte of the length is filled, so
  // a name may have at most 127 characters.
  const auto counted = [](const std::string& name) {
    Bytes record{static_cast<std::uint8_t>(2 * name.size()), 0};
    for (char ch : name) record.insert(record.end(), {static_cast<std::uint8_t>(ch), 0});
    record.insert(record.end(), {0, 0});
    return record;
  };

  // The control worker is kept busy while each burst comes in: it measures a disk whose state an
  // open attempt holds through the open delay of its container, which need not hold a volume
  // for that. Attempts on one container wait longer and longer: after eight quick ones, the
  // attempt of each round holds the worker for 512 ms, 1 s, 2 s.
  writeFile(root_.path() / "blocker", Bytes(64 * 1024, 0));
  const std::uint64_t blocker = c.createDisk(ctl);
  auto blockerDisk = c.openDisk(blocker);
  ASSERT_EQ(
      c.control(blockerDisk, IOCTL_VD_ATTACH, attachInfo(nativePath(root_.path() / "blocker"), 0, 0, true)).status,
      STATUS_SUCCESS);
  // These eight failures wait 0, 0, 0, 16, 32, 64, 128 and 256 ms, about half a second together,
  // and bring the next delay to 512 ms.
  for (int attempt = 0; attempt < 8; ++attempt) {
    ASSERT_EQ(c.secure(blockerDisk, IOCTL_VD_OPEN_PIN, openFileInfo("1", kIdentityLayout)).status,
              STATUS_INVALID_PARAMETER);
  }

  // Every round meets the case that matters; a few show that nothing of one round leaks into
  // the next.
  for (int round = 0; round < 3; ++round) {
    // The tag gives each round new containers, so the delays and contents of an earlier round play
    // no part.
    const std::string tag = std::to_string(round);
    std::shared_ptr<FileObject> first, second;
    const std::uint64_t a = openDisk(c, ctl, "a" + tag, &first);
    const std::uint64_t b = openDisk(c, ctl, "b" + tag, &second);

    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < 3; ++i) waiters.push_back(std::make_unique<Waiter>(*kernel_, ctl));
    std::this_thread::sleep_for(3ms);  // a later tick than the waiters'
    auto held = std::async(std::launch::async, [&] {
      return c.secure(blockerDisk, IOCTL_VD_OPEN_PIN, openFileInfo("1", kIdentityLayout)).status;
    });
    // Gives the open attempt time to take hold of the disk's state before the size request asks
    // for it. In the other order the worker would be answered at once and not be kept busy.
    std::this_thread::sleep_for(50ms);
    auto measuring = std::async(std::launch::async, [&] {
      return c.control(ctl, IOCTL_CTL_GET_DEVICE_SIZE, counted(kDiskDeviceNamePrefix + std::to_string(blocker)), 8)
          .status;
    });
    // By now the worker should be stuck on the blocker. The two pauses use up about 100 ms of a
    // hold that lasts at least 512 ms, and the burst has to fit in the rest.
    std::this_thread::sleep_for(50ms);

    ASSERT_EQ(c.control(first, IOCTL_VD_ASSIGN_LETTER, Bytes{'P', 0}).status, STATUS_SUCCESS);
    ASSERT_EQ(c.control(second, IOCTL_VD_ASSIGN_LETTER, Bytes{'Q', 0}).status, STATUS_SUCCESS);
    // The removals run in threads of their own because they can block while the worker is busy.
    // Called in line, the first would keep the second out of the burst.
    auto removeFirst =
        std::async(std::launch::async, [&] { return c.secure(ctl, IOCTL_CTL_REMOVE_DISK, le64(a)).status; });
    auto removeSecond =
        std::async(std::launch::async, [&] { return c.secure(ctl, IOCTL_CTL_REMOVE_DISK, le64(b)).status; });
    EXPECT_EQ(held.get(), STATUS_INVALID_PARAMETER);
    // The blocker holds no volume, so there is nothing to measure. The request serves to occupy
    // the worker, and which error it gets does not matter.
    EXPECT_NE(measuring.get(), STATUS_SUCCESS);
    EXPECT_EQ(removeFirst.get(), STATUS_SUCCESS);
    EXPECT_EQ(removeSecond.get(), STATUS_SUCCESS);

    // Waiters queued before the burst get its first event: the first disk's arrival.
    for (auto& waiter : waiters) {
      ASSERT_TRUE(waiter->completedWithin(5s));
      EXPECT_EQ(waiter->request().status(), STATUS_SUCCESS);
      EXPECT_EQ(waiter->kind(), 1) << "round " << round;
      EXPECT_EQ(waiter->diskNumber(), a) << "round " << round;
    }
    c.close(first);
    c.close(second);
  }

  // The listener saw no arrival after the removal of the same disk, and no arrival of a disk that
  // was gone unless that disk's removal followed.
  const std::vector<Listener::Seen> seen = listener.seen();
  // Without any event the loop below would check nothing and pass.
  EXPECT_FALSE(seen.empty());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].kind != 1) continue;
    // Events are matched by disk number alone, so the check relies on no number being given out
    // twice during the test. The order arrival a, arrival b, removal a, removal b passes, while
    // removal a followed by arrival a fails.
    const auto removalOf = [&](const Listener::Seen& e) { return e.kind == 0 && e.disk == seen[i].disk; };
    EXPECT_TRUE(std::none_of(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(i), removalOf))
        << "arrival of disk " << seen[i].disk << " after its removal";
    EXPECT_TRUE(seen[i].diskLive ||
                std::any_of(seen.begin() + static_cast<std::ptrdiff_t>(i) + 1, seen.end(), removalOf))
        << "arrival of disk " << seen[i].disk << ", which was gone";
  }
}

TEST_F(LetterTest, RemovedStickClosesAndRemovesTheDiskItBacked) {
  Client& c = client();
  auto ctl = c.openControl();
  ASSERT_EQ(c.agreeKey(ctl), STATUS_SUCCESS);
  const auto image = root_.path() / "stick.img";
  std::filesystem::create_directories(root_.path() / "stick");
  writeFile(image, Bytes(1 << 20, 0));
  std::shared_ptr<FileObject> disk;
  std::uint64_t n = createVolume(c, ctl, image, kPassword, &disk);
  // A second disk on an unrelated container, which must survive the removal of the stick. It takes
  // over the handle variable, as only the number of the first disk is needed from here on.
  std::uint64_t other = openDisk(c, ctl, "elsewhere", &disk);

  // Plugged in: an interface arrival that says the device holds a volume at its start.
  Waiter arrival(*kernel_, ctl);
  Waiter small(*kernel_, ctl, 16);
  std::this_thread::sleep_for(5ms);
  defineStatic('R', (root_.path() / "stick").string(), image.string());
  ASSERT_TRUE(arrival.completedWithin(5s));
  ASSERT_TRUE(small.completedWithin(5s));
  // Too small for the name: only the fixed part arrives, with the name's length in it.
  EXPECT_EQ(small.request().status(), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(small.request().information(), 16u);
  EXPECT_EQ(small.kind(), 1);
  EXPECT_EQ(small.request().buffer()[10] | small.request().buffer()[11] << 8,
            2 * static_cast<int>(arrival.name().size()));
  EXPECT_EQ(arrival.request().status(), STATUS_SUCCESS);
  // The event is about a device and not about one of the driver's disks, so the number is all
  // ones.
  EXPECT_EQ(arrival.diskNumber(), ~std::uint64_t{0});
  EXPECT_EQ(arrival.kind(), 1);
  EXPECT_EQ(arrival.detail(), 1);
  const std::u16string name = arrival.name();
  EXPECT_EQ(name.rfind(u"\\??\\VIDAVEZ#", 0), 0u);

  RequestResult interfaces = c.control(ctl, IOCTL_CTL_LIST_DISK_INTERFACES, {}, 4096);
  ASSERT_EQ(interfaces.status, STATUS_SUCCESS);
  Bytes expected;
  for (char16_t ch : name)
    expected.insert(expected.end(), {static_cast<std::uint8_t>(ch), static_cast<std::uint8_t>(ch >> 8)});
  // The list ends each name with a NUL and the whole list with one more, so a single name is
  // followed by four zero bytes.
  expected.insert(expected.end(), {0, 0, 0, 0});
  EXPECT_EQ(interfaces.output, expected);
  EXPECT_EQ(c.control(ctl, IOCTL_CTL_LIST_DISK_INTERFACES, {}, 8).status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(c.control(ctl, IOCTL_CTL_LIST_DISK_INTERFACES, {}, 0).status, STATUS_INVALID_PARAMETER);

  // Pulled out.
  Waiter removal(*kernel_, ctl);
  std::this_thread::sleep_for(5ms);
  // Deleting the image stands for pulling the stick. The event awaited is the removal of disk n,
  // whose container was on it.
  std::filesystem::remove(image);
  ASSERT_TRUE(removal.completedWithin(10s));
  EXPECT_EQ(removal.kind(), 0);
  EXPECT_EQ(removal.diskNumber(), n);
  RequestResult list = c.control(ctl, IOCTL_CTL_LIST_DISKS, {}, 64);
  EXPECT_EQ(readLe32(list.output), 1u);
  // The list has the count at offset 0 and the disk numbers from offset 8.
  EXPECT_EQ(readLe64(list.output, 8), other);
}

TEST_F(LetterTest, DeviceSizeAndInvalidateOnADisk) {
  Client& c = client();
  auto ctl = c.openControl();
  std::shared_ptr<FileObject> disk;
  std::uint64_t n = openDisk(c, ctl, "sized", &disk);
  auto counted = [](const std::string& name) {
    Bytes record{static_cast<std::uint8_t>(2 * name.size()), 0};
    for (char ch : name) record.insert(record.end(), {static_cast<std::uint8_t>(ch), 0});
    record.insert(record.end(), {0, 0});
    return record;
  };
  const std::string link = "\\??\\QuorvaneDisk" + std::to_string(n);

  RequestResult size = c.control(ctl, IOCTL_CTL_GET_DEVICE_SIZE, counted(link), 8);
  ASSERT_EQ(size.status, STATUS_SUCCESS);
  // The volume is 4096 bytes smaller than its container: 1048576 - 4096 = 1044480.
  EXPECT_EQ(static_cast<std::int64_t>(readLe64(size.output)), (1 << 20) - 4096);
  EXPECT_EQ(c.control(ctl, IOCTL_CTL_GET_DEVICE_SIZE, counted(link), 7).status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(c.control(ctl, IOCTL_CTL_GET_DEVICE_SIZE, counted("\\??\\Nowhere"), 8).status,
            STATUS_OBJECT_NAME_NOT_FOUND);
  Bytes overlong = counted(link);
  // The record now claims a name of 200 bytes but holds fewer than 50, so the length must be
  // checked against the input before the name is read.
  overlong[0] = 200;
  EXPECT_EQ(c.control(ctl, IOCTL_CTL_GET_DEVICE_SIZE, overlong, 8).status, STATUS_INVALID_PARAMETER);
  // The length says two bytes and only one follows.
  EXPECT_EQ(c.control(ctl, IOCTL_CTL_INVALIDATE_VOLUME, Bytes{2, 0, 'X'}).status, STATUS_INVALID_PARAMETER);

  ASSERT_EQ(c.write(disk, 0, Bytes(1024, 0x11)).status, STATUS_SUCCESS);
  ASSERT_EQ(c.control(ctl, IOCTL_CTL_INVALIDATE_VOLUME, counted(link)).status, STATUS_SUCCESS);
  RequestResult sectors = c.read(disk, 0, 1024);
  ASSERT_EQ(sectors.status, STATUS_SUCCESS);
  // Invalidating overwrites the first sector of 512 bytes with 0xFF and leaves the next one as it
  // was written.
  EXPECT_EQ(Bytes(sectors.output.begin(), sectors.output.begin() + 512), Bytes(512, 0xFF));
  EXPECT_EQ(Bytes(sectors.output.begin() + 512, sectors.output.end()), Bytes(512, 0x11));

  // Another user may neither measure nor overwrite it.
  Client& stranger = clientAs(5151, UserIdentity{4321, 4321, {}});
  auto theirs = stranger.openControl();
  EXPECT_EQ(stranger.control(theirs, IOCTL_CTL_GET_DEVICE_SIZE, counted(link), 8).status, STATUS_ACCESS_DENIED);
  EXPECT_NE(stranger.control(theirs, IOCTL_CTL_INVALIDATE_VOLUME, counted(link)).status, STATUS_SUCCESS);
  EXPECT_EQ(Bytes(c.read(disk, 512, 512).output), Bytes(512, 0x11));
}

}  // namespace
}  // namespace quor::driver::test
