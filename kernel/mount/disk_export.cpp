// Turns the kernel's FUSE requests on one mounted file into synchronous requests to a disk device.
// start mounts a session over the file and runs its loop on a thread of its own; libfuse calls the
// static callbacks from there, and they get their Impl back from the session's user data. Reads
// and writes are widened to whole sectors under sectorLock, while mode, owner and times live only
// in memory under attrLock. The destructor must end the loop before it destroys the session the
// loop uses.
#define FUSE_USE_VERSION 35
#include "kernel/mount/disk_export.h"

#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>

#include "kernel/file.h"
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "kernel/file.h"
#include "base/sector.h"

namespace quor::mount {

using namespace quor::kernel;

namespace {

// Signed, so that it mixes with off_t offsets without unsigned conversions.
constexpr auto kSector = static_cast<std::int64_t>(base::kSectorSize);

// Statuses without an errno of their own end as EIO. Call it only for failures: success would come
// out as EIO too.
int errnoOf(NtStatus status) {
  switch (status) {
    case STATUS_MEDIA_WRITE_PROTECTED:
      return EROFS;
    case STATUS_INVALID_PARAMETER:
      return EINVAL;
    case STATUS_NO_MEDIA_IN_DEVICE:
      return ENOMEDIUM;
    case STATUS_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}

}  // namespace

// One instance per export. The loop runs callbacks on several threads at once, so state that
// changes while serving needs one of the two locks. There is no destructor here: whoever owns a
// started Impl has to stop the loop and destroy the session.
struct DiskExport::Impl {
  Kernel& kernel;
  std::shared_ptr<DeviceObject> disk;
  Options options;
  fuse_session* session = nullptr;
  std::thread loop;
  // Becomes ready when the loop returns. It is there because a std::thread cannot be joined with a
  // timeout.
  std::future<void> loopDone;
  dev_t mountDevice = 0;

  std::mutex attrLock;
  mode_t mode = 0600;
  uid_t owner = 0;
  gid_t group = 0;
  timespec atime{}, mtime{}, ctime{};

  // Aligned transfers share the disk; a transfer that covers part of a sector reads, patches
  // and writes the whole sector and must not interleave with another write to it.
  std::shared_mutex sectorLock;

  Impl(Kernel& k, std::shared_ptr<DeviceObject> d, Options o) : kernel(k), disk(std::move(d)), options(std::move(o)) {
    owner = options.owner;
    group = options.group;
    clock_gettime(CLOCK_REALTIME, &mtime);
    atime = ctime = mtime;
  }

  struct stat attributes() {
    struct stat st {};
    std::lock_guard lock(attrLock);
    st.st_ino = FUSE_ROOT_ID;
    st.st_mode = S_IFREG | mode;
    st.st_nlink = 1;
    st.st_uid = owner;
    st.st_gid = group;
    st.st_size = options.size;
    st.st_blksize = 4096;
    st.st_blocks = options.size / 512;
    st.st_atim = atime;
    st.st_mtim = mtime;
    st.st_ctim = ctime;
    return st;
  }

  // The offset and length must already be whole sectors. An answer shorter than asked counts as a
  // device error, so on success the caller may index the full length.
  [[nodiscard]] NtStatus readSectors(std::int64_t offset, std::int64_t length, std::vector<std::uint8_t>* out) {
    RequestResult r = kernel.sendAndWait(*disk, Request::read(offset, static_cast<std::uint32_t>(length)));
    if (!ntSuccess(r.status)) return r.status;
    if (static_cast<std::int64_t>(r.output.size()) < length) return STATUS_IO_DEVICE_ERROR;
    *out = std::move(r.output);
    return STATUS_SUCCESS;
  }

  // A partly completed write is reported as a device error, never as a shorter success.
  [[nodiscard]] NtStatus writeSectors(std::int64_t offset, std::span<const std::uint8_t> data) {
    RequestResult r = kernel.sendAndWait(*disk, Request::write(offset, data));
    if (!ntSuccess(r.status)) return r.status;
    return r.information == data.size() ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR;
  }

