// The budget of bytes of unfinished messages, per user and host-wide.
#include "host/pending_budget.h"

namespace quor::host {

bool PendingBudget::reserve(uid_t user, std::size_t bytes) {
  std::lock_guard lock(lock_);
  std::size_t& mine = usedBy_[user];
  // Both limits are inclusive: with perUser_ at 100 and 60 held, 40 more bytes fit, if total_ has
  // room, and 41 do not.
  if (mine + bytes > perUser_ || used_ + bytes > total_) {
    // The lookup above created a zero entry for a new user; a refusal must not leave it behind.
    if (mine == 0) usedBy_.erase(user);
    return false;
  }
  mine += bytes;
  used_ += bytes;
  return true;
}

void PendingBudget::release(uid_t user, std::size_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(lock_);
  auto it = usedBy_.find(user);
  if (it == usedBy_.end()) return;
  it->second -= bytes;
  used_ -= bytes;
  if (it->second == 0) usedBy_.erase(it);
}

std::size_t PendingBudget::used() const {
  std::lock_guard lock(lock_);
  return used_;
}

}  // namespace quor::host
