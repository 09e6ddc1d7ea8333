#include "cli/quorctl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/creation_task.h"
#include "app/driver_management.h"
#include "app/vidavez_open.h"
#include "cli/arguments.h"
#include "quor/platform/drive_holders.h"
#include "cli/json_output.h"
#include "cli/path_messages.h"
#include "cli/service_command.h"
#include "cli/terminal_keypad.h"
#include "cli/terminal_output.h"
#include "cli/terminal_prompts.h"
#include "quor/client/control_device.h"
#include "quor/client/disk_device.h"
#include "quor/client/driver_codes.h"
#include "quor/client/file_utils.h"
#include "quor/burning/disc_recorder.h"
#include "quor/client/quor_error.h"
#include "quor/client/registry_key.h"
#include "quor/client/settings_store.h"
#include "quor/platform/device_handle.h"
#include "quor/platform/files.h"
#include "quor/platform/process.h"
#include "quor/platform/runtime_root.h"
#include "quor/platform/utf.h"
#include "quor/platform/win_error.h"

namespace quor::cli {

namespace {

using platform::folderHolders;
using platform::Holder;
using platform::holdersText;

// The smallest storage, as the create wizard allows.
constexpr std::uint64_t kMinimumSize = 2ULL << 20;

std::atomic<bool> interrupted{false};

void onInterrupt(int) { interrupted = true; }

int fail(const std::string& message, int status = kExitFailure) {
  std::cerr << "quorctl: " << message << "\n";
  return status;
}

// Set once the control device opened: from then on a failure may come from the driver going away.
bool driverReached = false;

// The control device, opened now so that a missing driver is told as such.
void openControl(client::ControlDevice& control) {
  try {
    control.open();
  } catch (const client::QuorError& error) {
    const std::u16string socket = platform::utf8ToUtf16(platform::hostSocketPath());
    // A host of another user refuses the connection, and its folder keeps others from the socket.
    if (error.code() == platform::ERROR_ACCESS_DENIED) {
      throw client::QuorError(error.code(),
                              u"Access is denied. The Quorvane driver at " + socket + u" does not serve this user");
    }
    if (error.code() != platform::ERROR_FILE_NOT_FOUND) throw;
    throw client::QuorError(error.code(), u"The Quorvane driver is not running (" + socket + u" is missing)");
  }
  driverReached = true;
}

// The path the command works on, once the driver answered; failures are told about it.
std::u16string subjectPath;

// A text about subjectPath: "PATH: text (what is missing on the way)"; the text alone without one.
std::string aboutSubject(const std::string& text) {
  if (subjectPath.empty()) return text;
  return pathFailure(narrow(subjectPath), platform::localPath(subjectPath), text,
                     platform::runtimeDirectory() + "/dosdevices");
}

// A failure's text; when the driver that answered before answers no longer, that is the news, and
// the failure's own text (a lost connection) only its detail.
std::string explained(const std::u16string& message) {
  std::unique_ptr<platform::DeviceHandle> probe;
  if (driverReached && platform::DeviceHandle::open(client::kControlDevicePath, &probe) != 0) {
    return "The Quorvane driver stopped: " + narrow(message);
  }
  return aboutSubject(narrow(message));
}

// The lowest letter from C to Z that no volume uses, or 0.
char16_t firstFreeLetter() {
  const std::uint32_t used = client::logicalDrives();
  for (char16_t c = u'C'; c <= u'Z'; ++c) {
    if ((used & (1u << (c - u'A'))) == 0) return c;
  }
  return 0;
}

// The folder where a drive's files are, when its file system is mounted there: the host makes the
// folder before it mounts, and leaves it empty when the mount fails, so the folder alone says
// nothing. A mounted folder lies on another device than the folder it is in.
std::string driveFolder(char letter) {
  if (letter == 0) return {};
  const std::string folder = platform::runtimeDirectory() + "/drives/" + letter;
  struct stat info {};
  struct stat parent {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
  if (::stat((folder + "/..").c_str(), &parent) != 0 || parent.st_dev == info.st_dev) return {};
  return folder;
}

// An open storage as the driver describes it; only its number when it has no container yet.
StorageReport describeDisk(std::uint64_t number) {
  StorageReport report;
  report.disk = number;
  client::DiskDevice disk(number);
  try {
    disk.queryInfo();
    report.path = narrow(client::toWin32Path(disk.containerPath));
    report.name = narrow(disk.userData.getString(client::TAG_DESCRIPTION));
    report.size = static_cast<std::uint64_t>(disk.dataSize);
    report.readOnly = disk.readOnly;
    report.letter = static_cast<char>(disk.driveLetter);
  } catch (const client::QuorError& error) {
    if (error.code() != platform::ERROR_NOT_READY) throw;
  }
  report.folder = driveFolder(report.letter);
  return report;
}

// The open storages this user may see; the driver refuses to describe other users' storages.
std::vector<StorageReport> visibleStorages(client::ControlDevice& control) {
  std::vector<StorageReport> storages;
  for (std::uint64_t number : control.listDisks()) {
    try {
      storages.push_back(describeDisk(number));
    } catch (const client::QuorError& error) {
      if (error.code() != platform::ERROR_ACCESS_DENIED) throw;
    }
  }
  return storages;
}

// Why a storage that opened has no folder, and what to do about it. The host tells why its mount
// failed; only a host too old to tell leaves a guess from what this process may do with /dev/fuse.
std::string missingFolderText(const StorageReport& storage) {
  const std::string opened = "the storage is open as disk " + std::to_string(storage.disk) +
                             (storage.letter != 0 ? std::string(", drive ") + storage.letter + ":" : std::string()) +
                             ", but its files have no folder: ";
  const std::string failure = app::driveMountFailureText(static_cast<char16_t>(storage.letter));
  if (!failure.empty()) return opened + failure;
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    const int why = errno;
    return opened + "the driver host cannot mount drives, as this machine has no usable /dev/fuse (" +
           std::strerror(why) + ")" + app::kFuseAdvice;
  }
  return opened +
         "the driver host could not mount its file system. Its messages tell why (the host's standard "
         "error, or " +
         platform::runtimeDirectory() + "/services/quorvane.log for the driver service).";
}

// What create and open print once a storage is open: its disk, drive and folder on standard
// output, and on standard error why it has no folder when it has none.
void reportOpened(const StorageReport& storage, bool json, bool alreadyOpen) {
  std::cout << (json ? openedJson(storage, alreadyOpen) : openedText(storage)) << std::flush;
  if (storage.folder.empty()) std::cerr << "quorctl: " << missingFolderText(storage) << "\n";
}

std::u16string absolutePath(const std::string& path) {
  std::string full = path;
  if (!path.empty() && path[0] != '/' && !(path.size() >= 2 && path[1] == ':')) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) full = std::string(cwd) + "/" + path;
  }
  return platform::utf8ToUtf16(full);
}

