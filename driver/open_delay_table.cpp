// The host-wide open delays, one per container, in a bounded table.
#include "driver/open_delay_table.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace quor::driver {

using namespace quor::kernel;

// A block device is known by its device number, so different nodes for it share one delay; a file
// is known by file system and inode, so hard links and renames do too.
[[nodiscard]] NtStatus identifyContainer(const File& file, ContainerIdentity* identity) {
  struct stat st {};
  if (fstat(file.fd(), &st) != 0) return statusFromErrno(errno);
  *identity =
      S_ISBLK(st.st_mode) ? ContainerIdentity{st.st_rdev, 0, true} : ContainerIdentity{st.st_dev, st.st_ino, false};
  return STATUS_SUCCESS;
}

OpenDelayTable::Clock::time_point OpenDelayTable::attempt(std::span<const OpenDelayKey> keys, Clock::time_point now) {
  std::lock_guard lock(lock_);
  // Room is made before any entry is taken, so that making it cannot drop one of this attempt's.
  const auto missing = static_cast<std::size_t>(
      std::count_if(keys.begin(), keys.end(), [&](const OpenDelayKey& key) { return !entries_.contains(key); }));
  while (!entries_.empty() && entries_.size() + missing > capacity_) evictOne();
  std::vector<Entry*> entries;
  Clock::time_point start = now;
  // The attempt starts no earlier than the latest readyAt among its keys, so attempts on one
  // container queue up behind each other.
  for (const OpenDelayKey& key : keys) {
    Entry& entry = entries_[key];
    entries.push_back(&entry);
    start = std::max(start, entry.readyAt);
  }
  Clock::time_point readyAt = start;
  for (Entry* entry : entries) {
    entry->lastUse = ++uses_;
    // With now at 100 s, a stored readyAt of 103 s and a next delay of 2000 ms, start is 103 s and
    // the new readyAt 105 s, which the next attempt waits behind.
    entry->readyAt = start + std::chrono::milliseconds(entry->delay.next());
    readyAt = std::max(readyAt, entry->readyAt);
  }
  return readyAt;
}

void OpenDelayTable::reset(const OpenDelayKey& key) {
  std::lock_guard lock(lock_);
  // Without an entry, delayOf reports kInitial again and any pending readyAt is forgotten.
  entries_.erase(key);
}

std::uint32_t OpenDelayTable::delayOf(const OpenDelayKey& key) const {
  std::lock_guard lock(lock_);
  auto found = entries_.find(key);
  return found == entries_.end() ? volume::OpenDelay::kInitial : found->second.delay.value();
}

std::size_t OpenDelayTable::size() const {
  std::lock_guard lock(lock_);
  return entries_.size();
}

// Runs under the lock attempt already holds. The smallest delay goes first, ties by oldest use: of
// (500, use 9), (500, use 4) and (4000, use 1) the second is dropped, so long delays outlast short
// ones.
void OpenDelayTable::evictOne() {
  auto cheapest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    return std::pair(a.second.delay.value(), a.second.lastUse) < std::pair(b.second.delay.value(), b.second.lastUse);
  });
  if (cheapest != entries_.end()) entries_.erase(cheapest);
}

}  // namespace quor::driver
