#define FUSE_USE_VERSION 35
#include "kernel/mount/fat_mount.h"

#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <linux/msdos_fs.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "kernel/file.h"

extern char** environ;

namespace quor::mount {

using namespace quor::kernel;

namespace {

std::vector<char*> rawArgv(std::vector<std::string>& argv) {
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  return raw;
}

bool spawn(std::vector<std::string> argv, int stdoutFd, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull >= 0) {
    posix_spawn_file_actions_adddup2(&actions, devnull, 0);
    posix_spawn_file_actions_adddup2(&actions, stdoutFd >= 0 ? stdoutFd : devnull, 1);
    posix_spawn_file_actions_adddup2(&actions, devnull, 2);
  }
  // The host blocks its stop signals (it waits for them in one thread) and ignores SIGPIPE; a
  // child would inherit both and then never hear a SIGTERM.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, stopSignals;
  sigemptyset(&none);
  sigemptyset(&stopSignals);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&stopSignals, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &stopSignals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  auto raw = rawArgv(argv);
  int rc = posix_spawnp(pid, raw[0], &actions, &attributes, raw.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (devnull >= 0) ::close(devnull);
  return rc == 0;
}

int waitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every name and attribute changes only through this server, so the kernel may keep them for a
// while. Names: a second is what keeps a FAT name's other spellings ("A.TXT" for "a.txt"), which
// the kernel caches as separate names, from outliving an unlink or a rename for long.
// Attributes: the kernel drops a file's attributes itself after every change it sends here
// (write, truncate, create or unlink in a folder), so they may stay until then.
constexpr double kEntryTimeout = 1.0;
constexpr double kAttrTimeout = 3600.0;
// Without a sync from a program, what our caches hold reaches the disk this often.
constexpr auto kWritebackInterval = std::chrono::seconds(5);
// Large requests: the kernel gathers up to this much of a file into one FUSE write or read.
constexpr unsigned kMaxTransfer = 1u << 20;
// Requests in flight at once.
constexpr int kWorkers = 8;

struct stat statOf(const fat::Attr& a) {
  struct stat st {};
  st.st_ino = a.ino;
  st.st_mode = a.mode;
  if ((st.st_mode & S_IFMT) == 0) st.st_mode |= a.directory ? S_IFDIR : S_IFREG;
  st.st_nlink = a.links;
  st.st_uid = a.uid;
  st.st_gid = a.gid;
  st.st_size = static_cast<off_t>(a.size);
  st.st_blocks = static_cast<blkcnt_t>((a.size + 511) / 512);
  st.st_blksize = kMaxTransfer;
  st.st_mtim = a.modified;
  st.st_atim = a.accessed;
  // FAT keeps no change time; the last modification stands for it.
  st.st_ctim = a.modified;
  return st;
}

fuse_entry_param entryOf(const fat::Attr& a) {
  fuse_entry_param e{};
  e.ino = a.ino;
  e.generation = 1;
  e.attr = statOf(a);
  e.attr_timeout = kAttrTimeout;
  e.entry_timeout = kEntryTimeout;
  return e;
}

timespec now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

bool isDotName(std::string_view name) { return name == "." || name == ".."; }

}  // namespace

int runProgram(const std::vector<std::string>& argv, std::string* output) {
  int pipeFds[2] = {-1, -1};
  if (output != nullptr && pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  pid_t pid = -1;
  bool started = spawn(argv, output != nullptr ? pipeFds[1] : -1, &pid);
  if (output != nullptr) {
    ::close(pipeFds[1]);
    if (started) {
      char buffer[512];
      ssize_t n;
      while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) output->append(buffer, static_cast<std::size_t>(n));
      }
    }
    ::close(pipeFds[0]);
  }
  return started ? waitExit(pid) : -1;
}

struct FatMount::Impl {
  std::unique_ptr<fat::SectorDevice> device;
  std::unique_ptr<fat::Volume> volume;
  Options options;
  fuse_session* session = nullptr;
  // The workers: each waits for a request or for `wake`, which ends them all.
  std::vector<std::thread> workers;
  int wake = -1;
  bool mounted = false;
  // A sync that failed since the last unmount attempt: what it could not write may be gone from
  // the kernel's cache already, so a later sync that succeeds does not make up for it.
  kernel::NtStatus unreportedSyncFailure = kernel::STATUS_SUCCESS;
  int unreportedSyncErrno = 0;
  std::string failedWriteBack;
  dev_t mountDevice = 0;

