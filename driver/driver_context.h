// What the dispatch routines share for one loaded instance of the driver: its control device's
// state while it is live, and its log writer.
#pragma once

#include <shared_mutex>

#include "driver/log_writer.h"
#include "kernel/kernel.h"

namespace quor::driver {

class ControlDeviceState;

// What the dispatch routines share for one loaded instance of the driver: the pointer to its
// control state (set once initialised, cleared at unload so that late requests are refused
// instead of reaching stopped workers) and its log writer.
class DriverContext {
 public:
  explicit DriverContext(kernel::DriverObject& driver) : driver(driver) {}

  kernel::DriverObject& driver;
  LogWriterSlot log;

  // Holds the lock shared for as long as the caller queues work to the control state.
  class ControlAccess {
   public:
    explicit ControlAccess(DriverContext& context) : lock_(context.lock_), control_(context.control_) {}
    ControlDeviceState* get() const { return control_; }

   private:
    std::shared_lock<std::shared_mutex> lock_;
    ControlDeviceState* control_;
  };
  void setControl(ControlDeviceState* control) {
    std::unique_lock lock(lock_);
    control_ = control;
  }

 private:
  std::shared_mutex lock_;
  ControlDeviceState* control_ = nullptr;
};

}  // namespace quor::driver
