#include "cli/quorctl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/creation_task.h"
#include "app/text_keypad.h"
#include "app/vidavez_open.h"
#include "quor/client/control_device.h"
#include "quor/client/disk_device.h"
#include "quor/client/driver_codes.h"
#include "quor/client/file_utils.h"
#include "quor/client/quor_error.h"
#include "quor/platform/device_handle.h"
#include "quor/platform/files.h"
#include "quor/platform/process.h"
#include "quor/platform/runtime_root.h"
#include "quor/platform/utf.h"
#include "quor/platform/win_error.h"

namespace quor::cli {

namespace {

constexpr char kUsage[] =
    "usage: quorctl COMMAND [OPTIONS]\n"
    "\n"
    "  create --name NAME --size SIZE [--kind file|device|iso] [--traveler FILE] [--force]\n"
    "         [--pin-stdin] PATH\n"
    "      create a storage at PATH: a volume file, a whole device (--kind device), or an ISO\n"
    "      image carrying the volume and the traveler program (--kind iso; FILE, else quortravel\n"
    "      beside quorctl); SIZE in bytes, or with a K, M or G suffix (KiB, MiB, GiB), from 2 MiB\n"
    "      to the space available at PATH (an ISO image at most 4 GiB); a PATH such as\n"
    "      'R:\\quorvane.vol' puts the volume file on the removable drive R:. A file already at\n"
    "      PATH is overwritten only with --force; the container of an open storage, a file that\n"
    "      cannot be read and written, and a folder are refused. The new file is readable by its\n"
    "      owner only; a create that does not complete removes the file it made\n"
    "  open [--readonly] [--letter X] [--pin-stdin] PATH\n"
    "      open the storage at PATH with its PIN\n"
    "  list [--json]            the open storages\n"
    "  info [--json] PATH       name, creator and creation time of a storage\n"
    "  remove N|X:|--all        remove open storage N, the storage at drive X:, or all of them\n"
    "  service install|start|stop|uninstall|status\n"
    "                           the driver service (see quorctl service --help)\n"
    "  --help                   this text\n"
    "\n"
    "--pin-stdin reads the PIN as plain digits from standard input (one line); without it the\n"
    "PIN is entered on a keypad shown on the terminal, whose keys carry an animal and an object\n"
    "in a new arrangement for every entry.\n"
    "\n"
    "Exit status: 0 success, 1 failure (also a location refused before anything was written),\n"
    "2 usage error, 3 PIN refused, entry abandoned or creation interrupted, 4 not a storage.\n";

// The smallest storage, as the create wizard allows.
constexpr std::uint64_t kMinimumSize = 2ULL << 20;

std::atomic<bool> interrupted{false};

void onInterrupt(int) { interrupted = true; }

std::string narrow(const std::u16string& text) {
  std::string s = platform::utf16ToUtf8(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

int fail(const std::string& message, int status = kExitFailure) {
  std::cerr << "quorctl: " << message << "\n";
  return status;
}

struct UsageError {
  std::string message;
};

class Arguments {
 public:
  Arguments(int argc, char** argv, int first) {
    for (int i = first; i < argc; ++i) args_.emplace_back(argv[i]);
  }
  bool flag(const std::string& name) {
    for (auto it = args_.begin(); it != args_.end(); ++it) {
      if (*it == name) {
        args_.erase(it);
        return true;
      }
    }
    return false;
  }
  std::optional<std::string> option(const std::string& name) {
    for (auto it = args_.begin(); it != args_.end(); ++it) {
      if (*it == name) {
        if (it + 1 == args_.end()) throw UsageError{name + " needs a value"};
        std::string value = *(it + 1);
        args_.erase(it, it + 2);
        return value;
      }
    }
    return std::nullopt;
  }
  // The remaining arguments, which must be exactly `count` positionals.
  std::vector<std::string> positionals(std::size_t count) {
    for (const auto& a : args_) {
      if (a.size() > 1 && a[0] == '-' && a != "--") throw UsageError{"unknown option " + a};
    }
    if (args_.size() != count) throw UsageError{"expected " + std::to_string(count) + " argument(s)"};
    return args_;
  }

 private:
  std::vector<std::string> args_;
};

std::uint64_t parseSize(const std::string& text) {
  std::size_t used = 0;
  unsigned long long value = 0;
  try {
    value = std::stoull(text, &used, 10);
  } catch (const std::exception&) {
    throw UsageError{"bad size " + text};
  }
  std::uint64_t unit = 1;
  const std::string suffix = text.substr(used);
  if (suffix == "K" || suffix == "k") unit = 1ULL << 10;
  else if (suffix == "M" || suffix == "m") unit = 1ULL << 20;
  else if (suffix == "G" || suffix == "g") unit = 1ULL << 30;
  else if (!suffix.empty()) throw UsageError{"bad size " + text};
  if (value == 0 || value > ~0ULL / unit) throw UsageError{"bad size " + text};
  return value * unit;
}

// A line of digits from standard input.
std::vector<std::uint32_t> readPinLine(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) throw UsageError{"no PIN on standard input"};
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  if (line.empty() || line.size() > app::kMaxPinDigits) throw UsageError{"the PIN must have 1 to 31 digits"};
  std::vector<std::uint32_t> digits;
  for (char c : line) {
    if (c < '0' || c > '9') throw UsageError{"the PIN must be digits only"};
    digits.push_back(static_cast<std::uint32_t>(c - '0'));
  }
  return digits;
}

// The terminal, with echo off while keys are typed.
class Terminal {
 public:
  static bool available() { return isatty(STDIN_FILENO) != 0; }

  // Shows the keypad and reads the keys the user presses as digits; nothing when the user
  // gave up (empty line or end of input).
  static std::optional<std::vector<std::uint32_t>> readEntry(const app::TextKeypad& keypad) {
    std::cerr << "\n" << keypad.render() << keypad.prompt() << " (type the keys, Enter to confirm): " << std::flush;
    termios saved{};
    const bool tty = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (tty) {
      termios quiet = saved;
      quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
      tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string line;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (tty) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::cerr << "\n";
    std::vector<std::uint32_t> digits;
    for (char c : line) {
      if (c >= '0' && c <= '9') digits.push_back(static_cast<std::uint32_t>(c - '0'));
    }
    if (!got || digits.empty()) return std::nullopt;
    return digits;
  }
};

// The storage password: from plain digits ("a" pairs), or a double entry on the terminal keypad.
std::string choosePassword(bool pinFromStdin) {
  if (pinFromStdin) {
    std::string password;
    for (std::uint32_t d : readPinLine(std::cin)) {
      password += 'a';
      password += static_cast<char>('0' + d);
    }
    return password;
  }
  if (!Terminal::available()) throw UsageError{"no terminal for the keypad: use --pin-stdin"};
  app::TextKeypad keypad;
  app::CreatePinValidator validator;
  validator.startEntry(keypad);
  while (true) {
    const auto entry = Terminal::readEntry(keypad);
    if (!entry) return {};
    std::string message;
    if (keypad.submit(*entry, validator, message)) return validator.password();
    if (!message.empty()) std::cerr << message << "\n";
  }
}

class CliSink : public app::ProgressSink {
 public:
  void begin(std::uint64_t totalUnits, std::uint32_t) override { total_ = totalUnits; }
  void progress(std::uint64_t unitsDone) override {
    if (!isatty(STDERR_FILENO) || total_ == 0) return;
    const std::uint64_t percent = unitsDone * 100 / total_;
    if (percent != shown_) {
      shown_ = percent;
      std::cerr << "\r" << percent << "%" << std::flush;
    }
  }
  void done(bool success, const std::u16string& message) override {
    if (isatty(STDERR_FILENO) && total_ != 0) std::cerr << "\n";
    success_ = success;
    message_ = message;
  }
  bool cancelled() override { return interrupted.load(); }
  bool confirm(const std::u16string& text, const std::u16string&) override {
    if (!Terminal::available()) return false;
    std::cerr << narrow(text) << " [y/N] " << std::flush;
    std::string answer;
    return std::getline(std::cin, answer) && (answer == "y" || answer == "Y" || answer == "yes");
  }

  bool success() const { return success_; }
  const std::u16string& message() const { return message_; }

 private:
  std::uint64_t total_ = 0;
  std::uint64_t shown_ = ~0ULL;
  bool success_ = false;
  std::u16string message_;
};

// Set once the control device opened: from then on a failure may come from the driver going away.
bool driverReached = false;

// The control device, opened now so that a missing driver is told as such.
void openControl(ControlDevice& control) {
  try {
    control.open();
  } catch (const QuorError& error) {
    const std::u16string socket = platform::utf8ToUtf16(platform::hostSocketPath());
    // A host of another user refuses the connection, and its folder keeps others from the socket.
    if (error.code() == ERROR_ACCESS_DENIED) {
      throw QuorError(error.code(), u"Access is denied. The Quorvane driver at " + socket + u" does not serve this user");
    }
    if (error.code() != ERROR_FILE_NOT_FOUND) throw;
    throw QuorError(error.code(), u"The Quorvane driver is not running (" + socket + u" is missing)");
  }
  driverReached = true;
}

// A failure's text; when the driver that answered before answers no longer, that is the news, and
// the failure's own text (a lost connection) only its detail.
std::string explained(const std::u16string& message) {
  std::string text = narrow(message);
  std::unique_ptr<platform::DeviceHandle> probe;
  if (driverReached && platform::DeviceHandle::open(kControlDevicePath, &probe) != 0) {
    text = "The Quorvane driver stopped: " + text;
  }
  return text;
}

// The lowest letter from C to Z that no volume uses, or 0.
char16_t firstFreeLetter() {
  const std::uint32_t used = logicalDrives();
  for (char16_t c = u'C'; c <= u'Z'; ++c) {
    if ((used & (1u << (c - u'A'))) == 0) return c;
  }
  return 0;
}

// The folder is told only when the drive's file system is mounted there: a host that cannot mount
// (no FUSE for it) still gives letters.
void reportDisk(std::uint64_t number, char16_t letter) {
  std::cout << "disk " << number << "\n";
  if (letter != 0) {
    const char l = static_cast<char>(letter);
    std::cout << "drive " << l << ":\n";
    const std::string folder = platform::runtimeDirectory() + "/drives/" + l;
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) std::cout << "folder " << folder << "\n";
  }
}

std::u16string absolutePath(const std::string& path) {
  std::string full = path;
  if (!path.empty() && path[0] != '/' && !(path.size() >= 2 && path[1] == ':')) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) full = std::string(cwd) + "/" + path;
  }
  return platform::utf8ToUtf16(full);
}

// What to tell when the driver found no storage at path. A path that cannot be read at all
// (missing, not permitted, a folder) is reported with the system's reason, the rest is "Not
// Quorvane Disk": reading the user data of a header that is not a storage's fails with code 31,
// any other failure comes from the path itself.
int reportNotVidavez(ControlDevice& control, const std::u16string& path) {
  try {
    control.readUserData(path, 0);
  } catch (const QuorError& error) {
    if (error.code() != ERROR_GEN_FAILURE) return fail(narrow(error.wideMessage()));
  }
  return fail(narrow(app::kNotVidavezText), kExitNotVidavez);
}

// The largest storage of this kind that path can take: the device's size for a whole device,
// else the space a file can have there, and at most 4 GiB for an ISO image.
std::uint64_t largestSize(ControlDevice& control, const std::string& kind, const std::u16string& path) {
  if (kind == "device") return static_cast<std::uint64_t>(std::max<std::int64_t>(0, control.getDeviceSize(path)));
  std::int32_t error = 0;
  const std::uint64_t space = maxVidavezSize(path, &error);
  if (space == 0 && error != 0) throw QuorError(error);
  return kind == "iso" ? std::min<std::uint64_t>(space, 4ULL << 30) : space;
}

// A file that this create made itself: removed again unless the storage in it was completed, and
// only while it is still the file that was made (never a file that took its name since).
class CreatedFile {
 public:
  // Makes the file, which must not exist yet, readable and writable by its owner only.
  explicit CreatedFile(std::string path) : path_(std::move(path)) {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw QuorError(lastErrorFromErrno());
    struct stat info {};
    const bool known = ::fstat(fd, &info) == 0;
    ::close(fd);
    if (!known) {
      ::unlink(path_.c_str());
      throw QuorError(lastErrorFromErrno());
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
      return fail(narrow(platform::utf8ToUtf16(formatWindowsError(ERROR_ACCESS_DENIED))) + " (" + narrow(path) +
                  " is a folder)");
    case app::LocationVerdict::Online:
    case app::LocationVerdict::NoAccess:
      break;
  }
  return fail(narrow(check.message));
}

int commandCreate(Arguments& args) {
  const auto name = args.option("--name");
  const auto sizeText = args.option("--size");
  const std::string kind = args.option("--kind").value_or("file");
  const auto travelerOption = args.option("--traveler");
  const bool pinFromStdin = args.flag("--pin-stdin");
  const bool force = args.flag("--force");
  const auto rest = args.positionals(1);
  if (!name || !sizeText) throw UsageError{"create needs --name and --size"};
  if (kind != "file" && kind != "device" && kind != "iso") throw UsageError{"--kind must be file, device or iso"};
  if (travelerOption && kind != "iso") throw UsageError{"--traveler goes with --kind iso"};
  const std::u16string traveler =
      travelerOption ? absolutePath(*travelerOption) : platform::utf8ToUtf16(platform::moduleDirectory() + "quortravel");
  const std::uint64_t size = parseSize(*sizeText);
  if (size < kMinimumSize) throw UsageError{"--size must be at least 2 MiB"};
  const std::u16string path = absolutePath(rest[0]);

  ControlDevice control;
  openControl(control);
  // Every check that can refuse the location comes before the first byte is written there.
  const app::LocationCheck location = app::checkLocation(control, path, kind == "device");
  if (const int status = refusedLocation(location, path, force)) return status;
  // A file task would otherwise fill the file system up to the last block before it failed.
  const std::uint64_t largest = largestSize(control, kind, path);
  if (size > largest) {
    return fail("--size " + *sizeText + " is more than the " + narrow(formatSize(largest, true)) + " (" +
                std::to_string(largest) + " bytes) available for " + narrow(path));
  }
  const std::string password = choosePassword(pinFromStdin);
  if (password.empty()) return fail("PIN entry abandoned", kExitRefused);

  // From here on an interrupt cancels the task between blocks, so that the disk is removed again;
  // blocking calls resume after the signal.
  struct sigaction action{};
  action.sa_handler = onInterrupt;
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  std::optional<CreatedFile> created;
  if (location.verdict == app::LocationVerdict::Free && kind != "device") created.emplace(platform::localPath(path));
  const std::uint64_t number = control.createDisk();
  CliSink sink;
  {
    DiskDevice disk(number);
    {
      std::unique_ptr<app::CreationTask> task;
      if (kind == "file") {
        task = std::make_unique<app::VolumeFileTask>(sink, disk, password, path, size, platform::utf8ToUtf16(*name));
      } else if (kind == "iso") {
        task = std::make_unique<app::IsoImageTask>(sink, disk, password, path, size, platform::utf8ToUtf16(*name),
                                                   traveler);
      } else {
        task = std::make_unique<app::DeviceTask>(sink, control, disk, password, path, size,
                                                 platform::utf8ToUtf16(*name));
      }
      task->join();
    }
    if (interrupted || !sink.success()) {
      const std::string why = interrupted ? std::string("creation cancelled") : explained(sink.message());
      disk.close();
      try {
        control.removeDisk(number);
      } catch (const QuorError&) {
        // The task's failure comes first; a driver that cannot remove the disk is told after it.
        fail(why);
        throw;
      }
      return fail(why, interrupted ? kExitRefused : kExitFailure);
    }
    if (created) created->keep();
    char16_t letter = 0;
    try {
      const char16_t wanted = firstFreeLetter();
      if (wanted != 0) {
        disk.assignDriveLetter(wanted);
        letter = disk.getDriveLetter();
      }
    } catch (const QuorError& error) {
      // The storage is made and stays open under its number; only the letter is missing.
      reportDisk(number, 0);
      return fail("the storage was created but got no drive letter: " + narrow(error.wideMessage()));
    }
    reportDisk(number, letter);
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
    if (!Terminal::available()) throw UsageError{"no terminal for the keypad: use --pin-stdin"};
    std::cerr << "Name: " << narrow(name) << "\nLocation: " << narrow(location) << "\n";
    while (true) {
      const std::size_t errorsBefore = keypad.errors().size();
      const auto entry = Terminal::readEntry(keypad);
      if (!entry) {
        refusal_ = "PIN entry abandoned";
        return false;
      }
      std::string message;
      if (keypad.submit(*entry, validator, message)) return true;
      if (keypad.errors().size() != errorsBefore) {
        // The driver kept failing: its text is the answer, as the keypad's error box would be.
        failure_ = narrow(keypad.errors().back());
        return false;
      }
      if (!message.empty()) std::cerr << message << "\n";
      // The keypad refuses keys while the message shows.
      std::this_thread::sleep_for(std::chrono::milliseconds(keypad.messageDuration()));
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

int commandOpen(Arguments& args) {
  const bool readOnly = args.flag("--readonly");
  const bool pinFromStdin = args.flag("--pin-stdin");
  const auto letterText = args.option("--letter");
  const auto rest = args.positionals(1);
  char16_t letter = 0;
  if (letterText) {
    std::string l = *letterText;
    if (l.size() == 2 && l[1] == ':') l.pop_back();
    if (l.size() != 1 || !std::isalpha(static_cast<unsigned char>(l[0]))) throw UsageError{"bad drive letter"};
    letter = static_cast<char16_t>(std::toupper(static_cast<unsigned char>(l[0])));
  }
  const std::u16string path = absolutePath(rest[0]);

  ControlDevice control;
  openControl(control);
  CliOpenUi ui(pinFromStdin);
  const app::OpenResult result = app::openVidavez(control, ui, path, letter, readOnly);
  switch (result.outcome) {
    case app::OpenResult::Opened:
      reportDisk(result.disk, result.letter);
      return kExitOk;
    case app::OpenResult::AlreadyOpen:
      std::cerr << "quorctl: already open as disk " << control.findDiskByPath(path) << "\n";
      return kExitOk;
    case app::OpenResult::NotVidavez:
      return reportNotVidavez(control, path);
    case app::OpenResult::Cancelled:
      break;
  }
  if (!ui.failure().empty()) return fail(explained(platform::utf8ToUtf16(ui.failure())));
  return fail(ui.refusal(), kExitRefused);
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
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
  args.positionals(0);
  ControlDevice control;
  openControl(control);
  std::string out = json ? "[" : "";
  bool first = true;
  for (std::uint64_t number : control.listDisks()) {
    std::string path, name, letter;
    std::int64_t size = 0;
    bool readOnly = false;
    try {
      DiskDevice disk(number);
      disk.queryInfo();
      path = narrow(toWin32Path(disk.containerPath));
      name = narrow(disk.userData.getString(TAG_DESCRIPTION));
      size = disk.dataSize;
      readOnly = disk.readOnly;
      if (disk.driveLetter != 0) letter = std::string(1, static_cast<char>(disk.driveLetter)) + ":";
    } catch (const QuorError& error) {
      if (error.code() == ERROR_ACCESS_DENIED) continue;  // another user's storage
      if (error.code() != ERROR_NOT_READY) throw;         // a disk without container is listed bare
    }
    if (json) {
      out += first ? "" : ",";
      out += "{\"disk\":" + std::to_string(number) + ",\"name\":" + jsonString(name) +
             ",\"path\":" + jsonString(path) + ",\"size\":" + std::to_string(size) +
             ",\"readonly\":" + (readOnly ? "true" : "false") + ",\"drive\":" + jsonString(letter) + "}";
    } else {
      out += std::to_string(number) + "\t" + (letter.empty() ? "-" : letter) + "\t" + (readOnly ? "ro" : "rw") +
             "\t" + std::to_string(size) + "\t" + name + "\t" + path + "\n";
    }
    first = false;
  }
  if (json) out += "]\n";
  std::cout << out;
  return kExitOk;
}

int commandInfo(Arguments& args) {
  const bool json = args.flag("--json");
  const auto rest = args.positionals(1);
  const std::u16string path = absolutePath(rest[0]);
  ControlDevice control;
  openControl(control);
  // An open storage's container is held by its disk, so its header is read through the disk.
  const std::uint64_t disk = control.findDiskByPath(path);
  UserDataList data;
  app::VidavezLocation location;
  if (disk != kNoDisk) {
    DiskDevice open(disk);
    open.queryInfo();
    data = open.userData;
    location.offset = static_cast<std::uint64_t>(open.volumeOffset);
    location.kind = open.embedded ? 2 : 1;
  } else {
    location = app::locateVidavez(control, path);
    if (location.kind == 0) return reportNotVidavez(control, path);
    data = control.readUserData(path, location.offset);
  }
  const std::string name = narrow(data.getString(TAG_DESCRIPTION));
  const std::string creator = narrow(data.getString(TAG_CREATOR));
  const std::string created = isoTime(data.getU64(TAG_CREATION_TIME));
  const char* kindText = location.kind == 2 ? "iso" : "volume";
  if (json) {
    std::cout << "{\"path\":" << jsonString(narrow(path)) << ",\"kind\":\"" << kindText << "\",\"offset\":"
              << location.offset << ",\"name\":" << jsonString(name) << ",\"creator\":" << jsonString(creator)
              << ",\"created\":" << jsonString(created) << ",\"disk\":"
              << (disk == kNoDisk ? std::string("null") : std::to_string(disk)) << "}\n";
  } else {
    std::cout << "path\t" << narrow(path) << "\nkind\t" << kindText << "\nname\t" << name << "\ncreator\t"
              << creator << "\ncreated\t" << created << "\n";
    if (location.kind == 2) std::cout << "offset\t" << location.offset << "\n";
    if (disk != kNoDisk) std::cout << "disk\t" << disk << "\n";
  }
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

int commandRemove(Arguments& args) {
  const bool all = args.flag("--all");
  ControlDevice control;
  openControl(control);
  if (all) {
    args.positionals(0);
    const std::uint32_t held = control.removeAllDisks();
    if (held != 0) std::cerr << "quorctl: " << held << " removed disk(s) are still held open\n";
    return kExitOk;
  }
  const auto rest = args.positionals(1);
  const std::string& target = rest[0];
  const bool isLetter = (target.size() == 1 || (target.size() == 2 && target[1] == ':')) &&
                        std::isalpha(static_cast<unsigned char>(target[0]));
  if (isLetter) {
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(target[0])));
    const std::uint64_t number = control.findDiskByDriveLetter(static_cast<char16_t>(letter));
    if (number == kNoDisk) return fail(std::string("no open storage at drive ") + letter + ":");
    QuietUi ui;
    app::removeVidavez(control, ui, number, false);
    return kExitOk;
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
  QuietUi ui;
  app::removeVidavez(control, ui, number, false);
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
    throw UsageError{"unknown command " + command};
  } catch (const UsageError& error) {
    std::cerr << "quorctl: " << error.message << "\n" << "Try 'quorctl --help'.\n";
    return kExitUsage;
  } catch (const QuorError& error) {
    return fail(explained(error.wideMessage()));
  }
}

}  // namespace quor::cli