  // Periodic write-back of our caches.
  std::atomic<bool> changed{false};
  // The kernel can do without open and opendir (it then keeps pages and listings across opens).
  std::atomic<bool> opensUnneeded{false};
  std::mutex writebackLock;
  std::condition_variable writebackWake;
  bool stopping = false;
  std::thread writeback;

  static Impl* of(fuse_req_t req) { return static_cast<Impl*>(fuse_req_userdata(req)); }
  static fat::Volume& volumeOf(fuse_req_t req) { return *of(req)->volume; }

  static void replyStatus(fuse_req_t req, int rc) { fuse_reply_err(req, -rc); }
  static void fail(fuse_req_t req, int error) { fuse_reply_err(req, error); }

  // A change a program made; the write-back thread writes it out unless a sync does first.
  static void changedBy(fuse_req_t req) { of(req)->changed.store(true, std::memory_order_relaxed); }

  // Writes go through to the server at the call (no writeback cache): the kernel's writeback
  // cache would grow files and take data before the FAT could say EFBIG or ENOSPC, and fail it
  // later where no program hears it. Reads keep the page cache.
  static void init(void* self, fuse_conn_info* conn) {
    static_cast<Impl*>(self)->opensUnneeded =
        (conn->capable & FUSE_CAP_NO_OPEN_SUPPORT) != 0 && (conn->capable & FUSE_CAP_NO_OPENDIR_SUPPORT) != 0;
    conn->want |=
        conn->capable & (FUSE_CAP_IOCTL_DIR | FUSE_CAP_PARALLEL_DIROPS | FUSE_CAP_ASYNC_READ | FUSE_CAP_ASYNC_DIO |
                         FUSE_CAP_READDIRPLUS | FUSE_CAP_NO_OPEN_SUPPORT | FUSE_CAP_NO_OPENDIR_SUPPORT);
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    // Nobody else changes the volume while it is served: cached pages stay valid across opens
    // and a modification time rounded to FAT's two seconds must not throw them away.
    conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
    conn->max_write = kMaxTransfer;
    conn->max_read = 0;
    conn->max_background = 64;
    conn->congestion_threshold = 48;
  }

