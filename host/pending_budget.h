// The budget of bytes that arrived as parts of messages not yet complete: one user's share and
// every user's together, so that connections that send a message in part and then stall cannot
// hold the host's memory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <mutex>

namespace quor::host {

class PendingBudget {
 public:
  PendingBudget(std::size_t perUser, std::size_t total) : perUser_(perUser), total_(total) {}

  // Takes `bytes` for `user`; false, taking nothing, when that would exceed either budget.
  [[nodiscard]] bool reserve(uid_t user, std::size_t bytes);
  void release(uid_t user, std::size_t bytes);
  std::size_t used() const;

 private:
  const std::size_t perUser_;
  const std::size_t total_;
  mutable std::mutex lock_;
  std::size_t used_ = 0;
  std::map<uid_t, std::size_t> usedBy_;
};

}  // namespace quor::host