// What stands in the way of a storage at path that quorctl can tell before the driver looks (a FIFO
// would hold up whoever reads it); empty for a drive alone ("X:"), which names a device.
std::string unusableStorage(const std::u16string& path, bool forCreate) {
  if (path.size() <= 2) return {};
  return unusablePath(narrow(path), platform::localPath(path), forCreate);
}

// What to tell when the driver found no storage at path. A path that cannot be read at all
// (missing, not permitted, a folder) is reported with the system's reason, the rest is "Not
// Quorvane Disk": reading the user data of a header that is not a storage's fails with code 31,
// any other failure comes from the path itself.
int reportNotVidavez(client::ControlDevice& control, const std::u16string& path) {
  try {
    control.readUserData(path, 0);
  } catch (const client::QuorError& error) {
    if (error.code() != platform::ERROR_GEN_FAILURE) return fail(aboutSubject(narrow(error.wideMessage())));
  }
  return fail(aboutSubject(narrow(app::kNotVidavezText)), kExitNotVidavez);
}

// The largest storage of this kind that path can take: the device's size for a whole device,
// else the space a file can have there, and at most 4 GiB for an ISO image.
std::uint64_t largestSize(client::ControlDevice& control, const std::string& kind, const std::u16string& path) {
  if (kind == "device") return static_cast<std::uint64_t>(std::max<std::int64_t>(0, control.getDeviceSize(path)));
  std::int32_t error = 0;
  const std::uint64_t space = client::maxVidavezSize(path, &error);
  if (space == 0 && error != 0) throw client::QuorError(error);
  return kind == "iso" ? std::min<std::uint64_t>(space, 4ULL << 30) : space;
}

