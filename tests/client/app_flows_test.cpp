// The windowless creation, open and removal flows against a real driver host.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <mutex>
#include <thread>

#include "app/creation_task.h"
#include "app/text_keypad.h"
#include "app/vidavez_open.h"
#include "quor/imaging/iso_builder.h"
#include "quor/client/disk_device.h"
#include "quor/client/quor_error.h"
#include "quor/platform/utf.h"
#include "real_host.h"

namespace quor::app {
namespace {

using client::test::RealHost;

std::u16string wide(const std::filesystem::path& path) { return platform::utf8ToUtf16(path.string()); }

// One device shared by the tests here. The host is brought up first, so that the device is never
// built before there is something to talk to.
client::ControlDevice& control() {
  RealHost::instance();
  static client::ControlDevice device;
  return device;
}

// Stands where the wizard's window would be and is called from the task's thread. The counters are
// atomic because tests read them while a task runs; success, message and questions are plain
// fields, so read them only after join().
class RecordingSink : public ProgressSink {
 public:
  // A negative count never cancels; 3 makes cancelled() answer true from the third progress call
  // on.
  explicit RecordingSink(int cancelAfter = -1) : cancelAfter_(cancelAfter) {}

  void begin(std::uint64_t totalUnits, std::uint32_t unitBytes) override {
    total = totalUnits;
    unit = unitBytes;
  }
  void progress(std::uint64_t unitsDone) override {
    last = unitsDone;
    ++calls;
    // Runs after the counters are updated and holds the task until it returns, so a test can act
    // at a known point in the middle of the work.
    if (onProgress) onProgress(unitsDone);
  }
  void done(bool ok, const std::u16string& text) override {
    std::lock_guard<std::mutex> guard(lock_);
    finished = true;
    success = ok;
    message = text;
    changed_.notify_all();
  }
  bool cancelled() override { return cancelAfter_ >= 0 && calls >= cancelAfter_; }
  // Answers at once with the preset reply, which is No unless the test sets it, and keeps the
  // caption and text joined as "caption: text" for comparison.
  bool confirm(const std::u16string& text, const std::u16string& caption) override {
    questions.push_back(caption + u": " + text);
    return answer;
  }

  // Runs on the task's thread at each progress call.
  std::function<void(std::uint64_t)> onProgress;
  std::atomic<std::uint64_t> total{0}, last{0};
  std::atomic<std::uint32_t> unit{0};
  std::atomic<int> calls{0};
  bool answer = false;
  std::vector<std::u16string> questions;
  // Tells a task that reported failure from one that reported nothing: it stays false after a
  // cancel or a destroyed task, whereas a failed task sets it and leaves success false.
  bool finished = false;
  bool success = false;
  std::u16string message;

