/*
 * Counts the opens of each process and keeps one session entry while that count is above zero, so
 * later opens share the key already agreed.
 */
#include "driver/session_table.h"

namespace quor::driver {

using namespace quor::kernel;

SessionEntry* SessionTable::find(pid_t process) {
  for (auto& entry : entries_) {
    if (entry->process == process) return entry.get();
  }
  return nullptr;
}

NtStatus SessionTable::open(pid_t process) {
  if (SessionEntry* entry = find(process)) {
    ++entry->references;
    return STATUS_SUCCESS;
  }
  PoolObject<SessionEntry> created;
  if (!created.allocate(pool_)) return STATUS_INSUFFICIENT_RESOURCES;
  created->process = process;
  created->references = 1;
  entries_.push_back(std::move(created));
  return STATUS_SUCCESS;
}

NtStatus SessionTable::close(pid_t process) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if ((*it)->process != process) continue;
    // Two opens need two closes: the count goes 2, 1, 0, and erasing the entry wipes its block.
    // The return must follow, as `it` is then invalid.
    if (--(*it)->references == 0) entries_.erase(it);
    return STATUS_SUCCESS;
  }
  return STATUS_NO_SUCH_DEVICE;
}

}  // namespace quor::driver
