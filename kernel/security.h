// Who asks: the requesting process and user of every request, and per-thread impersonation of
// that user while a worker opens a path on its behalf.
#pragma once

#include <sys/types.h>

#include <utility>
#include <vector>

#include "protocol/ntstatus.h"

namespace quor::kernel {

// The user a request runs for: on this platform the uid stands where a SID would.
struct UserIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups

  static UserIdentity ofCurrentProcess();
  bool isRoot() const { return uid == 0; }
  bool operator==(const UserIdentity&) const = default;
};

enum class RequestorMode { Kernel, User };

struct Requestor {
  pid_t pid = 0;
  UserIdentity user;
  RequestorMode mode = RequestorMode::Kernel;

  // The host process itself, for requests that driver code sends.
  static Requestor kernel();
  static Requestor forUser(pid_t pid, UserIdentity identity) {
    return Requestor{pid, std::move(identity), RequestorMode::User};
  }
};

// Switches the calling thread's file-system identity (fsuid, fsgid, supplementary groups) to a
// user for its lifetime, so that files are opened with that user's rights. Other threads keep
// theirs: the groups are changed with the raw system call, not glibc's process-wide setgroups().
// When the host does not run as root there is nothing to switch to and the scope does nothing.
class Impersonation {
 public:
  explicit Impersonation(const UserIdentity& user);
  ~Impersonation();
  Impersonation(const Impersonation&) = delete;
  Impersonation& operator=(const Impersonation&) = delete;

  // STATUS_SUCCESS, or STATUS_ACCESS_DENIED when the switch failed (the thread is then back to
  // its own identity and must not open anything for the client).
  [[nodiscard]] NtStatus status() const { return status_; }
  // Whether the thread's identity was actually changed.
  bool active() const { return active_; }

 private:
  void revert();
  NtStatus status_ = STATUS_SUCCESS;
  bool active_ = false;
  uid_t savedUid_ = 0;
  gid_t savedGid_ = 0;
  std::vector<gid_t> savedGroups_;
};

}  // namespace quor::kernel