  [[nodiscard]] NtStatus flushDisk() { return kernel.sendAndWait(*disk, Request::flush()).status; }

  static Impl* of(fuse_req_t req) { return static_cast<Impl*>(fuse_req_userdata(req)); }

  static void init(void*, fuse_conn_info* conn) {
    // With this the kernel collects writes in its page cache and sends them later, so the disk is
    // up to date only after a write-back such as the one DiskExport::flush causes.
    if (conn->capable & FUSE_CAP_WRITEBACK_CACHE) conn->want |= FUSE_CAP_WRITEBACK_CACHE;
  }

  static void getattr(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
    struct stat st = of(req)->attributes();
    fuse_reply_attr(req, &st, 1.0);
  }

  // A size change is refused unless it names the present size; start relies on that exception for
  // its truncate. All refusals come before the first assignment, so a refused request changes
  // nothing.
  static void setattr(fuse_req_t req, fuse_ino_t, struct stat* attr, int toSet, fuse_file_info*) {
    Impl* self = of(req);
    if ((toSet & FUSE_SET_ATTR_SIZE) && attr->st_size != self->options.size) {
      fuse_reply_err(req, EINVAL);  // a disk keeps its size
      return;
    }
    const fuse_ctx* ctx = fuse_req_ctx(req);
    if ((toSet & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) && ctx->uid != 0) {
      fuse_reply_err(req, EPERM);
      return;
    }
    {
      std::lock_guard lock(self->attrLock);
      timespec now{};
      clock_gettime(CLOCK_REALTIME, &now);
      // Only permission bits are kept; attributes() adds the regular-file type again.
      if (toSet & FUSE_SET_ATTR_MODE) self->mode = attr->st_mode & 07777;
      if (toSet & FUSE_SET_ATTR_UID) self->owner = attr->st_uid;
      if (toSet & FUSE_SET_ATTR_GID) self->group = attr->st_gid;
      // The NOW flag is tested first, because then the time in attr is not the one to use.
      if (toSet & FUSE_SET_ATTR_ATIME_NOW)
        self->atime = now;
      else if (toSet & FUSE_SET_ATTR_ATIME)
        self->atime = attr->st_atim;
      if (toSet & FUSE_SET_ATTR_MTIME_NOW)
        self->mtime = now;
      else if (toSet & FUSE_SET_ATTR_MTIME)
        self->mtime = attr->st_mtim;
      self->ctime = now;
    }
    // attributes() takes attrLock itself and the mutex is not recursive, so the block above must
    // have released it.
    struct stat st = self->attributes();
    fuse_reply_attr(req, &st, 1.0);
  }

  // The drive's file system writes the same sectors without passing through here: every open
  // drops what the kernel cached of the export, so that it reads the sectors as they are now.
  static void open(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    fi->keep_cache = 0;
    fuse_reply_open(req, fi);
  }

  static void read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info*) {
    Impl* self = of(req);
    // At or past the end a read gets an empty answer, which programs see as end of file.
    if (off < 0 || off >= self->options.size || size == 0) {
      fuse_reply_buf(req, nullptr, 0);
      return;
    }
    std::int64_t length = std::min<std::int64_t>(static_cast<std::int64_t>(size), self->options.size - off);
    // Widens the range to sector borders. With 512-byte sectors, offset 700 and length 1000 give
    // first 512 and end 2048; the reply then starts 188 bytes into the data.
    std::int64_t first = off / kSector * kSector;
    std::int64_t end = std::min(self->options.size, (off + length + kSector - 1) / kSector * kSector);
    std::vector<std::uint8_t> data;
    NtStatus status;
    {
      std::shared_lock lock(self->sectorLock);
      status = self->readSectors(first, end - first, &data);
    }
    if (!ntSuccess(status)) {
      fuse_reply_err(req, errnoOf(status));
      return;
    }
    fuse_reply_buf(req, reinterpret_cast<const char*>(data.data()) + (off - first), static_cast<size_t>(length));
  }

