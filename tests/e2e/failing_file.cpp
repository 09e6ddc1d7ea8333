// A one-file FUSE file system for fault tests: it serves a backing file at a mount point that is a
// regular file, and fails reads or writes from a byte offset on whenever the control file says so.
//
//   failing_file BACKING CONTROL MOUNTPOINT
//
// CONTROL holds one line, read before every operation: empty (no faults), "read FROM [TO]",
// "write FROM [TO]" or "full FROM [TO]"; an operation of that kind that touches a byte from FROM
// on (up to TO when given) gets EIO, or for "full" a write gets ENOSPC, as from a full file system
// under a sparse container. The program runs in the foreground until the mount point is
// unmounted.
#define FUSE_USE_VERSION 35
#include <fuse3/fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

int backing = -1;
std::string controlPath;

// The error an operation of this kind on these bytes gets, or 0.
int fault(const char* kind, off_t offset, std::size_t size) {
  std::ifstream control(controlPath);
  std::string line;
  std::getline(control, line);
  std::istringstream words(line);
  std::string what;
  long long from = -1, to = -1;
  if (!(words >> what >> from)) return 0;
  if (!(words >> to)) to = -1;
  const bool write = std::strcmp(kind, "write") == 0;
  if (what != kind && !(write && what == "full")) return 0;
  const bool touches = offset + static_cast<off_t>(size) > from && (to < 0 || offset < to);
  if (!touches) return 0;
  return what == "full" ? ENOSPC : EIO;
}

int getattr(const char*, struct stat* st, fuse_file_info*) {
  if (fstat(backing, st) != 0) return -errno;
  st->st_mode = S_IFREG | 0600;
  return 0;
}

int open(const char*, fuse_file_info* fi) {
  fi->direct_io = 1;
  return 0;
}

int read(const char*, char* buffer, std::size_t size, off_t offset, fuse_file_info*) {
  if (int error = fault("read", offset, size)) return -error;
  const ssize_t n = pread(backing, buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int write(const char*, const char* buffer, std::size_t size, off_t offset, fuse_file_info*) {
  if (int error = fault("write", offset, size)) return -error;
  const ssize_t n = pwrite(backing, buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int fsync(const char*, int, fuse_file_info*) { return fdatasync(backing) == 0 ? 0 : -errno; }

int truncate(const char*, off_t size, fuse_file_info*) { return ftruncate(backing, size) == 0 ? 0 : -errno; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: failing_file BACKING CONTROL MOUNTPOINT\n");
    return 2;
  }
  backing = ::open(argv[1], O_RDWR | O_CLOEXEC);
  if (backing < 0) {
    std::perror(argv[1]);
    return 1;
  }
  controlPath = argv[2];
  fuse_operations operations{};
  operations.getattr = getattr;
  operations.open = open;
  operations.read = read;
  operations.write = write;
  operations.fsync = fsync;
  operations.truncate = truncate;
  // Single-threaded and in the foreground; others (the host's impersonated opens) may use the file.
  char* args[] = {argv[0],
                  const_cast<char*>("-f"),
                  const_cast<char*>("-s"),
                  const_cast<char*>("-o"),
                  const_cast<char*>("allow_other,default_permissions"),
                  argv[3],
                  nullptr};
  return fuse_main(6, args, &operations, nullptr);
}
