// The driver's log writer: a thread that appends queued lines to the log file, UTF-8 text with a
// line feed after each line, as logs on this platform are. Its only wake-up is the stop at
// unload, so the file is opened (and created when missing) once per run.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "kernel/sync.h"

namespace quor::driver {

class LogWriter {
 public:
  // `nativePath` is the log file as a native path ("\??\/run/quorvane/Quorvane.log").
  LogWriter(kernel::Kernel& kernel, std::string nativePath);
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;
  ~LogWriter() { stop(); }

  [[nodiscard]] kernel::NtStatus start();
  // Wakes the thread for a last pass over the queued lines and waits for it to end.
  void stop();
  // Queues a line (UTF-8, without its line end); it reaches the file at the next wake-up.
  void queueLine(std::string line);
  // Wakes the thread to append what is queued now rather than at the stop.
  void writeQueued() { thread_.wake(); }

 private:
  void writePending();

  kernel::Kernel& kernel_;
  const std::string path_;
  kernel::SpinLock linesLock_;
  std::vector<std::string> lines_;
  kernel::WorkerThread thread_;
};

// The log file under the runtime directory: $QUORVANE_ROOT/run/Quorvane.log, else
// /run/quorvane/Quorvane.log, as a native path.
std::string defaultLogPath();

// Starting and stopping the driver's one log writer, serialised by a global semaphore as loads
// and unloads of several driver instances in one process may overlap.
class LogWriterSlot {
 public:
  [[nodiscard]] kernel::NtStatus start(kernel::Kernel& kernel, std::string nativePath);
  void stop();
  LogWriter* get() const { return writer_.get(); }

 private:
  std::unique_ptr<LogWriter> writer_;
};

}  // namespace quor::driver