  static void write(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off, fuse_file_info*) {
    Impl* self = of(req);
    if (off < 0 || off >= self->options.size) {
      // Nothing fits at or past the end, but an empty write still succeeds there.
      fuse_reply_err(req, size == 0 ? 0 : ENOSPC);
      return;
    }
    // A write that crosses the end is cut to what fits, and the reply carries that smaller count.
    std::int64_t length = std::min<std::int64_t>(static_cast<std::int64_t>(size), self->options.size - off);
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(buf), static_cast<size_t>(length));
    NtStatus status;
    // Whole sectors need no earlier contents, so such writes may run side by side under the shared
    // lock.
    if (off % kSector == 0 && length % kSector == 0) {
      std::shared_lock lock(self->sectorLock);
      status = self->writeSectors(off, bytes);
    } else {
      // The exclusive lock spans both the read and the write. Otherwise another write to the same
      // sector could land between them and be undone by the old bytes. With 512-byte sectors, 100
      // bytes at offset 1000 read 512 to 1536, patch from index 488 and write both sectors back.
      std::unique_lock lock(self->sectorLock);
      std::int64_t first = off / kSector * kSector;
      std::int64_t end = (off + length + kSector - 1) / kSector * kSector;
      std::vector<std::uint8_t> sectors;
      status = self->readSectors(first, end - first, &sectors);
      if (ntSuccess(status)) {
        std::copy(bytes.begin(), bytes.end(), sectors.begin() + (off - first));
        status = self->writeSectors(first, std::span(sectors.data(), static_cast<size_t>(end - first)));
      }
    }
    if (!ntSuccess(status)) {
      fuse_reply_err(req, errnoOf(status));
      return;
    }
    {
      // The times move only after the disk has taken the data.
      std::lock_guard lock(self->attrLock);
      clock_gettime(CLOCK_REALTIME, &self->mtime);
      self->ctime = self->mtime;
    }
    fuse_reply_write(req, static_cast<size_t>(length));
  }

  // The kernel sends this when a descriptor is closed, so a failing disk flush can reach the
  // program through close.
  static void flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
    NtStatus status = of(req)->flushDisk();
    fuse_reply_err(req, ntSuccess(status) ? 0 : errnoOf(status));
  }

  static void fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) {
    NtStatus status = of(req)->flushDisk();
    fuse_reply_err(req, ntSuccess(status) ? 0 : errnoOf(status));
  }

  // open allocates nothing for a handle, so there is nothing to free.
  static void release(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

  // Ends a connection whose mount is still held after the lazy unmount, so that the loop returns.
  void abortConnection() {
    // The control directory is named after the minor number of the mount's device, which start
    // recorded.
    std::string control = "/sys/fs/fuse/connections/" + std::to_string(minor(mountDevice)) + "/abort";
    // The control file system may not be mounted yet. If mounting it fails, the open below fails
    // as well and nothing is aborted.
    if (access("/sys/fs/fuse/connections/", F_OK) != 0 || access(control.c_str(), F_OK) != 0) {
      ::mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr);
    }
    int fd = ::open(control.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t written = ::write(fd, "1", 1);
      (void)written;
      ::close(fd);
    }
  }
};

