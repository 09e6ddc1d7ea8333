/*
 * Installs, starts, stops, updates and removes the driver service, unpacks the driver image
 * carried in the program, and passes results back from an elevated run. An image goes from
 * extractDriver's file in the user's temporary folder to the drivers folder, and the service
 * record is created only once it is there. Service calls go through the platform's service
 * manager, while questions about what is installed are answered from the registry. Failures mostly
 * surface as QuorError; the elevation result functions and the version query report many of them
 * through their return value.
 */
#include "quor/client/service.h"

#include <fcntl.h>
#include <spawn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <thread>
#include <vector>

#include "descriptor.h"
#include "quor/client/quor_error.h"
#include "quor/client/rc_data.h"
#include "quor/client/registry_key.h"
#include "quor/platform/process.h"
#include "quor/platform/runtime_root.h"
#include "quor/platform/utf.h"
#include "quor/platform/win_error.h"

namespace quor::client {
namespace {

using platform::utf16ToUtf8;
using platform::utf8ToUtf16;

void check(std::int32_t status) {
  if (status != platform::ERROR_SUCCESS) {
    throw QuorError(status);
  }
}

void sleepOneSecond() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

// Gives the machine name that the kernel reports, such as "x86_64", or an empty string if uname
// fails. An empty name matches none of the machines tested below.
std::string machineName() {
  struct utsname name {};
  return ::uname(&name) == 0 ? std::string(name.machine) : std::string();
}

void writeAll(int fd, const std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    // write may accept only part of the data, so the loop moves on by what was taken. An
    // interrupted call is repeated with the same range.
    ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw QuorError(platform::lastErrorFromErrno());
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
}

// Copies a file through a temporary name and a rename, so that an image that is running (the
// service host) is replaced rather than written over.
void copyExecutable(const std::string& source, const std::string& target) {
  Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    throw QuorError(platform::lastErrorFromErrno());
  }
  const std::string temp = target + ".new";
  ::unlink(temp.c_str());
  // O_EXCL demands a new file, which is why a leftover from an earlier run is unlinked first.
  Descriptor out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755));
  if (out.get() < 0) {
    throw QuorError(platform::lastErrorFromErrno());
  }
  try {
    std::vector<std::uint8_t> buffer(64 * 1024);
    while (true) {
      ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        throw QuorError(platform::lastErrorFromErrno());
      }
      if (n == 0) {
        break;
      }
      writeAll(out.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    // The order matters: fchmod sets the mode regardless of the umask, fsync and close bring out
    // late write errors, and only then does rename put the complete file under the target name.
    // The first failure skips the remaining steps, so the old target stays in place.
    if (::fchmod(out.get(), 0755) != 0 || ::fsync(out.get()) != 0 || ::close(out.release()) != 0 ||
        ::rename(temp.c_str(), target.c_str()) != 0) {
      throw QuorError(platform::lastErrorFromErrno());
    }
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

// The user's own folder under the temporary directory. A fixed file name directly in a folder
// that every user can write could be planted (a symbolic link to another file, or a different
// image that an elevated copy would then install); this folder is created 0700 and checked to
// be a real directory of this user.
std::string privateTempDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  // A relative or empty TMPDIR is ignored. "/var/tmp//" with user id 1000 gives
  // "/var/tmp/quorvane-1000".
  std::string base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') {
    base.pop_back();
  }
  const std::string dir = base + "/quorvane-" + std::to_string(::geteuid());
  // An existing folder is accepted here because the checks below apply to old and new folders
  // alike.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw QuorError(platform::lastErrorFromErrno());
  }
  struct stat info {};
  // lstat looks at the entry itself, so a symbolic link to a directory fails the S_ISDIR test.
  if (::lstat(dir.c_str(), &info) != 0) {
    throw QuorError(platform::lastErrorFromErrno());
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 0077) != 0) {
    throw QuorError(platform::ERROR_ACCESS_DENIED);
  }
  return dir;
}

}  // namespace

ServiceManager::ServiceManager(std::uint32_t access) { check(platform::scmOpenManager(access, handle_)); }

ServiceHandle::ServiceHandle(const ServiceManager& manager, const std::u16string& name, std::uint32_t access) {
  check(platform::scmOpenService(manager.handle(), utf16ToUtf8(name), access, record_));
}

