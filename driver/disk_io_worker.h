// A disk's I/O worker: reads and writes through the container with sector encryption, flushes
// and media checks.
#pragma once

#include <cstdint>

#include "driver/queue_worker.h"
#include "kernel/kernel.h"

namespace quor::driver {

class DiskState;

class DiskIoWorker final : public QueueWorker {
 public:
  explicit DiskIoWorker(DiskState& disk) : disk_(disk) {}

 protected:
  void serve(kernel::Request& request) override;

 private:
  [[nodiscard]] kernel::NtStatus transfer(kernel::Request& request, std::uint64_t* information);
  [[nodiscard]] kernel::NtStatus mediaCheck(kernel::Request& request, std::uint64_t* information);
  DiskState& disk_;
};

}  // namespace quor::driver