// A file that this create made itself: removed again unless the storage in it was completed, and
// only while it is still the file that was made (never a file that took its name since).
class CreatedFile {
 public:
  // Makes the file, which must not exist yet, readable and writable by its owner only.
  explicit CreatedFile(std::string path) : path_(std::move(path)) {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw client::QuorError(platform::lastErrorFromErrno());
    struct stat info {};
    const bool known = ::fstat(fd, &info) == 0;
    ::close(fd);
    if (!known) {
      ::unlink(path_.c_str());
      throw client::QuorError(platform::lastErrorFromErrno());
    }
    device_ = info.st_dev;
    inode_ = info.st_ino;
  }
  ~CreatedFile() {
    if (kept_) return;
    struct stat info {};
    if (::lstat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_) ::unlink(path_.c_str());
  }
  CreatedFile(const CreatedFile&) = delete;
  CreatedFile& operator=(const CreatedFile&) = delete;
  void keep() { kept_ = true; }

 private:
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool kept_ = false;
};

// Refuses a location before anything is written there; 0 when creating may go on.
int refusedLocation(const app::LocationCheck& check, const std::u16string& path, bool force) {
  switch (check.verdict) {
    case app::LocationVerdict::Free:
      return 0;
    case app::LocationVerdict::Existing:
      if (force) return 0;
      return fail(narrow(check.message) + "\nquorctl: nothing was written; give --force to overwrite " + narrow(path));
    case app::LocationVerdict::Folder:
      return fail(aboutSubject(client::formatWindowsError(platform::ERROR_ACCESS_DENIED)));
    case app::LocationVerdict::Online:
    case app::LocationVerdict::NoAccess:
      break;
  }
  // The wizard's texts name the path; a bare system text gets it in front.
  const std::string text = narrow(check.message);
  return fail(text.find(narrow(path)) == std::string::npos ? aboutSubject(text) : text);
}

