// A disk's control worker: the driver's own disk requests, the container binding and the header
// operations (open, create, user data).
#pragma once

#include <cstdint>

#include "driver/queue_worker.h"
#include "kernel/kernel.h"

namespace quor::driver {

class DiskState;

class DiskControlWorker final : public QueueWorker {
 public:
  explicit DiskControlWorker(DiskState& disk) : disk_(disk) {}

 protected:
  void serve(kernel::Request& request) override;

 private:
  [[nodiscard]] kernel::NtStatus getInfo(kernel::Request& request, std::uint64_t* information);
  [[nodiscard]] kernel::NtStatus userData(kernel::Request& request, std::uint64_t* information);
  [[nodiscard]] kernel::NtStatus backing(kernel::Request& request);
  [[nodiscard]] kernel::NtStatus openRaw();
  [[nodiscard]] kernel::NtStatus close();
  [[nodiscard]] kernel::NtStatus assignLetter(kernel::Request& request);
  [[nodiscard]] kernel::NtStatus attach(kernel::Request& request);
  [[nodiscard]] kernel::NtStatus openVolume(kernel::Request& request);
  [[nodiscard]] kernel::NtStatus createVolume(kernel::Request& request);
  DiskState& disk_;
};

}  // namespace quor::driver