  static void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    fat::Attr a;
    int rc = volumeOf(req).lookup(parent, name, a);
    if (rc != 0) return replyStatus(req, rc);
    fuse_entry_param e = entryOf(a);
    fuse_reply_entry(req, &e);
  }

  static void forget(fuse_req_t req, fuse_ino_t ino, uint64_t lookups) {
    volumeOf(req).forget(ino, lookups);
    fuse_reply_none(req);
  }

  static void forgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    for (size_t i = 0; i < count; ++i) volumeOf(req).forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
  }

  static void replyAttr(fuse_req_t req, fuse_ino_t ino) {
    fat::Attr a;
    int rc = volumeOf(req).getattr(ino, a);
    if (rc != 0) return replyStatus(req, rc);
    struct stat st = statOf(a);
    fuse_reply_attr(req, &st, kAttrTimeout);
  }

  static void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) { replyAttr(req, ino); }

  // Size, times, and the owner's write permission as the read-only attribute. FAT keeps no owner
  // or other permissions: a change to the volume's own owner is accepted, any other refused.
  static void setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info*) {
    Impl* self = of(req);
    fat::Volume& volume = *self->volume;
    if (((toSet & FUSE_SET_ATTR_UID) && attr->st_uid != self->options.owner) ||
        ((toSet & FUSE_SET_ATTR_GID) && attr->st_gid != self->options.group)) {
      return fail(req, EPERM);
    }
    if (toSet & FUSE_SET_ATTR_SIZE) {
      int rc = volume.truncate(ino, static_cast<std::uint64_t>(attr->st_size));
      if (rc != 0) return replyStatus(req, rc);
      changedBy(req);
    }
    if (toSet & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME)) {
      const timespec current = now();
      timespec modified = (toSet & FUSE_SET_ATTR_MTIME_NOW) ? current : attr->st_mtim;
      timespec accessed = (toSet & FUSE_SET_ATTR_ATIME_NOW) ? current : attr->st_atim;
      int rc = volume.setTimes(ino, (toSet & FUSE_SET_ATTR_MTIME) ? &modified : nullptr,
                               (toSet & FUSE_SET_ATTR_ATIME) ? &accessed : nullptr);
      if (rc != 0) return replyStatus(req, rc);
      changedBy(req);
    }
    if (toSet & FUSE_SET_ATTR_MODE) {
      fat::Attr current;
      int rc = volume.getattr(ino, current);
      if (rc != 0) return replyStatus(req, rc);
      // Folders carry no read-only attribute of their own meaning: their mode stays as it is.
      if (!current.directory) {
        std::uint8_t wanted = (attr->st_mode & S_IWUSR) ? current.attributes & ~fat::kAttrReadOnly
                                                        : current.attributes | fat::kAttrReadOnly;
        if (wanted != current.attributes) {
          rc = volume.setAttributes(ino, wanted);
          if (rc != 0) return replyStatus(req, rc);
          changedBy(req);
        }
      }
    }
    replyAttr(req, ino);
  }

  // Plain readdir: numbers in the entries are only for show, no lookup is taken.
  static void readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    std::vector<char> buffer(size);
    std::size_t used = 0;
    int rc = volumeOf(req).readdir(
        ino, static_cast<std::uint64_t>(off), [&](std::string_view name, const fat::Attr& a, std::uint64_t next) {
          struct stat st = statOf(a);
          std::string text(name);
          std::size_t need =
              fuse_add_direntry(req, buffer.data() + used, size - used, text.c_str(), &st, static_cast<off_t>(next));
          if (need > size - used) return false;
          used += need;
          return true;
        });
    if (rc != 0) return replyStatus(req, rc);
    fuse_reply_buf(req, buffer.data(), used);
  }

  // Readdirplus hands the kernel a lookup for every entry but "." and ".."; the lookups are
  // taken after the listing, outside the volume's folder walk.
  static void readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    struct Listed {
      std::string name;
      fat::Attr attr;
      std::uint64_t next;
    };
    std::vector<Listed> listed;
    std::size_t estimate = 0;
    fat::Volume& volume = volumeOf(req);
    int rc = volume.readdir(ino, static_cast<std::uint64_t>(off),
                            [&](std::string_view name, const fat::Attr& a, std::uint64_t next) {
                              std::string text(name);
                              std::size_t need = fuse_add_direntry_plus(req, nullptr, 0, text.c_str(), nullptr, 0);
                              if (estimate + need > size) return false;
                              estimate += need;
                              listed.push_back({std::move(text), a, next});
                              return true;
                            });
    if (rc != 0) return replyStatus(req, rc);
    std::vector<char> buffer(size);
    std::size_t used = 0;
    for (const Listed& entry : listed) {
      fuse_entry_param e{};
      if (isDotName(entry.name)) {
        e.attr = statOf(entry.attr);
      } else {
        fat::Attr a;
        if (volume.lookup(ino, entry.name, a) != 0) continue;  // gone since the listing
        e = entryOf(a);
      }
      std::size_t need = fuse_add_direntry_plus(req, buffer.data() + used, size - used, entry.name.c_str(), &e,
                                                static_cast<off_t>(entry.next));
      if (need > size - used) {
        if (e.ino != 0) volume.forget(e.ino, 1);
        break;
      }
      used += need;
    }
    fuse_reply_buf(req, buffer.data(), used);
  }

  // Opening a file or folder needs nothing from the server (no handle; a storage that refuses
  // writes is mounted read-only, so the kernel answers EROFS itself). Where the kernel can do
  // without, the first open answers ENOSYS and the kernel stops sending opens, opendirs and their
  // releases, and keeps a file's pages and a folder's listing across opens.
  static void open(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    if (of(req)->opensUnneeded.load(std::memory_order_relaxed)) return fail(req, ENOSYS);
    if ((fi->flags & O_ACCMODE) != O_RDONLY && of(req)->options.readOnly) return fail(req, EROFS);
    fi->keep_cache = 1;
    fuse_reply_open(req, fi);
  }

  static void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    fat::Attr a;
    int rc = volumeOf(req).create(parent, name, mode, a);
    if (rc != 0) return replyStatus(req, rc);
    changedBy(req);
    fuse_entry_param e = entryOf(a);
    fi->keep_cache = 1;
    if (fuse_reply_create(req, &e, fi) != 0) volumeOf(req).forget(a.ino, 1);
  }

  static void read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    thread_local std::vector<std::byte> buffer;
    buffer.resize(size);
    std::size_t got = 0;
    int rc = volumeOf(req).read(ino, static_cast<std::uint64_t>(off), std::span(buffer.data(), size), got);
    if (rc != 0) return replyStatus(req, rc);
    fuse_reply_buf(req, reinterpret_cast<const char*>(buffer.data()), got);
  }

  // A write that reaches past 4 GiB - 1 or the volume's room is answered with what fit, so the
  // program's next write hears EFBIG or ENOSPC, as on the kernel's own FAT.
  static void write(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t off, fuse_file_info*) {
    std::size_t written = 0;
    int rc = volumeOf(req).write(ino, static_cast<std::uint64_t>(off),
                                 std::span(reinterpret_cast<const std::byte*>(data), size), written);
    if (rc != 0) return replyStatus(req, rc);
    changedBy(req);
    fuse_reply_write(req, written);
  }

  // Only plain growth (mode 0): FAT cannot keep clusters past a file's size or punch holes.
  static void fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length, fuse_file_info*) {
    const auto end = static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(length);
    if (end > fat::kMaxFileSize) return fail(req, EFBIG);
    if (mode != 0) return fail(req, EOPNOTSUPP);
    int rc = volumeOf(req).extend(ino, end);
    if (rc == 0) changedBy(req);
    replyStatus(req, rc);
  }

  // mknod(2) of a regular file comes here rather than to create; FAT holds nothing else.
  static void mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    if (!S_ISREG(mode)) return fail(req, EPERM);
    fat::Attr a;
    int rc = volumeOf(req).create(parent, name, mode, a);
    if (rc != 0) return replyStatus(req, rc);
    changedBy(req);
    fuse_entry_param e = entryOf(a);
    if (fuse_reply_entry(req, &e) != 0) volumeOf(req).forget(a.ino, 1);
  }

  // FAT has no links of either kind and no extended attributes; the answers are the kernel's
  // FAT driver's.
  static void symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { fail(req, EPERM); }
  static void link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fail(req, EPERM); }
  static void setxattr(fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) { fail(req, EOPNOTSUPP); }
  static void getxattr(fuse_req_t req, fuse_ino_t, const char*, size_t) { fail(req, EOPNOTSUPP); }
  static void removexattr(fuse_req_t req, fuse_ino_t, const char*) { fail(req, EOPNOTSUPP); }
  static void listxattr(fuse_req_t req, fuse_ino_t, size_t size) {
    if (size == 0) {
      fuse_reply_xattr(req, 0);
    } else {
      fuse_reply_buf(req, nullptr, 0);
    }
  }

  static void release(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

  static void fsync(fuse_req_t req, fuse_ino_t ino, int dataOnly, fuse_file_info*) {
    replyStatus(req, volumeOf(req).fsync(ino, dataOnly != 0));
  }

  static void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    fat::Attr a;
    int rc = volumeOf(req).mkdir(parent, name, mode, a);
    if (rc != 0) return replyStatus(req, rc);
    changedBy(req);
    fuse_entry_param e = entryOf(a);
    if (fuse_reply_entry(req, &e) != 0) volumeOf(req).forget(a.ino, 1);
  }

  static void unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    int rc = volumeOf(req).unlink(parent, name);
    if (rc == 0) changedBy(req);
    replyStatus(req, rc);
  }

  static void rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    int rc = volumeOf(req).rmdir(parent, name);
    if (rc == 0) changedBy(req);
    replyStatus(req, rc);
  }

  static void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
                     unsigned flags) {
    int rc = volumeOf(req).rename(parent, name, newParent, newName, flags);
    if (rc == 0) changedBy(req);
    replyStatus(req, rc);
  }

  static void statfs(fuse_req_t req, fuse_ino_t) {
    struct statvfs st {};
    int rc = volumeOf(req).statfs(st);
    if (rc != 0) return replyStatus(req, rc);
    fuse_reply_statfs(req, &st);
  }

  // The attribute byte of FAT, as the kernel's own FAT file system offers it: readable by
  // anyone who may open the file, settable by its owner and root on a writable volume.
  static void ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void*, fuse_file_info*, unsigned, const void* in,
                    size_t inSize, size_t outSize) {
    Impl* self = of(req);
    if (cmd == FAT_IOCTL_GET_ATTRIBUTES) {
      if (outSize < sizeof(std::uint32_t)) return fail(req, EINVAL);
      fat::Attr a;
      int rc = self->volume->getattr(ino, a);
      if (rc != 0) return replyStatus(req, rc);
      std::uint32_t attributes = a.attributes;
      fuse_reply_ioctl(req, 0, &attributes, sizeof attributes);
      return;
    }
    if (cmd == FAT_IOCTL_SET_ATTRIBUTES) {
      if (inSize < sizeof(std::uint32_t)) return fail(req, EINVAL);
      const fuse_ctx* caller = fuse_req_ctx(req);
      if (caller->uid != 0 && caller->uid != self->options.owner) return fail(req, EPERM);
      if (self->options.readOnly) return fail(req, EROFS);
      std::uint32_t attributes;
      std::memcpy(&attributes, in, sizeof attributes);
      int rc = self->volume->setAttributes(ino, static_cast<std::uint8_t>(attributes));
      if (rc != 0) return replyStatus(req, rc);
      changedBy(req);
      // The read-only attribute is part of the mode the kernel keeps.
      fuse_lowlevel_notify_inval_inode(self->session, ino, -1, 0);
      fuse_reply_ioctl(req, 0, nullptr, 0);
      return;
    }
    fuse_reply_err(req, ENOTTY);
  }

  static const fuse_lowlevel_ops& operations() {
    static const fuse_lowlevel_ops ops = [] {
      fuse_lowlevel_ops o{};
      o.init = &Impl::init;
      o.lookup = &Impl::lookup;
      o.forget = &Impl::forget;
      o.forget_multi = &Impl::forgetMulti;
      o.getattr = &Impl::getattr;
      o.setattr = &Impl::setattr;
      o.readdir = &Impl::readdir;
      o.readdirplus = &Impl::readdirplus;
      o.open = &Impl::open;
      o.opendir = &Impl::open;
      o.create = &Impl::create;
      o.read = &Impl::read;
      o.write = &Impl::write;
      o.release = &Impl::release;
      o.fsync = &Impl::fsync;
      o.fsyncdir = &Impl::fsync;
      o.mkdir = &Impl::mkdir;
      o.unlink = &Impl::unlink;
      o.rmdir = &Impl::rmdir;
      o.rename = &Impl::rename;
      o.statfs = &Impl::statfs;
      o.ioctl = &Impl::ioctl;
      o.fallocate = &Impl::fallocate;
      o.mknod = &Impl::mknod;
      o.symlink = &Impl::symlink;
      o.link = &Impl::link;
      o.setxattr = &Impl::setxattr;
      o.getxattr = &Impl::getxattr;
      o.listxattr = &Impl::listxattr;
      o.removexattr = &Impl::removexattr;
      return o;
    }();
    return ops;
  }

  void startWriteback() {
    writeback = std::thread([this] {
      std::unique_lock lock(writebackLock);
      while (!stopping) {
        writebackWake.wait_for(lock, kWritebackInterval);
        if (stopping) break;
        if (changed.exchange(false)) {
          lock.unlock();
          (void)volume->syncAll();
          lock.lock();
        }
      }
    });
  }

  void stopWriteback() {
    if (!writeback.joinable()) return;
    {
      std::lock_guard lock(writebackLock);
      stopping = true;
    }
    writebackWake.notify_all();
    writeback.join();
  }

  // The kernel's dirty pages of the mount through `fd` (any file on it), then our caches.
  int syncThrough(int fd) {
    int rc = fd >= 0 && syncfs(fd) != 0 ? -errno : 0;
    int synced = volume->syncAll();
    return rc != 0 ? rc : synced;
  }

  // One worker of the session: receives a request, answers it, and again, until the connection
  // ends (after an unmount) or `wake` is signalled.
  void serve() {
    fuse_buf buffer{};
    pollfd waits[2] = {{fuse_session_fd(session), POLLIN, 0}, {wake, POLLIN, 0}};
    while (!fuse_session_exited(session)) {
      if (poll(waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (waits[1].revents != 0) break;
      int received = fuse_session_receive_buf(session, &buffer);
      if (received == -EINTR || received == -EAGAIN) continue;
      if (received <= 0) break;
      fuse_session_process_buf(session, &buffer);
    }
    std::free(buffer.mem);
  }

  void startWorkers() {
    for (int i = 0; i < kWorkers; ++i) workers.emplace_back([this] { serve(); });
  }

  // Ends the workers; after an unmount they have mostly ended by themselves already.
  void stopWorkers() {
    if (wake >= 0) {
      std::uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    }
    for (std::thread& worker : workers) worker.join();
    workers.clear();
  }

  // Unmounts: `lazy` detaches a busy mount. Returns false when the mount is busy (not lazy) or
  // could not be taken away.
  bool detach(bool lazy) {
    if (geteuid() == 0) {
      return umount2(options.mountPoint.c_str(), lazy ? MNT_DETACH : 0) == 0 || errno == EINVAL;
    }
    std::vector<std::string> argv = {"fusermount3", "-u", "-q"};
    if (lazy) argv.push_back("-z");
    argv.push_back(options.mountPoint);
    return runProgram(argv) == 0;
  }

  // After the workers: closing the session's descriptor ends the connection under any file
  // still open on a detached mount.
  void finish() {
    stopWriteback();
    if (session != nullptr) {
      // The mount is gone already (unmounted or detached); this releases what libfuse kept of it.
      fuse_session_unmount(session);
      fuse_session_destroy(session);
      session = nullptr;
    }
    if (wake >= 0) {
      ::close(wake);
      wake = -1;
    }
    if (volume) (void)volume->syncAll();
  }
};

FatMount::FatMount(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NtStatus FatMount::mount(std::unique_ptr<fat::SectorDevice> device, const Options& options,
                         std::unique_ptr<FatMount>* out, std::string* why) {
  auto failed = [why](NtStatus status, const std::string& reason) {
    if (why != nullptr) *why = reason;
    return status;
  };
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    return failed(STATUS_NO_SUCH_DEVICE, std::string("/dev/fuse cannot be opened (") + std::strerror(errno) + ")");
  }
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->options.readOnly = options.readOnly || !device->writable();
  impl->device = std::move(device);
  fat::VolumeOptions volumeOptions;
  volumeOptions.owner = options.owner;
  volumeOptions.group = options.group;
  volumeOptions.umask = 077;
  volumeOptions.readOnly = impl->options.readOnly;
  if (int rc = fat::Volume::open(*impl->device, volumeOptions, impl->volume); rc != 0) {
    return failed(STATUS_UNSUCCESSFUL,
                  std::string("no FAT file system that can be read on the volume (") + std::strerror(-rc) + ")");
  }

  // Only the owner (and root) get in: the kernel checks the modes, and another user's mount
  // needs allow_other for its owner to reach it at all.
  std::string mountOptions =
      "default_permissions,subtype=quorfat,fsname=" + (options.name.empty() ? std::string("quorvane") : options.name);
  if (geteuid() == 0 && options.owner != 0) mountOptions += ",allow_other";
  if (impl->options.readOnly) mountOptions += ",ro";
  std::vector<std::string> argv = {"quorvane", "-o", mountOptions};
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(raw.size()), raw.data());
  impl->session = fuse_session_new(&args, &Impl::operations(), sizeof(fuse_lowlevel_ops), impl.get());
  fuse_opt_free_args(&args);
  if (impl->session == nullptr) return failed(STATUS_INSUFFICIENT_RESOURCES, "libfuse could not start a session");
  if (fuse_session_mount(impl->session, options.mountPoint.c_str()) != 0) {
    fuse_session_destroy(impl->session);
    impl->session = nullptr;
    return failed(STATUS_NO_SUCH_DEVICE, "the FUSE mount was refused (libfuse or fusermount3 says why above)");
  }
  impl->mounted = true;
  impl->wake = eventfd(0, EFD_CLOEXEC);
  // Workers share the descriptor: whoever polled in vain finds nothing to read and waits again.
  fcntl(fuse_session_fd(impl->session), F_SETFL, fcntl(fuse_session_fd(impl->session), F_GETFL) | O_NONBLOCK);
  impl->startWorkers();
  struct stat root {};
  if (stat(options.mountPoint.c_str(), &root) == 0) impl->mountDevice = root.st_dev;
  // The kernel reads ahead 128 KiB on a FUSE mount unless told otherwise; a large read of a
  // file then comes as 1 MiB requests. Only root may say so; elsewhere it stays a wish.
  if (impl->mountDevice != 0) {
    const std::string readAhead = "/sys/class/bdi/" + std::to_string(major(impl->mountDevice)) + ":" +
                                  std::to_string(minor(impl->mountDevice)) + "/read_ahead_kb";
    int fd = ::open(readAhead.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      const std::string kib = std::to_string(kMaxTransfer / 1024);
      (void)!::write(fd, kib.data(), kib.size());
      ::close(fd);
    }
  }
  impl->startWriteback();
  out->reset(new FatMount(std::move(impl)));
  return STATUS_SUCCESS;
}