 private:
  int cancelAfter_;
  std::mutex lock_;
  std::condition_variable changed_;
};

// The disk's decrypted sectors copied out to a file, checked by fsck.fat, which knows nothing of
// our formatter.
void expectCleanFat(client::DiskDevice& disk, const std::filesystem::path& image) {
  // The disk must already be open with its key, since the read goes through the driver and must
  // return plain sectors. The whole partition is held in memory, so keep the test volumes small.
  const std::int64_t length = disk.partitionLength();
  std::vector<std::uint8_t> data(static_cast<std::size_t>(length));
  const platform::IoResult read = disk.handle().read(0, data);
  // A fatal assertion leaves only this helper; the calling test carries on.
  ASSERT_TRUE(read.succeeded()) << read.error;
  {
    // The block closes the stream, which flushes it; otherwise fsck.fat could see a file cut
    // short.
    std::ofstream out(image, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  // With -n fsck.fat only looks and changes nothing. A missing fsck.fat also gives a non-zero
  // status, so this fails rather than passing unchecked.
  const std::string command = "fsck.fat -n '" + image.string() + "' > /dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << "fsck.fat found faults in " << image;
  // The boot sector's signature, in the last two bytes of the first 512.
  EXPECT_EQ(data[510], 0x55);
  EXPECT_EQ(data[511], 0xAA);
}

// The driver host outlives each test, so disks left by a test that stopped at a failed assertion
// would show up in the next one's disk list. Clearing on both sides keeps the tests independent of
// their order.
class AppFlowTest : public ::testing::Test {
 protected:
  void SetUp() override { control().removeAllDisks(); }
  void TearDown() override { control().removeAllDisks(); }
};

TEST_F(AppFlowTest, VolumeFileTaskBuildsAFormattedStorageRoundedTo64KiB) {
  const auto path = RealHost::instance().scratch() / "task.vol";
  RecordingSink sink;
  const std::uint64_t number = control().createDisk();
  client::DiskDevice disk(number);
  {
    // The size is rounded down to whole blocks: 2097152 + 1000 bytes hold 32 blocks of 65536, and
    // the remaining 1000 bytes are dropped. The sink must then see a total of 32 and end at 32.
    VolumeFileTask task(sink, disk, "a1a2a3", wide(path), (2 << 20) + 1000, u"Task Vol");
    EXPECT_EQ(task.size(), std::uint64_t{2} << 20);
    task.join();
  }
  ASSERT_TRUE(sink.finished);
  EXPECT_TRUE(sink.success) << platform::utf16ToUtf8(sink.message);
  EXPECT_EQ(sink.total.load(), 32u);
  EXPECT_EQ(sink.unit.load(), 65536u);
  EXPECT_EQ(sink.last.load(), 32u);
  EXPECT_EQ(std::filesystem::file_size(path), std::uintmax_t{2} << 20);

  disk.queryInfo();
  // The volume header takes the first 4096 bytes of the container, so 2097152 bytes of file leave
  // 2093056 for data.
  EXPECT_EQ(disk.dataSize, (2 << 20) - 4096);
  EXPECT_EQ(disk.userData.getString(client::TAG_DESCRIPTION), u"Task Vol");
  expectCleanFat(disk, RealHost::instance().scratch() / "task.img");
}

TEST_F(AppFlowTest, CancelledVolumeFileTaskKeepsThePartialFileAndReportsNothing) {
  const auto path = RealHost::instance().scratch() / "cancel.vol";
  // Cancels once three blocks have been reported, so the file must end at exactly 3 × 65536 =
  // 196608 bytes, with no fourth block begun.
  RecordingSink sink(3);
  const std::uint64_t number = control().createDisk();
  client::DiskDevice disk(number);
  {
    VolumeFileTask task(sink, disk, "a1", wide(path), 4 << 20, u"never");
    task.join();
  }
  // A cancel is no failure: done() is not called at all, neither with success nor with an error.
  EXPECT_FALSE(sink.finished);
  EXPECT_EQ(std::filesystem::file_size(path), 3u * 65536);
  EXPECT_EQ(control().findDiskByPath(wide(path)), client::kNoDisk);
}

// Takes the error_code form because the file may not exist yet while a task is starting; that
// counts as size 0 instead of throwing.
std::uintmax_t sizeOf(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// The cancel question suspends the task: while it shows, nothing is written and the task cannot
// finish behind the person's back; No resumes it.
TEST_F(AppFlowTest, SuspendedTaskWritesNothingUntilResumed) {
  const auto path = RealHost::instance().scratch() / "paused.vol";
  RecordingSink sink;
  std::promise<void> started;
  std::atomic<bool> first{true};
  sink.onProgress = [&](std::uint64_t) {
    // A promise can be set only once and a second set_value would throw on the task's thread, so
    // only the first progress call gets through.
    if (first.exchange(false)) started.set_value();
  };
  const std::uint64_t number = control().createDisk();
  client::DiskDevice disk(number);
  VolumeFileTask task(sink, disk, "a1", wide(path), 64 << 20, u"paused");
  // Suspending before the first block would prove little; after this wait the task is known to be
  // in the middle of its work.
  started.get_future().wait();
  task.suspend();
  // The block under way may still land; after that the task waits at its next block.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Both the file and the progress count are noted, so a task that went on writing without
  // reporting, or reporting without writing, would be caught.
  const std::uintmax_t pausedAt = sizeOf(path);
  const int callsAt = sink.calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sizeOf(path), pausedAt);
  EXPECT_EQ(sink.calls, callsAt);
  EXPECT_FALSE(sink.finished);
  // Without this the checks above would also pass for a task that had already finished, when
  // nothing moves any more.
  EXPECT_LT(pausedAt, std::uintmax_t{64} << 20);

  task.resume();
  task.join();
  ASSERT_TRUE(sink.finished);
  EXPECT_TRUE(sink.success) << platform::utf16ToUtf8(sink.message);
  EXPECT_EQ(sizeOf(path), std::uintmax_t{64} << 20);
}

// Closing the wizard mid-creation destroys the task: it must stop at its next block, not write
// the whole file first, and report nothing to a sink that is going away.
TEST_F(AppFlowTest, DestroyingARunningTaskStopsIt) {
  const auto path = RealHost::instance().scratch() / "destroyed.vol";
  // 1 GiB is far more than 100 ms of writing should get through, so the task is still busy when it
  // is destroyed.
  const std::uintmax_t full = std::uintmax_t{1} << 30;
  RecordingSink sink;
  const std::uint64_t number = control().createDisk();
  client::DiskDevice disk(number);
  // Held by pointer so that the destructor runs at a chosen moment and its duration can be
  // measured.
  auto task = std::make_unique<VolumeFileTask>(sink, disk, "a1", wide(path), full, u"destroyed");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto before = std::chrono::steady_clock::now();
  task.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  // Measured after the destructor has returned: if the size still grew during the next 200 ms, a
  // thread would have outlived its task.
  const std::uintmax_t left = sizeOf(path);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sizeOf(path), left);
  EXPECT_LT(left, full);
  EXPECT_FALSE(sink.finished);
  EXPECT_EQ(control().findDiskByPath(wide(path)), client::kNoDisk);
  std::filesystem::remove(path);
}

// While the task formats a volume it holds it locked: another handle on the same disk can
// neither lock it nor mount it under a letter; once the task is done, the letter is given.
TEST_F(AppFlowTest, NothingMountsTheVolumeWhileItIsFormatted) {
  const auto image = RealHost::instance().makeFile("locked.img", 8 << 20);
  ASSERT_TRUE(RealHost::instance().defineRemovableDrive('L', image));
  RecordingSink sink;
  const std::uint64_t number = control().createDisk();
  client::DiskDevice disk(number);
  // Empty means not tried yet and 0 means the call went through, so a lock that failed to keep
  // others out is told apart from a callback that never ran.
  std::optional<std::int32_t> letterError, lockError;
  sink.onProgress = [&](std::uint64_t) {
    // One attempt is enough; later progress calls return at once.
    if (letterError) return;
    // A second handle on the same disk, opened while the task is held inside its progress call and
    // therefore still has the volume locked.
    client::DiskDevice other(number);
    try {
      other.assignDriveLetter(u'W');
      letterError = 0;
    } catch (const client::QuorError& error) {
      letterError = error.code();
    }
    try {
      other.lockVolume();
      lockError = 0;
    } catch (const client::QuorError& error) {
      lockError = error.code();
    }
  };
  {
    DeviceTask task(sink, control(), disk, "c5", u"L:", 8 << 20, u"Locked");
    task.join();
  }
  ASSERT_TRUE(sink.success) << platform::utf16ToUtf8(sink.message);
  // Windows error 5, access denied, for both the letter and the lock.
  EXPECT_EQ(letterError, std::optional<std::int32_t>(5));
  EXPECT_EQ(lockError, std::optional<std::int32_t>(5));
  // The same letter that was refused is now granted, so the refused attempt did not use up the
  // disk's one letter.
  disk.assignDriveLetter(u'W');
  EXPECT_NE(disk.getDriveLetter(), 0);
}

// A small file system that really runs full: tmpfs of 1 MiB in a folder of the test's own.
class FullDisk {
 public:
  // Mounting needs root. A failed mount only leaves mounted_ false, which lets the test skip
  // itself instead of failing.
  FullDisk() : folder_(RealHost::instance().scratch() / "small-fs") {
    std::filesystem::create_directories(folder_);
    mounted_ = std::system(("mount -t tmpfs -o size=1M tmpfs '" + folder_.string() + "' 2>/dev/null").c_str()) == 0;
  }
  ~FullDisk() {
    // An unmount fails while files in it are open, so disks with containers here must be removed
    // before this object goes.
    if (mounted_) std::system(("umount '" + folder_.string() + "'").c_str());
  }
  bool mounted() const { return mounted_; }
  std::filesystem::path file(const std::string& name) const { return folder_ / name; }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

TEST_F(AppFlowTest, DiskFullPastNinetyPercentAsksAndGoesOnWithWhatWasWritten) {
  FullDisk small;
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs (needs root)";
  // With room for 16 blocks, a request for 17 stops at 16/17, about 94 percent, and the question
  // is asked; a request for 32 stops at half and fails without a question, even though the sink
  // would have said yes.
  const struct {
    std::uint64_t blocks;  // requested, of 64 KiB; 16 fit
    bool answer;
    bool asked;
    bool success;
  } cases[] = {{17, true, true, true}, {17, false, true, false}, {32, true, false, false}};
  for (const auto& c : cases) {
    const auto path = small.file("full.vol");
    RecordingSink sink;
    sink.answer = c.answer;
    const std::uint64_t number = control().createDisk();
    {
      // The handle is closed at the end of this block, before the disk itself is removed below.
      client::DiskDevice disk(number);
      {
        VolumeFileTask task(sink, disk, "a1", wide(path), c.blocks * 65536, u"full");
        task.join();
      }
      ASSERT_TRUE(sink.finished) << c.blocks;
      EXPECT_EQ(sink.questions.size(), c.asked ? 1u : 0u) << c.blocks;
      if (c.asked) {
        EXPECT_EQ(sink.questions[0], std::u16string(u"Disk is Full: ") + kDiskFullQuestion);
      }
      EXPECT_EQ(sink.success, c.success) << c.blocks;
      if (c.success) {
        // After a Yes the volume is made to fit what was written: 16 blocks are 1048576 bytes,
        // less the 4096 of the header.
        EXPECT_EQ(std::filesystem::file_size(path), 16u * 65536);
        disk.queryInfo();
        EXPECT_EQ(disk.dataSize, 16 * 65536 - 4096);
      } else {
        // 112 is Windows' disk full error. A No to the question ends in the same message as a
        // failure that never asked.
        EXPECT_EQ(sink.message, client::QuorError(112).wideMessage()) << c.blocks;
      }
    }
    // The disk goes before its container, and the file is deleted so that the next case again
    // finds the full 1 MiB free.
    control().removeDisk(number);
    std::filesystem::remove(path);
  }
}

TEST_F(AppFlowTest, FailingTaskReportsTheErrorText) {
  RecordingSink sink;
  const std::uint64_t number = control().createDisk();
  client::DiskDevice disk(number);
  {
    VolumeFileTask task(sink, disk, "a1", u"/nonexistent-dir/x.vol", 1 << 20, u"x");
    task.join();
  }
  ASSERT_TRUE(sink.finished);
  EXPECT_FALSE(sink.success);
  // The failure happens on the task's thread and arrives as text through done(); join() itself
  // does not throw. A missing folder is reported as code 2, file not found.
  EXPECT_EQ(sink.message, client::QuorError(2).wideMessage());
}

TEST_F(AppFlowTest, DeviceTaskFormatsTheWholeDeviceWithProgress) {
  const auto image = RealHost::instance().makeFile("device.img", 3 << 20);
  ASSERT_TRUE(RealHost::instance().defineRemovableDrive('R', image));
  RecordingSink sink;
  {
    const std::uint64_t number = control().createDisk();
    client::DiskDevice disk(number);
    {
      // The 300 extra bytes are less than one 512-byte sector and are dropped, which leaves
      // 3145728.
      DeviceTask task(sink, control(), disk, "c5b2", u"R:", (3 << 20) + 300, u"Whole");
      EXPECT_EQ(task.size(), std::uint64_t{3} << 20);
      task.join();
    }
    ASSERT_TRUE(sink.finished);
    EXPECT_TRUE(sink.success) << platform::utf16ToUtf8(sink.message);
    EXPECT_EQ(sink.unit.load(), 512u);
    // The total is not fixed here, only that there is one and that the last report reaches it.
    EXPECT_GT(sink.total.load(), 0u);
    EXPECT_EQ(sink.last.load(), sink.total.load());
    disk.queryInfo();
    EXPECT_TRUE(disk.isDevice);
    EXPECT_EQ(disk.containerPath, u"\\??\\R:");
    expectCleanFat(disk, RealHost::instance().scratch() / "device-out.img");
  }
  // Drops the disk that holds the drive, so that the probe below reads the header from the image
  // file on its own.
  control().removeAllDisks();
  // The volume header sits at the start of the image itself.
  EXPECT_EQ(vidavezKind(control(), platform::utf8ToUtf16(image.string())), 1);
}

TEST_F(AppFlowTest, IsoImageTaskEmbedsAVolumeThatTheMarkerFinds) {
  const auto traveler = RealHost::instance().makeFile("traveler.bin", 5000);
  const auto image = RealHost::instance().scratch() / "box.iso";
  RecordingSink sink;
  // An upper limit, not the exact size: the finished image may be smaller than this but never
  // larger.
  const std::uint64_t requested = (3 << 20) + 777;
  {
    const std::uint64_t number = control().createDisk();
    client::DiskDevice disk(number);
    {
      IsoImageTask task(sink, disk, "a1a1", wide(image), requested, u"ISO BOX", wide(traveler));
      task.join();
    }
    ASSERT_TRUE(sink.finished);
    ASSERT_TRUE(sink.success) << platform::utf16ToUtf8(sink.message);
    // Progress counts sectors of 2048 bytes, the usual sector size of ISO 9660.
    EXPECT_EQ(sink.unit.load(), 2048u);
    EXPECT_EQ(sink.last.load(), sink.total.load());
    disk.queryInfo();
    EXPECT_TRUE(disk.embedded);
    expectCleanFat(disk, RealHost::instance().scratch() / "iso-volume.img");
  }
  control().removeAllDisks();
  EXPECT_LE(std::filesystem::file_size(image), requested);

  // An independent reader sees the three files, and the autorun text names the traveler.
  const std::string listing = RealHost::instance().scratch() / "iso.ls";
  ASSERT_EQ(std::system(("xorriso -indev '" + image.string() + "' -ls / > '" + listing + "' 2>/dev/null").c_str()), 0);
  std::ifstream in(listing);
  // The extra parentheses around the first iterator keep the line from being read as a function
  // declaration.
  const std::string names((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* name : {"AUTORUN.INF", "QUORTRAVEL.EXE", "QUORDISK.VOL"}) {
    EXPECT_NE(names.find(name), std::string::npos) << names;
  }
  EXPECT_EQ(travelerAutorunText(u"quordisk.vol"),
            u"[AutoRun]\naction=Mount Quorvane Disk\nicon=\"quortravel.exe,-2\"\nlabel=Quorvane Box\n"
            u"open=quortravel.exe quordisk.vol -hidegui -travelmode \n");

  const std::optional<imaging::IsoMarker> marker = imaging::readIsoMarker(image.string());
  ASSERT_TRUE(marker.has_value());
  // The three results of vidavezKind in these tests: 1 for a volume header at the start, 2 for an
  // image with an embedded volume, 0 for a plain file.
  EXPECT_EQ(vidavezKind(control(), wide(image)), 2);
  EXPECT_EQ(vidavezKind(control(), wide(traveler)), 0);
}

TEST_F(AppFlowTest, IsoImageTaskRefusesASizeTheFilesDoNotFitIn) {
  const auto traveler = RealHost::instance().makeFile("big-traveler.bin", 200000);
  RecordingSink sink;
  const std::uint64_t number = control().createDisk();
  client::DiskDevice disk(number);
  {
    // The traveler alone has 200000 bytes, so no volume of whatever size could fit into 150000.
    IsoImageTask task(sink, disk, "a1", wide(RealHost::instance().scratch() / "small.iso"), 150000, u"x",
                      wide(traveler));
    task.join();
  }
  ASSERT_TRUE(sink.finished);
  EXPECT_FALSE(sink.success);
  // The error's text, then what the person needs to choose a size that fits.
  EXPECT_EQ(sink.message, u"FATAL ERROR. Invalid image size.\n" + isoSizeNote(200000));
  EXPECT_NE(platform::utf16ToUtf8(sink.message).find("the smallest image is"), std::string::npos);
}

// Enters scripted PINs on a text keypad; records what a window would have shown.
class ScriptedUi : public OpenUi {
 public:
  explicit ScriptedUi(std::vector<std::vector<std::uint32_t>> entries) : entries_(std::move(entries)) {}

  void showError(const std::u16string& text) override { errors.push_back(text); }
  // Submits the scripted entries in order and stops at the first one accepted. Running out of
  // entries returns false, just as a person closing the keypad would. Only the messages of refused
  // entries are kept.
  bool runKeypad(const KeypadLayout& layout, const std::u16string& name, const std::u16string&,
                 const std::string& prompt, PinValidator& validator) override {
    ++keypads;
    shownName = name;
    shownPrompt = prompt;
    keypad.setLayout(layout);
    for (const auto& entry : entries_) {
      std::string message;
      if (keypad.submit(entry, validator, message)) return true;
      messages.push_back(message);
    }
    return false;
  }
  void openCancelled() override { ++cancelled; }
  void vidavezsChanged() override { ++changes; }

  TextKeypad keypad;
  std::vector<std::u16string> errors;
  std::vector<std::string> messages;
  std::u16string shownName;
  std::string shownPrompt;
  // keypads lets a test show that an open was settled before a PIN was ever asked for.
  int keypads = 0, cancelled = 0, changes = 0;

 private:
  std::vector<std::vector<std::uint32_t>> entries_;
};

class OpenFlowTest : public AppFlowTest {
 protected:
  // Leaves a closed 1 MiB storage behind, with no disk attached. Its password "a4a2" is what the
  // entry {4, 2} opens.
  std::filesystem::path makeStorage(const std::string& file) {
    const auto path = RealHost::instance().makeFile(file, 1 << 20);
    const std::uint64_t number = control().createDisk();
    {
      // The block closes the handle before the disk is removed.
      client::DiskDevice disk(number);
      disk.attach(wide(path), false, 0, 0);
      disk.createWithPassword("a4a2", u"Open Me");
    }
    control().removeDisk(number);
    return path;
  }
};

TEST_F(OpenFlowTest, RightPinOpensAfterAWrongOneAndASecondOpenIsIgnored) {
  const auto path = makeStorage("open.vol");
  // The first entry is wrong and the second right, so one message and one change are expected.
  ScriptedUi ui({{4, 3}, {4, 2}});
  const OpenResult result = openVidavez(control(), ui, wide(path), 0, false);
  EXPECT_EQ(result.outcome, OpenResult::Opened);
  EXPECT_EQ(ui.shownName, u"Open Me");
  EXPECT_EQ(ui.shownPrompt, "Enter Pin code");
  EXPECT_EQ(ui.messages, std::vector<std::string>{"Invalid Pincode"});
  EXPECT_EQ(ui.changes, 1);
  // The disk of the wrong attempt is gone; only the opened one is left.
  EXPECT_EQ(control().listDisks(), std::vector<std::uint64_t>{result.disk});
  EXPECT_EQ(control().findDiskByPath(wide(path)), result.disk);

  // The right PIN is scripted, yet no keypad may appear: that the file is already open is found
  // out first.
  ScriptedUi again({{4, 2}});
  EXPECT_EQ(openVidavez(control(), again, wide(path), 0, false).outcome, OpenResult::AlreadyOpen);
  EXPECT_EQ(again.keypads, 0);

  removeVidavez(control(), ui, result.disk, true);
  EXPECT_TRUE(control().listDisks().empty());
  EXPECT_EQ(ui.changes, 2);
}

TEST_F(OpenFlowTest, PlainFileIsNotAStorageAndAClosedKeypadCancels) {
  const auto plain = RealHost::instance().makeFile("plain.dat", 1 << 20);
  // An empty script is enough, since the file must be refused before a keypad is shown.
  ScriptedUi ui({});
  EXPECT_EQ(openVidavez(control(), ui, wide(plain), 0, false).outcome, OpenResult::NotVidavez);
  EXPECT_EQ(ui.errors, std::vector<std::u16string>{u"Not Quorvane Disk"});
  EXPECT_EQ(ui.keypads, 0);

  const auto path = makeStorage("cancel-open.vol");
  // One wrong entry and then nothing more, which counts as closing the keypad. The disk made for
  // the attempt must not stay behind.
  ScriptedUi closing({{1, 1, 1}});
  EXPECT_EQ(openVidavez(control(), closing, wide(path), 0, true).outcome, OpenResult::Cancelled);
  EXPECT_EQ(closing.cancelled, 1);
  EXPECT_TRUE(control().listDisks().empty());
}

TEST_F(OpenFlowTest, AnIsoImageOpensItsEmbeddedVolume) {
  const auto traveler = RealHost::instance().makeFile("t.bin", 3000);
  const auto image = RealHost::instance().scratch() / "open.iso";
  RecordingSink sink;
  {
    const std::uint64_t number = control().createDisk();
    client::DiskDevice disk(number);
    {
      IsoImageTask task(sink, disk, "a7", wide(image), 2 << 20, u"Disc", wide(traveler));
      task.join();
    }
    ASSERT_TRUE(sink.success) << platform::utf16ToUtf8(sink.message);
  }
  control().removeAllDisks();

  ScriptedUi ui({std::vector<std::uint32_t>{7}});
  const OpenResult result = openVidavez(control(), ui, wide(image), 0, true);
  ASSERT_EQ(result.outcome, OpenResult::Opened);
  EXPECT_EQ(ui.shownName, u"Disc");
  // A handle of the test's own, opened by the number the result carries, to ask the driver what it
  // attached.
  client::DiskDevice disk(result.disk);
  disk.queryInfo();
  EXPECT_TRUE(disk.embedded);
  // The driver must have mounted the volume at the very offset the image's marker gives.
  EXPECT_EQ(static_cast<std::uint64_t>(disk.volumeOffset), imaging::readIsoMarker(image.string())->offset);
}

TEST_F(OpenFlowTest, RemovingADiskWithoutContainerStillRemovesIt) {
  const std::uint64_t number = control().createDisk();
  ScriptedUi ui({});
  removeVidavez(control(), ui, number, false);
  EXPECT_TRUE(control().listDisks().empty());
  // No storage was open on this disk, so the list people see has not changed and nobody is told.
  EXPECT_EQ(ui.changes, 0);
}

TEST(TextKeypadTest, ShowsEveryKeyWithItsPicturesAndRefusesMoreThan31Digits) {
  TextKeypad keypad;
  keypad.setLayout(KeypadLayout({9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  const std::string text = keypad.render();
  EXPECT_NE(text.find("[0] lizard     guitar"), std::string::npos) << text;
  EXPECT_NE(text.find("[9] fish       candle"), std::string::npos) << text;
  // Key 0 is drawn after key 1, although it is the lowest digit.
  EXPECT_LT(text.find("[1]"), text.find("[0]"));

  // Accepts everything and keeps the digits it was given, so the test can tell what got through
  // the keypad.
  struct Accepting : PinValidator {
    bool validate(PinKeypad& keypad, std::string&) override {
      seen = keypad.digitsText();
      return true;
    }
    std::string seen;
  } validator;
  std::string message;
  // Parentheses matter here: they make 31 sevens, where braces would make the two values 31 and 7.
  EXPECT_TRUE(keypad.submit(std::vector<std::uint32_t>(31, 7), validator, message));
  EXPECT_EQ(validator.seen, std::string(31, '7'));
  // One digit more is "Too Long", as on the window keypad, and nothing reaches the validator.
  validator.seen.clear();
  EXPECT_FALSE(keypad.submit(std::vector<std::uint32_t>(32, 7), validator, message));
  EXPECT_EQ(message, kTooLongText);
  EXPECT_EQ(validator.seen, "");
  // An entry without digits is refused as well.
  EXPECT_FALSE(keypad.submit({}, validator, message));
}

}  // namespace
}  // namespace quor::app
