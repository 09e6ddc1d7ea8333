// The host-wide open delays, one per container, in a bounded table.
#include "driver/open_delay_table.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace quor::driver {

using namespace quor::kernel;

[[nodiscard]] NtStatus identifyContainer(const File& file, ContainerIdentity* identity) {
  struct stat st {};
  if (fstat(file.fd(), &st) != 0) return statusFromErrno(errno);
  *identity =
      S_ISBLK(st.st_mode) ? ContainerIdentity{st.st_rdev, 0, true} : ContainerIdentity{st.st_dev, st.st_ino, false};
  return STATUS_SUCCESS;
}

OpenDelayTable::Clock::time_point OpenDelayTable::attempt(const ContainerIdentity& container, Clock::time_point now) {
  std::lock_guard lock(lock_);
  auto found = entries_.find(container);
  if (found == entries_.end()) {
    if (entries_.size() >= capacity_) evictOne();
    found = entries_.emplace(container, Entry{}).first;
  }
  Entry& entry = found->second;
  entry.lastUse = ++uses_;
  const Clock::time_point start = std::max(now, entry.readyAt);
  entry.readyAt = start + std::chrono::milliseconds(entry.delay.next());
  return entry.readyAt;
}

void OpenDelayTable::reset(const ContainerIdentity& container) {
  std::lock_guard lock(lock_);
  entries_.erase(container);
}

std::uint32_t OpenDelayTable::delayOf(const ContainerIdentity& container) const {
  std::lock_guard lock(lock_);
  auto found = entries_.find(container);
  return found == entries_.end() ? volume::OpenDelay::kInitial : found->second.delay.value();
}

std::size_t OpenDelayTable::size() const {
  std::lock_guard lock(lock_);
  return entries_.size();
}

void OpenDelayTable::evictOne() {
  auto cheapest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    return std::pair(a.second.delay.value(), a.second.lastUse) < std::pair(b.second.delay.value(), b.second.lastUse);
  });
  if (cheapest != entries_.end()) entries_.erase(cheapest);
}

}  // namespace quor::driver