FatMount::~FatMount() {
  forceUnmount();
  impl_->stopWorkers();
  impl_->finish();
}

const std::string& FatMount::mountPoint() const { return impl_->options.mountPoint; }

const std::string& FatMount::failedWriteBack() const { return impl_->failedWriteBack; }

bool FatMount::mounted() const { return impl_->mounted; }

NtStatus FatMount::sync() {
  if (!impl_->mounted) return STATUS_SUCCESS;
  int fd = ::open(impl_->options.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return statusFromErrno(errno);
  int rc = impl_->syncThrough(fd);
  ::close(fd);
  if (rc == 0) return STATUS_SUCCESS;
  const NtStatus failure = statusFromErrno(-rc);
  if (impl_->unreportedSyncFailure == STATUS_SUCCESS) {
    impl_->unreportedSyncFailure = failure;
    impl_->unreportedSyncErrno = -rc;
  }
  return failure;
}

NtStatus FatMount::unmount() {
  if (!impl_->mounted) return STATUS_SUCCESS;
  (void)sync();  // a failure is kept in unreportedSyncFailure, which decides below
  // The file system stays while what it was given has not all reached the device: its caches
  // keep what they hold, and once the cause is gone (room made, device back) an unmount
  // writes it.
  if (const NtStatus failure = std::exchange(impl_->unreportedSyncFailure, STATUS_SUCCESS); failure != STATUS_SUCCESS) {
    std::string files;
    for (const std::string& path : impl_->volume->unsavedPaths()) files += (files.empty() ? "" : ", ") + path;
    impl_->failedWriteBack = std::string(std::strerror(impl_->unreportedSyncErrno)) +
                             (files.empty() ? std::string() : "; not on the storage yet: " + files);
    return failure;
  }
  if (!impl_->detach(false)) return STATUS_ACCESS_DENIED;
  impl_->mounted = false;
  impl_->stopWorkers();
  impl_->finish();
  return STATUS_SUCCESS;
}

void FatMount::forceUnmount() {
  if (!impl_->mounted) return;
  // A descriptor on the root keeps reaching the file system after the detach: through it the
  // kernel's pages that programs dirty until then are written back before the end.
  int root = ::open(impl_->options.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  impl_->syncThrough(root);
  impl_->detach(true);
  impl_->mounted = false;
  impl_->syncThrough(root);
  impl_->stopWorkers();
  impl_->finish();
  if (root >= 0) ::close(root);
}

}  // namespace quor::mount