int commandCreate(Arguments& args) {
  const auto name = args.option("--name");
  const auto sizeText = args.option("--size");
  const std::string kind = args.option("--kind").value_or("file");
  const auto travelerOption = args.option("--traveler");
  const bool pinFromStdin = args.flag("--pin-stdin");
  const bool force = args.flag("--force");
  const bool json = args.flag("--json");
  const auto rest = args.positionals(1);
  if (!name || !sizeText) throw UsageError{"create needs --name and --size"};
  if (kind != "file" && kind != "device" && kind != "iso") throw UsageError{"--kind must be file, device or iso"};
  if (travelerOption && kind != "iso") throw UsageError{"--traveler goes with --kind iso"};
  const std::u16string traveler = travelerOption
                                      ? absolutePath(*travelerOption)
                                      : app::travelerProgramPath(platform::utf8ToUtf16(platform::moduleDirectory()));
  const std::uint64_t size = sizeArgument(*sizeText);
  if (size < kMinimumSize) throw UsageError{"--size must be at least 2 MiB"};
  const std::u16string path = absolutePath(rest[0]);
  if (const std::string unusable = unusableStorage(path, true); !unusable.empty()) return fail(unusable);

  client::ControlDevice control;
  openControl(control);
  subjectPath = path;
  // Every check that can refuse the location comes before the first byte is written there.
  const app::LocationCheck location = app::checkLocation(control, path, kind == "device");
  if (const int status = refusedLocation(location, path, force)) return status;
  // A file task would otherwise fill the file system up to the last block before it failed.
  const std::uint64_t largest = largestSize(control, kind, path);
  if (size > largest) {
    return fail("--size " + *sizeText + " is more than the " + narrow(client::formatSize(largest, true)) + " (" +
                std::to_string(largest) + " bytes) available for " + narrow(path));
  }
  if (kind == "iso" && ::access(platform::utf16ToUtf8(traveler).c_str(), R_OK) != 0) {
    const std::int32_t why = platform::windowsErrorFromErrno(errno);
    subjectPath = traveler;
    return fail(aboutSubject(client::formatWindowsError(why)) +
                " (the traveler program that --kind iso puts on the image; name one with --traveler FILE)");
  }
  std::optional<std::uint64_t> travelerBytes;
  if (struct stat info{}; kind == "iso" && ::stat(platform::utf16ToUtf8(traveler).c_str(), &info) == 0) {
    travelerBytes = static_cast<std::uint64_t>(info.st_size);
    if (size < app::smallestIsoImageSize(*travelerBytes)) {
      return fail("--size " + *sizeText + " is too small for an ISO image. " +
                  narrow(app::isoSizeNote(*travelerBytes)));
    }
  }
  const std::string password = choosePassword(pinFromStdin);
  if (password.empty()) return fail("PIN entry abandoned", kExitRefused);

  // From here on an interrupt cancels the task between blocks, so that the disk is removed again;
  // blocking calls resume after the signal.
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  std::optional<CreatedFile> created;
  if (location.verdict == app::LocationVerdict::Free && kind != "device") created.emplace(platform::localPath(path));
  const std::uint64_t number = control.createDisk();
  CliSink sink(interrupted);
  {
    client::DiskDevice disk(number);
    {
      std::unique_ptr<app::CreationTask> task;
      if (kind == "file") {
        task = std::make_unique<app::VolumeFileTask>(sink, disk, password, path, size, platform::utf8ToUtf16(*name));
      } else if (kind == "iso") {
        task = std::make_unique<app::IsoImageTask>(sink, disk, password, path, size, platform::utf8ToUtf16(*name),
                                                   traveler);
      } else {
        task =
            std::make_unique<app::DeviceTask>(sink, control, disk, password, path, size, platform::utf8ToUtf16(*name));
      }
      task->join();
    }
    if (interrupted || !sink.success()) {
      const std::string why = interrupted ? std::string("creation cancelled") : explained(sink.message());
      disk.close();
      try {
        control.removeDisk(number);
      } catch (const client::QuorError&) {
        // The task's failure comes first; a driver that cannot remove the disk is told after it.
        fail(why);
        throw;
      }
      return fail(why, interrupted ? kExitCancelled : kExitFailure);
    }
    if (created) created->keep();
    try {
      const char16_t wanted = firstFreeLetter();
      if (wanted != 0) disk.assignDriveLetter(wanted);
    } catch (const client::QuorError& error) {
      // The storage is made and stays open under its number; only the letter is missing.
      StorageReport bare;
      bare.disk = number;
      std::cout << (json ? openedJson(bare, false) : openedText(bare));
      return fail("the storage was created but got no drive letter: " + narrow(error.wideMessage()));
    }
    reportOpened(describeDisk(number), json, false);
    if (travelerBytes) std::cerr << "quorctl: " << narrow(app::isoSizeNote(*travelerBytes)) << "\n";
  }
  return kExitOk;
}

class CliOpenUi : public app::OpenUi {
 public:
  explicit CliOpenUi(bool pinFromStdin) : pinFromStdin_(pinFromStdin) {}

  // The one failure the open flow shows is "Not Quorvane Disk", which commandOpen words itself.
  void showError(const std::u16string&) override {}