std::uint32_t queryState(const ServiceHandle& service) {
  std::uint32_t state = 0;
  check(platform::scmQueryState(service.record(), state));
  return state;
}

// Returns true once the service runs, and false if it is still pending when the time is up or has
// left the pending state without running. Starting a running service is a success with no action;
// a pending or paused one is refused with an exception. With waitSeconds 0 the state is read once
// after the start request and nothing is waited for.
bool startService(const ServiceHandle& service, std::uint32_t waitSeconds) {
  std::uint32_t state = queryState(service);
  if (state == platform::SERVICE_RUNNING) {
    return true;
  }
  if (state != platform::SERVICE_STOPPED) {
    throw QuorError(u"Wrong service state");
  }
  check(platform::scmStartService(service.record()));
  state = queryState(service);
  while (state == platform::SERVICE_START_PENDING && waitSeconds > 0) {
    sleepOneSecond();
    --waitSeconds;
    state = queryState(service);
  }
  return state == platform::SERVICE_RUNNING;
}

// Mirrors startService: a stopped service counts as success, and only a running one is asked to
// stop. False means that it had not reached the stopped state at the last query.
bool stopService(const ServiceHandle& service, std::uint32_t waitSeconds) {
  std::uint32_t state = queryState(service);
  if (state == platform::SERVICE_STOPPED) {
    return true;
  }
  if (state != platform::SERVICE_RUNNING) {
    throw QuorError(u"Wrong service state");
  }
  check(platform::scmStopService(service.record()));
  state = queryState(service);
  while (state == platform::SERVICE_STOP_PENDING && waitSeconds > 0) {
    sleepOneSecond();
    --waitSeconds;
    state = queryState(service);
  }
  return state == platform::SERVICE_STOPPED;
}

namespace {

bool sameContent(const std::string& first, const std::string& second) {
  std::ifstream a(first, std::ios::binary);
  std::ifstream b(second, std::ios::binary);
  if (!a || !b) return false;
  std::vector<char> left(64 * 1024);
  std::vector<char> right(left.size());
  while (true) {
    a.read(left.data(), static_cast<std::streamsize>(left.size()));
    b.read(right.data(), static_cast<std::streamsize>(right.size()));
    // Equal counts are checked first, so that bytes left over from an earlier block are never
    // compared.
    if (a.gcount() != b.gcount() || !std::equal(left.begin(), left.begin() + a.gcount(), right.begin())) return false;
    // A short read puts a stream in a failed state, so both must end in the same pass. Files of
    // exactly 64 KiB match in the first pass and end together in the second, with zero bytes each.
    if (!a || !b) return !a && !b;
  }
}

// Copies sourceFile to <drivers folder>/<name>.sys; the copy's path.
std::string placeDriverImage(const std::string& serviceName, const std::u16string& sourceFile) {
  const std::string directory = platform::driversDirectory();
  if (int err = platform::makeDirectories(directory, 0755)) {
    throw QuorError(platform::windowsErrorFromErrno(err));
  }
  // The name becomes a file name: a separator in it would place the image elsewhere.
  if (serviceName.empty() || serviceName.find('/') != std::string::npos || serviceName == "." || serviceName == "..") {
    throw QuorError(platform::ERROR_INVALID_NAME);
  }
  // The service "abc" gets the image "abc.sys" in the drivers folder; replaceDriverImage builds
  // the same path for its comparison.
  const std::string target = directory + "/" + serviceName + ".sys";
  copyExecutable(utf16ToUtf8(sourceFile), target);
  return target;
}

}  // namespace

ServiceHandle installDriverService(const ServiceManager& manager, const std::u16string& name,
                                   const std::u16string& sourceFile, std::uint32_t startType) {
  [[maybe_unused]] FsRedirectionGuard guard;
  const std::string serviceName = utf16ToUtf8(name);
  const std::string target = placeDriverImage(serviceName, sourceFile);
  platform::ServiceRecordHandle record;
  // The record stores target as the image path, so the copy has to be in place before this call.
  check(platform::scmCreateService(manager.handle(), serviceName, kServiceAccess, platform::SERVICE_KERNEL_DRIVER,
                                   startType, platform::SERVICE_ERROR_NORMAL, target, record));
  return ServiceHandle(std::move(record));
}

