// The control device's secure worker: sessions per client process, the key agreement, and
// unwrapping secure requests before they reach the control device's worker or a disk.
#pragma once

#include "driver/queue_worker.h"
#include "driver/session_table.h"
#include "kernel/kernel.h"

namespace quor::driver {

class ControlDeviceState;

class SecureWorker final : public QueueWorker {
 public:
  explicit SecureWorker(ControlDeviceState& control);
  // Wipes and frees every session; called once the thread has stopped.
  void clearSessions() { sessions_.clear(); }

 protected:
  void serve(kernel::Request& request) override;

 private:
  [[nodiscard]] kernel::NtStatus keyAgreement(kernel::Request& request, std::uint64_t* information);
  void serveSecure(kernel::Request& request);

  ControlDeviceState& control_;
  SessionTable sessions_;
};

}  // namespace quor::driver