  bool runKeypad(const app::KeypadLayout& layout, const std::u16string& name, const std::u16string& location,
                 const std::string& prompt, app::PinValidator& validator) override {
    app::TextKeypad keypad;
    keypad.setLayout(layout);
    keypad.setPrompt(prompt);
    if (pinFromStdin_) {
      std::string message;
      if (keypad.submit(readPinLine(std::cin), validator, message)) return true;
      if (!keypad.errors().empty()) {
        failure_ = narrow(keypad.errors().back());
      } else {
        refusal_ = message.empty() ? "the storage could not be opened" : message;
      }
      return false;
    }
    if (!TerminalKeypad::available()) throw UsageError{"no terminal for the keypad: use --pin-stdin"};
    std::cerr << "Name: " << narrow(name) << "\nLocation: " << narrow(location) << "\n";
    TerminalKeypad terminal;
    std::string message;
    unsigned refuse = 0;
    while (true) {
      const std::size_t errorsBefore = keypad.errors().size();
      const auto entry = terminal.readEntry(keypad, message, refuse);
      if (!entry) {
        refusal_ = "PIN entry abandoned";
        return false;
      }
      if (keypad.submit(*entry, validator, message)) return true;
      if (keypad.errors().size() != errorsBefore) {
        // The driver kept failing: its text is the answer, as the keypad's error box would be.
        failure_ = narrow(keypad.errors().back());
        return false;
      }
      // The keypad refuses keys while the message shows.
      refuse = message.empty() ? 0 : keypad.messageDuration();
    }
  }

  const std::string& refusal() const { return refusal_; }
  // The driver's failure that ended the entry; empty when the PIN was refused or abandoned.
  const std::string& failure() const { return failure_; }

 private:
  bool pinFromStdin_;
  std::string refusal_;
  std::string failure_;
};

// Why the driver opened subjectPath read-only though the person did not ask for it: the driver
// falls back to reading when it may not write.
std::string readOnlyReason() {
  const std::string local = platform::localPath(subjectPath);
  if (::access(local.c_str(), W_OK) != 0) {
    const int why = errno;
    return "opened read-only: you may not write to it (" + std::string(std::strerror(why)) +
           "); the drive's files can be read, not changed";
  }
  return "opened read-only: another program has it open for writing, or its device is write-protected; the "
         "drive's files can be read, not changed";
}

int commandOpen(Arguments& args) {
  const bool readOnly = args.flag("--readonly");
  const bool pinFromStdin = args.flag("--pin-stdin");
  const auto letterText = args.option("--letter");
  const bool json = args.flag("--json");
  const auto rest = args.positionals(1);
  const char16_t letter = letterText ? driveLetterArgument(*letterText) : 0;
  const std::u16string path = absolutePath(rest[0]);
  if (const std::string unusable = unusableStorage(path, false); !unusable.empty())
    return fail(unusable, kExitNotVidavez);

  client::ControlDevice control;
  openControl(control);
  subjectPath = path;
  CliOpenUi ui(pinFromStdin);
  const app::OpenResult result = app::openVidavez(control, ui, path, letter, readOnly);
  switch (result.outcome) {
    case app::OpenResult::Opened: {
      const StorageReport opened = describeDisk(result.disk);
      reportOpened(opened, json, false);
      if (letter != 0 && opened.letter != static_cast<char>(letter)) {
        std::cerr << "quorctl: drive " << static_cast<char>(letter) << ": is in use; the storage got "
                  << (opened.letter != 0 ? std::string("drive ") + opened.letter + ":" : std::string("no drive"))
                  << " instead\n";
      }
      if (opened.readOnly && !readOnly) std::cerr << "quorctl: " << aboutSubject(readOnlyReason()) << "\n";
      return kExitOk;
    }
    case app::OpenResult::AlreadyOpen: {
      const StorageReport open = describeDisk(control.findDiskByPath(path));
      std::cerr << "quorctl: " << narrow(path) << " is already open as disk " << open.disk
                << (open.letter != 0 ? std::string(", drive ") + open.letter + ":" : std::string())
                << (open.readOnly ? ", read-only" : "") << "\n";
      reportOpened(open, json, true);
      return kExitOk;
    }
    case app::OpenResult::NotVidavez:
      return reportNotVidavez(control, path);
    case app::OpenResult::Cancelled:
      break;
  }
  if (!ui.failure().empty()) return fail(explained(platform::utf8ToUtf16(ui.failure())));
  return fail(ui.refusal(), kExitRefused);
}