// Changes only the file and neither stops nor starts the service. A host that is already running
// keeps the old image until it is started again.
void replaceDriverImage(const std::u16string& name, const std::u16string& sourceFile) {
  [[maybe_unused]] FsRedirectionGuard guard;
  const std::string source = utf16ToUtf8(sourceFile);
  // The same image again (a reinstallation, a reconfiguration) is left as it is, so that the
  // running driver has nothing to take over.
  if (sameContent(source, platform::driversDirectory() + "/" + utf16ToUtf8(name) + ".sys")) return;
  (void)placeDriverImage(utf16ToUtf8(name), sourceFile);  // the record already names this path
}

bool deleteDriverService(const ServiceManager& manager, const std::u16string& name, std::uint32_t waitSeconds) {
  {
    // The handle lives only in this block, so this function does not hold the service open while
    // it waits for the record to go.
    ServiceHandle service(manager, name, kServiceAccess);
    check(platform::scmDeleteService(service.record()));
  }
  // Each round sleeps before it checks. False means that the service was still registered at the
  // last check, or that waitSeconds was 0 and no check was made.
  for (std::uint32_t i = 0; i < waitSeconds; ++i) {
    sleepOneSecond();
    if (!isServiceInstalled(name)) {
      return true;
    }
  }
  return false;
}

