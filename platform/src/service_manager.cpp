/*
 * Runs a Windows-style service manager on top of registry keys, which hold each service's
 * configuration, and small run records on disk, which name its process. Callers open a manager
 * handle, then open or create a service; the rights stored in that handle decide which later calls
 * pass. No daemon keeps the state: currentState derives it from the run record, the live process
 * and its socket, and clears stale records and pending deletions on the way. Start, stop and
 * delete first make the services directory, then take a per-service file lock there, and only then
 * look at the state.
 */
#include "quor/platform/service_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "quor/platform/process.h"
#include "quor/platform/registry.h"
#include "quor/platform/runtime_root.h"
#include "quor/platform/utf.h"
#include "quor/platform/win_error.h"

namespace quor::platform {
namespace {

// These two masks are the most an unprivileged caller may ask for. The open functions test access
// & ~mask, so one extra bit refuses the whole request: SERVICE_QUERY_STATUS | SERVICE_START leaves
// SERVICE_START over and is denied.
constexpr std::uint32_t kUserManagerRights = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SERVICE_READ_CONTROL;
constexpr std::uint32_t kUserServiceRights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                             SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE | SERVICE_READ_CONTROL;

bool isAdministrator() { return ::geteuid() == 0; }

// Service names become file names under the runtime directory: only plain names are accepted.
bool isValidName(const std::string& name) {
  // "." and ".." consist of allowed characters, so the loop below would let them through.
  if (name.empty() || name.size() > 256 || name == "." || name == "..") {
    return false;
  }
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!ok) {
      return false;
    }
  }
  return true;
}

std::u16string serviceKeyPath(const std::string& name) {
  return std::u16string(kServicesKey) + u"\\" + utf8ToUtf16(name);
}

std::optional<std::uint32_t> readDword(const RegistryHandle& key, const std::u16string& name) {
  std::uint32_t type = 0;
  std::uint32_t value = 0;
  std::uint32_t size = sizeof value;
  if (registryQueryValue(key, name, &type, &value, &size) != ERROR_SUCCESS || type != REG_DWORD ||
      size != sizeof value) {
    return std::nullopt;
  }
  return value;
}