// A FILETIME as "YYYY-MM-DDTHH:MM:SSZ"; empty for none.
std::string isoTime(std::uint64_t fileTime) {
  if (fileTime == 0) return {};
  const std::int64_t seconds = static_cast<std::int64_t>(fileTime / 10000000ULL) - 11644473600LL;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return {};
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

int commandList(Arguments& args) {
  const bool json = args.flag("--json");
  const bool bytes = args.flag("--bytes");
  args.positionals(0);
  if (json && bytes) throw UsageError{"--json and --bytes exclude each other"};
  client::ControlDevice control;
  openControl(control);
  const std::vector<StorageReport> storages = visibleStorages(control);
  if (json) {
    std::cout << listJson(storages);
  } else if (bytes || isatty(STDOUT_FILENO) == 0) {
    std::cout << listTabSeparated(storages);
  } else {
    std::cout << listTable(storages);
  }
  return kExitOk;
}

int commandInfo(Arguments& args) {
  const bool json = args.flag("--json");
  const auto rest = args.positionals(1);
  const std::u16string path = absolutePath(rest[0]);
  if (const std::string unusable = unusableStorage(path, false); !unusable.empty())
    return fail(unusable, kExitNotVidavez);
  client::ControlDevice control;
  openControl(control);
  subjectPath = path;
  // An open storage's container is held by its disk, so its header is read through the disk.
  const std::uint64_t disk = control.findDiskByPath(path);
  client::UserDataList data;
  app::VidavezLocation location;
  if (disk != client::kNoDisk) {
    client::DiskDevice open(disk);
    open.queryInfo();
    data = open.userData;
    location.offset = static_cast<std::uint64_t>(open.volumeOffset);
    location.kind = open.embedded ? 2 : 1;
  } else {
    location = app::locateVidavez(control, path);
    if (location.kind == 0) return reportNotVidavez(control, path);
    data = control.readUserData(path, location.offset);
  }
  StorageInfo info;
  info.path = narrow(path);
  info.inImage = location.kind == 2;
  info.offset = location.offset;
  info.name = narrow(data.getString(client::TAG_DESCRIPTION));
  info.creator = narrow(data.getString(client::TAG_CREATOR));
  info.created = isoTime(data.getU64(client::TAG_CREATION_TIME));
  if (disk != client::kNoDisk) info.disk = disk;
  std::cout << (json ? infoJson(info) : infoText(info));
  return kExitOk;
}

class QuietUi : public app::OpenUi {
 public:
  void showError(const std::u16string& text) override { std::cerr << "quorctl: " << narrow(text) << "\n"; }
  bool runKeypad(const app::KeypadLayout&, const std::u16string&, const std::u16string&, const std::string&,
                 app::PinValidator&) override {
    return false;
  }
};

// How long remove waits for the programs that use a drive before it gives up (or, forced, goes on).
constexpr unsigned kBusyWaitSeconds = 10;

std::string driveName(const StorageReport& storage) { return std::string("drive ") + storage.letter + ":"; }

// The programs inside each storage's folder once they let go or the wait is over; storages that
// are free have no entry. While it waits it says who it waits for.
std::map<std::uint64_t, std::vector<Holder>> waitForHolders(const std::vector<StorageReport>& storages,
                                                            unsigned seconds) {
  std::map<std::uint64_t, std::vector<Holder>> busy;
  const auto look = [&] {
    busy.clear();
    for (const auto& s : storages) {
      if (s.folder.empty()) continue;
      auto holders = folderHolders(s.folder);
      if (!holders.empty()) busy[s.disk] = std::move(holders);
    }
  };
  look();
  if (busy.empty() || seconds == 0) return busy;
  for (const auto& s : storages) {
    if (busy.count(s.disk) != 0) {
      std::cerr << "quorctl: " << driveName(s) << " is in use by: " << holdersText(busy[s.disk]) << "; waiting up to "
                << seconds << " s for them to let go...\n";
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!busy.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    look();
  }
  return busy;
}

// What was done, on standard output: "removed disk N (drive X:): files written back to PATH, drive taken down".
void reportRemoved(const StorageReport& storage) {
  std::cout << "removed disk " << storage.disk;
  if (storage.letter != 0) std::cout << " (" << driveName(storage) << ")";
  if (!storage.path.empty()) std::cout << ": files written back to " << storage.path;
  if (storage.letter != 0) std::cout << (storage.path.empty() ? ": " : ", ") << "drive taken down";
  std::cout << "\n";
}

// A storage the driver kept open because its drive's files could not all be written to the
// container: what happened, and what lets the next removal succeed.
int failStayedOpen(const StorageReport& storage, const client::QuorError& error) {
  const std::string where = storage.path.empty() ? std::string() : " (" + storage.path + ")";
  return fail(driveName(storage) + where + ": " + explained(error.wideMessage()));
}

bool stillOpen(client::ControlDevice& control, std::uint64_t disk) {
  const auto disks = control.listDisks();
  return std::find(disks.begin(), disks.end(), disk) != disks.end();
}

// Removes the storages whose drives no program uses any more; with force all of them, telling
// whom it takes a drive away from. Without force a drive still in use stays, as umount leaves a
// busy file system.
int removeStorages(client::ControlDevice& control, const std::vector<StorageReport>& storages, bool all, bool force,
                   unsigned waitSeconds) {
  const auto busy = waitForHolders(storages, waitSeconds);
  int status = kExitOk;
  QuietUi ui;
  if (all && (busy.empty() || force)) {
    for (const auto& s : storages) {
      if (busy.count(s.disk) != 0) {
        std::cerr << "quorctl: taking " << driveName(s) << " down under " << holdersText(busy.at(s.disk))
                  << "; for them its folder is gone\n";
      }
    }
    try {
      const std::uint32_t held = control.removeAllDisks();
      for (const auto& s : storages) reportRemoved(s);
      if (held != 0) std::cerr << "quorctl: " << held << " removed disk(s) are still held open\n";
      return kExitOk;
    } catch (const client::QuorError& error) {
      // The driver removed every other storage and kept those whose write-back failed.
      for (const auto& s : storages) {
        if (stillOpen(control, s.disk)) {
          status = failStayedOpen(s, error);
        } else {
          reportRemoved(s);
        }
      }
      if (status == kExitOk) throw;
      return status;
    }
  }
  for (const auto& s : storages) {
    const auto holders = busy.find(s.disk);
    if (holders != busy.end() && !force) {
      status = fail(driveName(s) + " is still in use by: " + holdersText(holders->second) +
                    "; it stays open. Close their files there or leave its folder " + s.folder +
                    ", then remove it again, or add --force to take it down under them");
      continue;
    }
    if (holders != busy.end()) {
      std::cerr << "quorctl: taking " << driveName(s) << " down under " << holdersText(holders->second)
                << "; for them its folder is gone\n";
    }
    try {
      app::removeVidavez(control, ui, s.disk, false);
    } catch (const client::QuorError& error) {
      if (error.code() == platform::ERROR_ACCESS_DENIED || !stillOpen(control, s.disk)) throw;
      status = failStayedOpen(s, error);
      continue;
    }
    reportRemoved(s);
  }
  return status;
}

// The storage as far as this user may see it; what the driver refuses to describe is removed by
// number alone, and the driver's removal then answers for it.
StorageReport describeForRemoval(std::uint64_t number) {
  try {
    return describeDisk(number);
  } catch (const client::QuorError&) {
    StorageReport bare;
    bare.disk = number;
    return bare;
  }
}

int commandRemove(Arguments& args) {
  const bool all = args.flag("--all");
  const bool force = args.flag("--force");
  const auto waitText = args.option("--wait");
  const unsigned waitSeconds = waitText ? secondsArgument(*waitText, "--wait") : kBusyWaitSeconds;
  client::ControlDevice control;
  openControl(control);
  if (all) {
    args.positionals(0);
    const std::vector<StorageReport> storages = visibleStorages(control);
    return removeStorages(control, storages, true, force, waitSeconds);
  }
  const auto rest = args.positionals(1);
  const std::string& target = rest[0];
  const bool isLetter = (target.size() == 1 || (target.size() == 2 && target[1] == ':')) &&
                        std::isalpha(static_cast<unsigned char>(target[0]));
  if (isLetter) {
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(target[0])));
    const std::uint64_t number = control.findDiskByDriveLetter(static_cast<char16_t>(letter));
    if (number == client::kNoDisk) return fail(std::string("no open storage at drive ") + letter + ":");
    return removeStorages(control, {describeForRemoval(number)}, false, force, waitSeconds);
  }
  std::uint64_t number = 0;
  try {
    std::size_t used = 0;
    number = std::stoull(rest[0], &used, 10);
    if (used != rest[0].size()) throw UsageError{"bad disk number " + rest[0]};
  } catch (const std::logic_error&) {
    throw UsageError{"bad disk number " + rest[0]};
  }
  const auto disks = control.listDisks();
  if (std::find(disks.begin(), disks.end(), number) == disks.end()) {
    return fail("no open storage with disk number " + rest[0]);
  }
  return removeStorages(control, {describeForRemoval(number)}, false, force, waitSeconds);
}

