#include "kernel/security.h"

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quor::kernel {

namespace {

std::vector<gid_t> currentGroups() {
  int n = getgroups(0, nullptr);
  std::vector<gid_t> groups(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (n > 0) {
    n = getgroups(n, groups.data());
    groups.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return groups;
}

bool setThreadGroups(const std::vector<gid_t>& groups) {
  return syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) == 0;
}

// setfsuid/setfsgid report the previous value and never fail visibly; asking with an invalid id
// returns the current one, which is how a switch is verified.
uid_t currentFsuid() { return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))); }
gid_t currentFsgid() { return static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))); }

}  // namespace

UserIdentity UserIdentity::ofCurrentProcess() { return UserIdentity{geteuid(), getegid(), currentGroups()}; }

Requestor Requestor::kernel() {
  // Every request starts out as the kernel's own; asking the system each time would cost five
  // system calls per request, and the host's identity does not change while it runs.
  static const Requestor self{getpid(), UserIdentity::ofCurrentProcess(), RequestorMode::Kernel};
  return self;
}

Impersonation::Impersonation(const UserIdentity& user) {
  if (geteuid() != 0) return;
  savedUid_ = currentFsuid();
  savedGid_ = currentFsgid();
  savedGroups_ = currentGroups();
  active_ = true;
  if (!setThreadGroups(user.groups)) {
    status_ = STATUS_ACCESS_DENIED;
    revert();
    return;
  }
  setfsgid(user.gid);
  setfsuid(user.uid);
  if (currentFsgid() != user.gid || currentFsuid() != user.uid) {
    status_ = STATUS_ACCESS_DENIED;
    revert();
  }
}

Impersonation::~Impersonation() { revert(); }

void Impersonation::revert() {
  if (!active_) return;
  setfsuid(savedUid_);
  setfsgid(savedGid_);
  setThreadGroups(savedGroups_);
  active_ = false;
}

}  // namespace quor::kernel
