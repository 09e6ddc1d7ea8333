// The open delays of the containers the driver has seen, host-wide: every open attempt on a
// container makes the next one wait longer, whichever disk, connection or process makes it, so
// that guessing a PIN does not get cheaper by starting afresh.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>

#include "driver/volume/header_ops.h"
#include "kernel/file.h"
#include "protocol/ntstatus.h"

namespace quor::driver {

// What names a container whatever path reached it: a file by its file system and inode (hard
// links and symbolic links lead to the same one), a block device by its device number.
struct ContainerIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool blockDevice = false;
  auto operator<=>(const ContainerIdentity&) const = default;
};

[[nodiscard]] kernel::NtStatus identifyContainer(const kernel::File& file, ContainerIdentity* identity);

// What an open delay belongs to: a container, or the key block a header carries wherever it was
// copied (its VerifierSalt and Verifier, which a copy cannot change and still answer to the PIN).
struct OpenDelayKey {
  ContainerIdentity container{};
  volume::KeyBlockVerifier keyBlock{};
  bool ofKeyBlock = false;
  static OpenDelayKey of(const ContainerIdentity& container) { return {container, {}, false}; }
  static OpenDelayKey of(const volume::KeyBlockVerifier& keyBlock) { return {{}, keyBlock, true}; }
  auto operator<=>(const OpenDelayKey&) const = default;
};

class OpenDelayTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kDefaultCapacity = 4096;

  explicit OpenDelayTable(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // Counts an open attempt made at `now` on everything `keys` name (the container, and the key
  // block its header carries) and returns when it may read the header: the latest that any of
  // them allows. Attempts that overlap are spaced out as if each had waited for the one before,
  // so opening many disks on one container, or on many copies of it, at once gains nothing.
  Clock::time_point attempt(std::span<const OpenDelayKey> keys, Clock::time_point now);
  Clock::time_point attempt(const ContainerIdentity& container, Clock::time_point now) {
    const OpenDelayKey key = OpenDelayKey::of(container);
    return attempt(std::span(&key, 1), now);
  }
  // A right PIN: the next attempts on what `key` names start again from the first delay.
  void reset(const OpenDelayKey& key);
  void reset(const ContainerIdentity& container) { reset(OpenDelayKey::of(container)); }
  // The current delay value (OpenDelay::kInitial when there is none).
  std::uint32_t delayOf(const OpenDelayKey& key) const;
  std::uint32_t delayOf(const ContainerIdentity& container) const { return delayOf(OpenDelayKey::of(container)); }
  std::size_t size() const;

 private:
  struct Entry {
    volume::OpenDelay delay;
    Clock::time_point readyAt;
    std::uint64_t lastUse = 0;
  };
  // Called with the table full: drops the entry with the smallest delay, the least recently used
  // of those. Forgetting it forgives the fewest failures, so filling the table with fresh
  // containers cannot wipe out a delay that has grown.
  void evictOne();

  const std::size_t capacity_;
  mutable std::mutex lock_;
  std::map<OpenDelayKey, Entry> entries_;
  std::uint64_t uses_ = 0;
};

}  // namespace quor::driver