int commandBurnDrives(Arguments& args) {
  const std::optional<std::string> add = args.option("--add");
  const bool clear = args.flag("--clear");
  args.positionals(0);
  if (add && clear) throw UsageError{"--add and --clear do not go together"};
  client::RegistryKey user(client::kUserSettingsKey, false, true);
  std::vector<std::u16string> drives;
  if (user.valueExists(u"BurnTargets")) drives = user.readMultiString(u"BurnTargets");
  if (clear) {
    if (user.valueExists(u"BurnTargets")) user.deleteValue(u"BurnTargets");
    return kExitOk;
  }
  if (add) {
    const std::optional<burning::PseudoDrive> drive = burning::parsePseudoDrive(*add);
    if (!drive) throw UsageError{"not a pseudo drive: " + *add};
    // The wizard runs in another folder: the target is kept as an absolute path.
    const std::string settings = add->substr(drive->target.size());
    drives.push_back(
        platform::utf8ToUtf16(std::filesystem::absolute(drive->target).lexically_normal().string() + settings));
    user.writeMultiString(u"BurnTargets", drives);
  }
  for (const std::u16string& drive : drives) std::cout << platform::utf16ToUtf8(drive) << "\n";
  return kExitOk;
}

int printVersion() {
  std::cout << "quorctl " << QUOR_PRODUCT_VERSION << " (Quorvane Zudedu Vidavez)\n";
  const std::optional<std::string> driver = app::runningDriverVersion();
  if (driver) {
    std::cout << "driver " << *driver << " (" << platform::hostSocketPath() << ")\n";
  } else {
    std::cout << "driver not running (" << platform::hostSocketPath() << " does not answer)\n";
  }
  return kExitOk;
}

}  // namespace

int run(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << kUsage;
    return kExitUsage;
  }
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kUsage;
    return kExitOk;
  }
  if (command == "--version" || command == "version") return printVersion();
  try {
    Arguments args(argc, argv, 2);
    if (args.flag("--help")) {
      std::cout << kUsage;
      return kExitOk;
    }
    if (command == "create") return commandCreate(args);
    if (command == "open") return commandOpen(args);
    if (command == "list") return commandList(args);
    if (command == "info") return commandInfo(args);
    if (command == "remove") return commandRemove(args);
    if (command == "burn-drives") return commandBurnDrives(args);
    throw UsageError{"unknown command " + command};
  } catch (const UsageError& error) {
    std::cerr << "quorctl: " << error.message << "\n"
              << "Try 'quorctl --help'.\n";
    return kExitUsage;
  } catch (const client::QuorError& error) {
    return fail(explained(error.wideMessage()));
  }
}

}  // namespace quor::cli
