// The per-process sessions of the secure channel: one entry per client process from its first
// open of a driver device to its last close, holding the decryption schedule of the key the
// process agreed. Touched only by the secure worker.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <list>

#include "crypto/aes.h"
#include "driver/pool_object.h"
#include "protocol/ntstatus.h"
#include "kernel/pool.h"

namespace quor::driver {

struct SessionEntry {
  pid_t process = 0;
  std::uint32_t references = 0;
  // Until a key has been agreed the schedule is all zeros, which anybody can encrypt under as
  // well; such a session accepts no envelope at all.
  bool keyed = false;
  crypto::AesKeySchedule decrypt;
};

class SessionTable {
 public:
  explicit SessionTable(kernel::Pool& pool) : pool_(pool) {}
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  SessionEntry* find(pid_t process);
  // Counts one more open of the process, creating its entry on the first;
  // STATUS_INSUFFICIENT_RESOURCES when the pool refuses.
  [[nodiscard]] kernel::NtStatus open(pid_t process);
  // STATUS_NO_SUCH_DEVICE when the process has no entry; the entry is wiped and freed at zero.
  [[nodiscard]] kernel::NtStatus close(pid_t process);
  // Wipes and frees every entry.
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

 private:
  kernel::Pool& pool_;
  std::list<PoolObject<SessionEntry>> entries_;
};

}  // namespace quor::driver