// Takes an Impl whose session is mounted and whose loop runs; the destructor relies on both.
DiskExport::DiskExport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NtStatus DiskExport::start(Kernel& kernel, std::shared_ptr<DeviceObject> disk, const Options& options,
                           std::unique_ptr<DiskExport>* out) {
  // Tested first, so that no file is created when FUSE is unavailable.
  if (access("/dev/fuse", R_OK | W_OK) != 0) return STATUS_NO_SUCH_DEVICE;
  // A symbolic link as last component is refused, and an existing file keeps its contents.
  int fd = ::open(options.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return statusFromErrno(errno);
  struct stat st {};
  // The export's root is a regular file, so the mount point has to be one too.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  ::close(fd);

  auto impl = std::make_unique<Impl>(kernel, std::move(disk), options);
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.init = &Impl::init;
    o.getattr = &Impl::getattr;
    o.setattr = &Impl::setattr;
    o.open = &Impl::open;
    o.read = &Impl::read;
    o.write = &Impl::write;
    o.flush = &Impl::flush;
    o.fsync = &Impl::fsync;
    o.release = &Impl::release;
    return o;
  }();
  // Without a slash rfind gives npos, and adding 1 wraps to 0, which keeps the whole path.
  std::string name = options.path.substr(options.path.rfind('/') + 1);
  // Other users reach the export only through its owner and mode; root may grant that.
  std::string mountOptions = "default_permissions,fsname=" + name + ",subtype=quorvane";
  if (geteuid() == 0) mountOptions += ",allow_other";
  std::vector<std::string> argv = {"quorvane", "-o", mountOptions};
  std::vector<char*> raw;
  // These pointers reach into argv's strings, so argv must stay unchanged until the session
  // exists.
  for (auto& a : argv) raw.push_back(a.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(raw.size()), raw.data());
  impl->session = fuse_session_new(&args, &ops, sizeof(ops), impl.get());
  fuse_opt_free_args(&args);
  if (impl->session == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if (fuse_session_mount(impl->session, options.path.c_str()) != 0) {
    fuse_session_destroy(impl->session);
    return STATUS_NO_SUCH_DEVICE;
  }
  std::promise<void> done;
  // The future has to be taken before the promise moves into the thread.
  impl->loopDone = done.get_future();
  impl->loop = std::thread([session = impl->session, done = std::move(done)]() mutable {
    fuse_loop_config config{};
    config.clone_fd = 0;
    config.max_idle_threads = 8;
    fuse_session_loop_mt(session, &config);
    done.set_value();
  });
  // Only now that the export is served may anybody look at it, this thread included.
  struct stat mounted {};
  if (stat(options.path.c_str(), &mounted) == 0) impl->mountDevice = mounted.st_dev;
  // With the writeback cache the kernel keeps a regular file's size itself and never takes it
  // from the attributes again; the root starts at 0, so set the disk's size once through it.
  if (truncate(options.path.c_str(), options.size) != 0) {
    // Its destructor unmounts the export and joins the loop that already runs.
    DiskExport unusable(std::move(impl));
    return STATUS_IO_DEVICE_ERROR;
  }
  out->reset(new DiskExport(std::move(impl)));
  return STATUS_SUCCESS;
}

DiskExport::~DiskExport() {
  // The exit flag alone does not wake threads waiting for a request; the unmount ends the
  // connection and does. If something still holds the mount after two seconds, the connection is
  // aborted, since join would otherwise wait for that holder.
  fuse_session_exit(impl_->session);
  fuse_session_unmount(impl_->session);
  if (impl_->loopDone.wait_for(std::chrono::seconds(2)) != std::future_status::ready) impl_->abortConnection();
  impl_->loop.join();
  fuse_session_destroy(impl_->session);
}

const std::string& DiskExport::path() const { return impl_->options.path; }

// Goes through the mounted file on purpose: fsync makes the kernel send its dirty pages to
// Impl::write and then call Impl::fsync, which flushes the disk. A read-only descriptor is enough
// for that.
NtStatus DiskExport::flush() {
  int fd = ::open(impl_->options.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return statusFromErrno(errno);
  int rc = fsync(fd);
  // Saved because close may overwrite errno.
  int error = errno;
  ::close(fd);
  return rc == 0 ? STATUS_SUCCESS : statusFromErrno(error);
}

}  // namespace quor::mount