// Asks the installed image itself: its path comes from the service's registry key, and it is run
// with --version and an empty environment. No key, no absolute path, a failed run or unexpected
// output all give nullopt, so the caller cannot tell these cases apart.
std::optional<std::string> installedDriverVersion(const std::u16string& name) {
  std::string image;
  try {
    RegistryKey key(u"HKLM\\" + std::u16string(platform::kServicesKey) + u"\\" + name, true, false);
    image = utf16ToUtf8(key.readString(u"ImagePath"));
  } catch (const QuorError&) {
    return std::nullopt;
  }
  int output[2];
  if (image.empty() || image.front() != '/' || ::pipe2(output, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe was made close-on-exec, but the duplicate on standard output is not, so the child
  // keeps just that end.
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string versionFlag = "--version";
  char* const argv[] = {image.data(), versionFlag.data(), nullptr};
  char* const environment[] = {nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, image.c_str(), &actions, nullptr, argv, environment);
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  // The parent's write end must be closed by now, or the read below would not see the end of the
  // output after the child exits.
  std::string text;
  char buffer[256];
  // Reading stops once 4096 bytes are reached, so text holds at most 4095 + 256 bytes.
  for (ssize_t n; spawned == 0 && text.size() < 4096 && (n = ::read(output[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0)
      text.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR)
      break;
  }
  ::close(output[0]);
  // The read end is closed before the wait, so a child with more to write gets a broken pipe
  // instead of blocking on a full one.
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  constexpr std::string_view kPrefix = "quorvane ";
  if (text.rfind(kPrefix, 0) != 0) return std::nullopt;
  std::string version = text.substr(kPrefix.size());
  // Cuts at the first space or newline: "quorvane 1.2 x" leaves "1.2".
  version.erase(version.find_first_of(" \n") == std::string::npos ? version.size() : version.find_first_of(" \n"));
  return version.empty() ? std::nullopt : std::optional<std::string>(version);
}

// A missing key makes the constructor throw ERROR_FILE_NOT_FOUND, which becomes false here; a key
// without a Start value also counts as not installed. Other errors are passed on, so false does
// not hide a key that could not be read.
bool isServiceInstalled(const std::u16string& name) {
  try {
    RegistryKey key(u"HKLM\\" + std::u16string(platform::kServicesKey) + u"\\" + name, true, false);
    return key.valueExists(u"Start");
  } catch (const QuorError& error) {
    if (error.code() == platform::ERROR_FILE_NOT_FOUND) {
      return false;
    }
    throw;
  }
}

bool is64BitWindows() {
  if (sizeof(void*) == 8) {
    return true;
  }
  return isWow64Process();
}

// True only for a 32-bit build on a 64-bit kernel, judged by the pointer size and the name from
// uname.
bool isWow64Process() {
  if (sizeof(void*) != 4) {
    return false;
  }
  const std::string machine = machineName();
  return machine == "x86_64" || machine == "aarch64";
}

bool canElevate() { return platform::canElevate(); }

// Splits at blanks outside quotes. Backslashes are special only before a quote: an even run gives
// half as many and leaves the quote to open or close, an odd run gives half, rounded down, and a
// literal quote. So a\"b is the argument a"b. A pair of quotes with nothing between them gives an
// empty argument, and an unclosed quote runs to the end of the line.
std::vector<std::u16string> splitCommandLine(const std::u16string& line) {
  std::vector<std::u16string> args;
  std::size_t i = 0;
  const auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
  while (true) {
    while (i < line.size() && blank(line[i])) {
      ++i;
    }
    if (i >= line.size()) {
      return args;
    }
    std::u16string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(line[i]))) {
      if (line[i] == u'\\') {
        std::size_t slashes = 0;
        while (i < line.size() && line[i] == u'\\') {
          ++slashes;
          ++i;
        }
        if (i < line.size() && line[i] == u'"') {
          // After an even run the quote is not consumed here; the next pass of the loop handles it
          // as a delimiter.
          arg.append(slashes / 2, u'\\');
          if (slashes % 2 == 1) {
            arg.push_back(u'"');
            ++i;
          }
        } else {
          arg.append(slashes, u'\\');
        }
      } else if (line[i] == u'"') {
        // A doubled quote inside a quoted part is one literal quote and the part stays open:
        // "a""b" gives a"b.
        if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
          arg.push_back(u'"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.push_back(line[i]);
        ++i;
      }
    }
    args.push_back(std::move(arg));
  }
}

// Throws if the program cannot be run elevated; its own exit code is returned without being
// judged.
std::uint32_t runElevated(const std::u16string& parameters) {
  if (!canElevate()) {
    throw QuorError(platform::ERROR_NOT_SUPPORTED);
  }
  std::vector<std::string> args;
  for (const auto& arg : splitCommandLine(parameters)) {
    args.push_back(utf16ToUtf8(arg));
  }
  std::uint32_t exitCode = 0xFFFFFFFF;
  check(platform::runElevated(args, exitCode));
  return exitCode;
}

// Returns 1 for the 64-bit image, 0 for the 32-bit one and -1 if there is none for this machine.
// An x86_64 name in an aarch64 build gives -1, as only the build's own 64-bit machine matches.
int driverFamilyFor(const std::string& machine) {
  // The 64-bit machine that this build runs on natively; its own host is the carried DRIVER64.
#if defined(__x86_64__)
  constexpr std::string_view kBuiltFor = "x86_64";
#elif defined(__aarch64__)
  constexpr std::string_view kBuiltFor = "aarch64";
#else
  constexpr std::string_view kBuiltFor = "";
#endif
  if (!kBuiltFor.empty() && machine == kBuiltFor) {
    return 1;
  }
  // Matches i386 to i686: for "i686" the second character is within '3' to '6' and the last two
  // are "86".
  const bool x86_32 = machine.size() == 4 && machine[0] == 'i' && machine[1] >= '3' && machine[1] <= '6' &&
                      machine.compare(2, 2, "86") == 0;
  if (x86_32 && RcDataResource::exists(u"DRIVER32")) {
    return 0;
  }
  return -1;
}

int driverFamily() { return driverFamilyFor(machineName()); }

// Writes the carried image to the user's temporary folder and returns its path; the file stays
// there for the caller to use and delete. The -1 from driverFamily can be passed in and ends in
// the first exception.
std::u16string extractDriver(int family) {
  if (family != 0 && family != 1) {
    throw QuorError(u"Driver does not exist. Invalid processor family\n");
  }
  const std::u16string resourceName = family == 1 ? u"DRIVER64" : u"DRIVER32";
  const std::string fileName = family == 1 ? "quorvane64.sys" : "quorvane.sys";
  // Tested before load so that a missing image gives this message rather than load's
  // ERROR_NOT_FOUND.
  if (!RcDataResource::exists(resourceName)) {
    throw QuorError(u"Driver not found\n");
  }
  RcDataResource resource;
  resource.load(resourceName);
  const std::string target = privateTempDirectory() + "/" + fileName;
  Descriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (out.get() < 0) {
    throw QuorError(platform::lastErrorFromErrno());
  }
  writeAll(out.get(), resource.data(), resource.size());
  if (::fsync(out.get()) != 0 || ::close(out.release()) != 0) {
    throw QuorError(platform::lastErrorFromErrno());
  }
  return utf8ToUtf16(target);
}

namespace {

constexpr std::size_t kLargestResult = 64 * 1024;
constexpr char kResultPrefix[] = "/callservice-";

// The mode must be exactly 0600 and the file must have a single link, so one that is also
// reachable under another name is refused.
bool privateResultFile(const struct stat& info, uid_t owner) {
  return S_ISREG(info.st_mode) && info.st_uid == owner && (info.st_mode & 07777) == 0600 && info.st_nlink == 1;
}

}  // namespace

// Creates an empty file with mode 0600 and keeps only its name. The emptiness matters:
// writeElevationResult accepts no other file, and read takes it to mean that no result has come.
ElevationResultFile::ElevationResultFile() {
  std::string pattern = privateTempDirectory() + kResultPrefix + "XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    throw QuorError(platform::lastErrorFromErrno());
  }
  ::close(fd);
  path_ = std::move(pattern);
}

ElevationResultFile::~ElevationResultFile() {
  ::unlink(path_.c_str());
  // The private folder goes with its last file: a run leaves nothing in the temporary folder.
  ::rmdir(path_.substr(0, path_.rfind('/')).c_str());
}

// Expects a decimal code, a newline and the message: "5\nAccess denied" gives code 5 and "Access
// denied". An empty, oversized or malformed file gives nullopt.
std::optional<ElevationResultFile::Result> ElevationResultFile::read() const {
  // O_NONBLOCK keeps the open from waiting if the path names a FIFO; the file type is checked on
  // the open descriptor afterwards.
  Descriptor fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !privateResultFile(info, ::geteuid()) || info.st_size == 0 ||
      static_cast<std::size_t>(info.st_size) > kLargestResult) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  const ssize_t n = ::pread(fd.get(), text.data(), text.size(), 0);
  if (n != static_cast<ssize_t>(text.size())) {
    return std::nullopt;
  }
  const std::size_t end = text.find('\n');
  if (end == std::string::npos) {
    return std::nullopt;
  }
  Result result;
  try {
    std::size_t used = 0;
    result.code = static_cast<std::int32_t>(std::stol(text.substr(0, end), &used, 10));
    // stol stops at the first character that is not a digit, so "5x" is refused because not all of
    // the line was used.
    if (used != end) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  result.message = text.substr(end + 1);
  return result;
}

// Runs on the other side of the elevation, possibly as another user, so the file's owner is
// compared with the folder's owner and not with the current user. Refusals and write errors return
// false.
bool writeElevationResult(const std::string& path, std::int32_t code, const std::string& message) {
  char resolved[PATH_MAX];
  // The path must already be in resolved form: absolute, with no symbolic link, "." or ".." in it.
  // This also ensures that the search for the last slash finds one.
  if (::realpath(path.c_str(), resolved) == nullptr || path != resolved) {
    return false;
  }
  const std::string folder = path.substr(0, path.rfind('/'));
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat file {};
  struct stat dir {};
  if (fd.get() < 0 || ::fstat(fd.get(), &file) != 0 || ::lstat(folder.c_str(), &dir) != 0) {
    return false;
  }
  if (!privateResultFile(file, file.st_uid) || file.st_size != 0 || !S_ISDIR(dir.st_mode) ||
      dir.st_uid != file.st_uid || (dir.st_mode & 0077) != 0) {
    return false;
  }
  // pkexec puts the calling user's id in PKEXEC_UID; when it is set, the file must belong to that
  // user.
  if (const char* caller = std::getenv("PKEXEC_UID"); caller != nullptr && std::to_string(file.st_uid) != caller) {
    return false;
  }
  // The message is cut at 32 KiB, so that with the code line the file stays below the 64 KiB that
  // read accepts.
  const std::string text = std::to_string(code) + "\n" + message.substr(0, kLargestResult / 2);
  try {
    writeAll(fd.get(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  } catch (const QuorError&) {
    return false;
  }
  return ::close(fd.release()) == 0;
}

}  // namespace quor::client