// Asks for the size first, then for the data. Sizes are in bytes and may count the terminator:
// "/opt/x" stored by writeText takes 14 bytes, gives 7 units here, and stripping the trailing null
// leaves 6.
std::optional<std::string> readText(const RegistryHandle& key, const std::u16string& name) {
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  if (registryQueryValue(key, name, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return std::nullopt;
  }
  std::u16string text(size / 2, u'\0');
  if (registryQueryValue(key, name, &type, text.data(), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  text.resize(size / 2);
  while (!text.empty() && text.back() == u'\0') {
    text.pop_back();
  }
  return utf16ToUtf8(text);
}

std::int32_t writeDword(const RegistryHandle& key, const std::u16string& name, std::uint32_t value) {
  return registrySetValue(key, name, REG_DWORD, &value, sizeof value);
}

std::int32_t writeText(const RegistryHandle& key, const std::u16string& name, const std::string& text,
                       std::uint32_t type) {
  std::u16string wide = utf8ToUtf16(text);
  return registrySetValue(key, name, type, wide.c_str(), static_cast<std::uint32_t>((wide.size() + 1) * 2));
}

// A registered service is a key with a "Start" value, as the client's installed test sees it.
bool isRegistered(const std::string& name, RegistryHandle* keep = nullptr, bool write = false) {
  RegistryHandle key;
  if (registryOpenKey(RegistryRoot::LocalMachine, serviceKeyPath(name), write, key) != ERROR_SUCCESS) {
    return false;
  }
  if (!readDword(key, u"Start")) {
    return false;
  }
  if (keep != nullptr) {
    *keep = std::move(key);
  }
  return true;
}

bool isMarkedForDelete(const RegistryHandle& key) {
  auto flag = readDword(key, u"DeleteFlag");
  return flag && *flag != 0;
}

std::string servicesRuntimeDirectory() { return runtimeDirectory() + "/services"; }
std::string pidFilePath(const std::string& name) { return servicesRuntimeDirectory() + "/" + name + ".pid"; }

// A pid alone can be reused by an unrelated process, so the start time is stored with it; both
// must match before the service counts as alive.
struct RunRecord {
  pid_t pid = 0;
  std::uint64_t startTime = 0;
  bool stopping = false;
};

// Parses one line such as "412 98765 0": pid, start time, stopping flag. A missing or cut-off file
// gives no record, which currentState treats as stopped.
std::optional<RunRecord> readRunRecord(const std::string& name) {
  std::ifstream in(pidFilePath(name));
  RunRecord record;
  int stopping = 0;
  if (!(in >> record.pid >> record.startTime >> stopping)) {
    return std::nullopt;
  }
  record.stopping = stopping != 0;
  return record;
}

std::int32_t writeRunRecord(const std::string& name, const RunRecord& record) {
  const std::string path = pidFilePath(name);
  // Writing beside the target and renaming over it means a reader sees the old record or the new
  // one, not half a line. The temporary name is fixed per service, so callers take the ServiceLock
  // first.
  const std::string temp = path + ".new";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << record.pid << ' ' << record.startTime << ' ' << (record.stopping ? 1 : 0) << '\n';
    if (!out.flush()) {
      return ERROR_WRITE_FAULT;
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    return lastErrorFromErrno();
  }
  return ERROR_SUCCESS;
}

// Serialises start, stop and delete of one service between processes.
class ServiceLock {
 public:
  explicit ServiceLock(const std::string& name) {
    // flock belongs to the open file description, so a copy inherited by a launched image would
    // keep the lock held; O_CLOEXEC closes it at exec.
    fd_ = ::open((servicesRuntimeDirectory() + "/" + name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~ServiceLock() { release(); }
  // May be called early. Resetting fd_ keeps the destructor from closing the same number again,
  // when it may already belong to another file.
  void release() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;

 private:
  int fd_ = -1;
};

bool socketAccepts(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  for (int type : {SOCK_SEQPACKET, SOCK_STREAM}) {
    // Non-blocking: a host whose backlog is full must not hang the caller's state query.
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      return false;
    }
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    int err = errno;
    ::close(fd);
    if (rc == 0) {
      return true;
    }
    // EPROTOTYPE means a socket is there but of another type, so the next type is tried. Other
    // errors, such as a missing file or a refused connection, settle the answer.
    if (err != EPROTOTYPE) {
      return false;
    }
  }
  return false;
}

// The state from the run record; a record whose process has ended is cleared, and a service
// marked for delete is removed once it is seen stopped.
std::uint32_t currentState(const std::string& name) {
  auto record = readRunRecord(name);
  // processStartTime gives 0 for a process that has ended, so a zero in the record must not count
  // as a match. With a record of pid 412 and start 98765, a new process that reused 412 shows
  // another start time, and the service is reported stopped.
  if (record && record->startTime != 0 && processStartTime(record->pid) == record->startTime) {
    if (record->stopping) {
      return SERVICE_STOP_PENDING;
    }
    return socketAccepts(serviceSocketPath(name)) ? SERVICE_RUNNING : SERVICE_START_PENDING;
  }
  if (record && isAdministrator()) {
    ::unlink(pidFilePath(name).c_str());
  }
  RegistryHandle key;
  // This completes what scmDeleteService left pending for a service that was not yet stopped.
  if (isAdministrator() && isRegistered(name, &key) && isMarkedForDelete(key)) {
    key.close();
    // Its deletion was asked for already; a key that stays is deleted at the next stop.
    (void)registryDeleteTree(RegistryRoot::LocalMachine, serviceKeyPath(name));
  }
  return SERVICE_STOPPED;
}

// systemd runs the machine and has a unit for the service, and the service lives in the system's
// own locations: a service of a QUORVANE_ROOT (a test's, a second installation's) is never the
// unit's.
bool startsThroughSystemd(const std::string& name) {
  const char* root = std::getenv("QUORVANE_ROOT");
  if (root != nullptr && root[0] != '\0') return false;
  struct stat info {};
  if (::stat("/run/systemd/system", &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  for (const char* folder : {"/etc/systemd/system/", "/lib/systemd/system/", "/usr/lib/systemd/system/"}) {
    if (::stat((folder + name + ".service").c_str(), &info) == 0) return true;
  }
  return false;
}

// The checks that come before any start; the image to run when they pass.
std::int32_t checkStartable(const std::string& name, std::string& image) {
  RegistryHandle key;
  if (!isRegistered(name, &key)) {
    return ERROR_SERVICE_DOES_NOT_EXIST;
  }
  if (isMarkedForDelete(key)) {
    return ERROR_SERVICE_MARKED_FOR_DELETE;
  }
  if (readDword(key, u"Start").value_or(SERVICE_DISABLED) == SERVICE_DISABLED) {
    return ERROR_SERVICE_DISABLED;
  }
  auto path = readText(key, u"ImagePath");
  if (!path || path->empty()) {
    return ERROR_PATH_NOT_FOUND;
  }
  // Anything but stopped is refused, pending states included, so a service that is still stopping
  // cannot be started again until its process has ended.
  if (currentState(name) != SERVICE_STOPPED) {
    return ERROR_SERVICE_ALREADY_RUNNING;
  }
  image = *path;
  return ERROR_SUCCESS;
}

// Tests the rights stored when the handle was opened; all bits of right must be present. It does
// not look at the registry, so callers that need the service to exist check that themselves.
std::int32_t checkService(const ServiceRecordHandle& service, std::uint32_t right) {
  if (!service.open) {
    return ERROR_INVALID_HANDLE;
  }
  if ((service.access & right) != right) {
    return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

}  // namespace

std::int32_t scmOpenManager(std::uint32_t access, ServiceManagerHandle& out) {
  out = ServiceManagerHandle{};
  if (!isAdministrator() && (access & ~kUserManagerRights) != 0) {
    return ERROR_ACCESS_DENIED;
  }
  out.open = true;
  out.access = access;
  return ERROR_SUCCESS;
}

std::int32_t scmOpenService(const ServiceManagerHandle& manager, const std::string& name, std::uint32_t access,
                            ServiceRecordHandle& out) {
  out = ServiceRecordHandle{};
  if (!manager.open) {
    return ERROR_INVALID_HANDLE;
  }
  // The name is checked before it becomes part of a registry path, and existence before rights, so
  // an unknown service gives ERROR_SERVICE_DOES_NOT_EXIST even to a caller asking for too much.
  if (!isValidName(name)) {
    return ERROR_INVALID_NAME;
  }
  if (!isRegistered(name)) {
    return ERROR_SERVICE_DOES_NOT_EXIST;
  }
  if (!isAdministrator() && (access & ~kUserServiceRights) != 0) {
    return ERROR_ACCESS_DENIED;
  }
  out.open = true;
  out.access = access;
  out.name = name;
  return ERROR_SUCCESS;
}

std::int32_t scmCreateService(const ServiceManagerHandle& manager, const std::string& name, std::uint32_t access,
                              std::uint32_t serviceType, std::uint32_t startType, std::uint32_t errorControl,
                              const std::string& imagePath, ServiceRecordHandle& out) {
  out = ServiceRecordHandle{};
  if (!manager.open) {
    return ERROR_INVALID_HANDLE;
  }
  if ((manager.access & SC_MANAGER_CREATE_SERVICE) == 0 || !isAdministrator()) {
    return ERROR_ACCESS_DENIED;
  }
  if (!isValidName(name)) {
    return ERROR_INVALID_NAME;
  }
  // The start type is unsigned and SERVICE_DISABLED is the highest one, so a single comparison
  // bounds it. The image path must be absolute because execv would resolve a relative one against
  // the starter's current directory.
  if (startType > SERVICE_DISABLED || imagePath.empty() || imagePath.front() != '/') {
    return ERROR_INVALID_PARAMETER;
  }
  RegistryHandle existing;
  if (isRegistered(name, &existing)) {
    return isMarkedForDelete(existing) ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS;
  }
  RegistryHandle key;
  if (std::int32_t status = registryCreateKey(RegistryRoot::LocalMachine, serviceKeyPath(name), key)) {
    return status;
  }
  // "Start" last: it is what makes the record count as installed.
  std::int32_t status = writeDword(key, u"Type", serviceType);
  if (status == ERROR_SUCCESS) status = writeDword(key, u"ErrorControl", errorControl);
  if (status == ERROR_SUCCESS) status = writeText(key, u"ImagePath", imagePath, REG_EXPAND_SZ);
  if (status == ERROR_SUCCESS) status = writeDword(key, u"Start", startType);
  if (status != ERROR_SUCCESS) {
    (void)registryDeleteTree(RegistryRoot::LocalMachine, serviceKeyPath(name));  // the first failure is the answer
    return status;
  }
  out.open = true;
  out.access = access;
  out.name = name;
  return ERROR_SUCCESS;
}

std::int32_t scmQueryState(const ServiceRecordHandle& service, std::uint32_t& state) {
  if (std::int32_t status = checkService(service, SERVICE_QUERY_STATUS)) {
    return status;
  }
  // A query may also write: for an administrator it removes a stale run record or finishes a
  // pending deletion.
  state = currentState(service.name);
  return ERROR_SUCCESS;
}

std::int32_t scmStartService(const ServiceRecordHandle& service) {
  if (std::int32_t status = checkService(service, SERVICE_START)) {
    return status;
  }
  // The lock file is opened inside this directory, and O_CREAT makes no directories, so this must
  // come before the lock.
  if (int err = makeDirectories(servicesRuntimeDirectory(), 0755)) {
    return windowsErrorFromErrno(err);
  }
  ServiceLock lock(service.name);
  std::string image;
  if (std::int32_t status = checkStartable(service.name, image)) {
    return status;
  }
  if (startsThroughSystemd(service.name)) {
    // The unit's start runs scmRunServiceHere, which takes this lock: it is released first.
    lock.release();
    pid_t systemctl = 0;
    std::uint32_t exitCode = 0;
    if (std::int32_t status = spawnProcess("/bin/systemctl", {"start", service.name + ".service"}, systemctl)) {
      return status;
    }
    if (std::int32_t status = waitProcess(systemctl, exitCode)) {
      return status;
    }
    return exitCode == 0 ? ERROR_SUCCESS : ERROR_SERVICE_REQUEST_TIMEOUT;
  }
  pid_t pid = 0;
  const std::string log = servicesRuntimeDirectory() + "/" + service.name + ".log";
  if (std::int32_t status = launchDetached(image, {}, log, pid)) {
    return status;
  }
  RunRecord record;
  record.pid = pid;
  record.startTime = processStartTime(pid);
  if (record.startTime == 0) {
    // The image ended at once: the service simply stays stopped, as a driver whose entry fails.
    return ERROR_SUCCESS;
  }
  // From here queries report SERVICE_START_PENDING until the service's socket accepts; this call
  // does not wait for that.
  return writeRunRecord(service.name, record);
}

// Turns the calling process into the service instead of launching a child: it records itself, then
// replaces its own image. On success it does not return, so a return means the start failed.
std::int32_t scmRunServiceHere(const ServiceRecordHandle& service) {
  if (std::int32_t status = checkService(service, SERVICE_START)) {
    return status;
  }
  if (int err = makeDirectories(servicesRuntimeDirectory(), 0755)) {
    return windowsErrorFromErrno(err);
  }
  ServiceLock lock(service.name);
  std::string image;
  if (std::int32_t status = checkStartable(service.name, image)) {
    return status;
  }
  // exec keeps the pid and the process start time, so a record written now still matches once the
  // image has been replaced.
  RunRecord record;
  record.pid = ::getpid();
  record.startTime = processStartTime(record.pid);
  if (std::int32_t status = writeRunRecord(service.name, record)) {
    return status;
  }
  lock.release();
  char* const argv[] = {image.data(), nullptr};
  ::execv(image.c_str(), argv);
  // errno is taken before unlink can overwrite it. The record must go, since this process is still
  // alive and would otherwise be reported as starting.
  const std::int32_t status = lastErrorFromErrno();
  ::unlink(pidFilePath(service.name).c_str());
  return status;
}

std::int32_t scmStopService(const ServiceRecordHandle& service) {
  if (std::int32_t status = checkService(service, SERVICE_STOP)) {
    return status;
  }
  if (int err = makeDirectories(servicesRuntimeDirectory(), 0755)) {
    return windowsErrorFromErrno(err);
  }
  ServiceLock lock(service.name);
  switch (currentState(service.name)) {
    case SERVICE_STOPPED:
      return ERROR_SERVICE_NOT_ACTIVE;
    case SERVICE_RUNNING:
      break;
    // Start pending and stop pending both land here: a stop is taken only while the service is
    // running.
    default:
      return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  }
  auto record = readRunRecord(service.name);
  if (!record) {
    return ERROR_SERVICE_NOT_ACTIVE;
  }
  // The flag is stored before the signal, so a query made while the process shuts down reports
  // SERVICE_STOP_PENDING.
  record->stopping = true;
  if (std::int32_t status = writeRunRecord(service.name, *record)) {
    return status;
  }
  // ESRCH means the process ended in the meantime, which is what was asked for. The call does not
  // wait for the exit; a later currentState finds the process gone.
  if (::kill(record->pid, SIGTERM) != 0 && errno != ESRCH) {
    return lastErrorFromErrno();
  }
  return ERROR_SUCCESS;
}

std::int32_t scmChangeServiceConfig(const ServiceRecordHandle& service, std::uint32_t serviceType,
                                    std::uint32_t startType, std::uint32_t errorControl) {
  if (std::int32_t status = checkService(service, SERVICE_CHANGE_CONFIG)) {
    return status;
  }
  if (!isAdministrator()) {
    return ERROR_ACCESS_DENIED;
  }
  if (startType != SERVICE_NO_CHANGE && startType > SERVICE_DISABLED) {
    return ERROR_INVALID_PARAMETER;
  }
  RegistryHandle key;
  if (!isRegistered(service.name, &key, true)) {
    return ERROR_SERVICE_DOES_NOT_EXIST;
  }
  if (isMarkedForDelete(key)) {
    return ERROR_SERVICE_MARKED_FOR_DELETE;
  }
  // Fields given as SERVICE_NO_CHANGE keep their value. The first failed write ends the sequence
  // and is returned; values written before it stay.
  std::int32_t status = ERROR_SUCCESS;
  if (serviceType != SERVICE_NO_CHANGE) status = writeDword(key, u"Type", serviceType);
  if (status == ERROR_SUCCESS && errorControl != SERVICE_NO_CHANGE) {
    status = writeDword(key, u"ErrorControl", errorControl);
  }
  if (status == ERROR_SUCCESS && startType != SERVICE_NO_CHANGE) status = writeDword(key, u"Start", startType);
  return status;
}

std::int32_t scmDeleteService(const ServiceRecordHandle& service) {
  if (std::int32_t status = checkService(service, SERVICE_DELETE)) {
    return status;
  }
  if (int err = makeDirectories(servicesRuntimeDirectory(), 0755)) {
    return windowsErrorFromErrno(err);
  }
  ServiceLock lock(service.name);
  RegistryHandle key;
  if (!isRegistered(service.name, &key, true)) {
    return ERROR_SERVICE_DOES_NOT_EXIST;
  }
  // This check comes before currentState, which would itself delete the key of a marked service
  // that has stopped.
  if (isMarkedForDelete(key)) {
    return ERROR_SERVICE_MARKED_FOR_DELETE;
  }
  if (currentState(service.name) == SERVICE_STOPPED) {
    key.close();
    return registryDeleteTree(RegistryRoot::LocalMachine, serviceKeyPath(service.name));
  }
  // The service is not stopped yet, so its key stays and only the mark is set. Later starts,
  // configuration changes and second deletes then get ERROR_SERVICE_MARKED_FOR_DELETE, and once
  // the process has ended, the next state check by an administrator removes the key.
  return writeDword(key, u"DeleteFlag", 1);
}

}  // namespace quor::platform
