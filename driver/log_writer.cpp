/*
 * Lines are queued in memory and a worker thread appends them to the log, so queueLine does not
 * wait for file I/O. Each pass of the thread opens the file, drains the queue and closes the file
 * again. A slot owns the writer, and one semaphore shared by all slots serialises starting and
 * stopping it.
 */
#include "driver/log_writer.h"

#include <sys/stat.h>

#include <cstdlib>

#include "kernel/file.h"

namespace quor::driver {

using namespace quor::kernel;

namespace {

Semaphore& logSemaphore() {
  static Semaphore semaphore(1, 1);
  return semaphore;
}

}  // namespace

LogWriter::LogWriter(Kernel& kernel, std::string nativePath) : kernel_(kernel), path_(std::move(nativePath)) {}

NtStatus LogWriter::start() {
  return thread_.start([this] { writePending(); }, true);
}

void LogWriter::stop() { thread_.stop(); }

void LogWriter::queueLine(std::string line) {
  std::lock_guard lock(linesLock_);
  lines_.push_back(std::move(line));
}

void LogWriter::writePending() {
  std::unique_ptr<File> file;
  std::int64_t position = 0;
  // What the driver logs is for the host's user (root for the service) alone.
  if (ntSuccess(
          File::open(kernel_, path_, {FileAccess::ReadWrite, FILE_SHARE_READ, CreateDisposition::OpenIf}, &file)) &&
      (fchmod(file->fd(), 0600) != 0 || !ntSuccess(file->size(&position)))) {
    // Without the private mode or a known end of file nothing is written; the loop below still
    // drains the lines and drops them.
    file.reset();
  }
  for (;;) {
    std::string line;
    {
      std::lock_guard lock(linesLock_);
      if (lines_.empty()) break;
      line = std::move(lines_.front());
      lines_.erase(lines_.begin());
    }
    if (!file) continue;
    line += '\n';
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
    std::size_t done = 0;
    if (ntSuccess(file->write(position, bytes, &done))) position += static_cast<std::int64_t>(done);
  }
}

std::string defaultLogPath() {
  const char* root = std::getenv("QUORVANE_ROOT");
  std::string directory = (root != nullptr && *root != '\0') ? std::string(root) + "/run" : "/run/quorvane";
  return "\\??\\" + directory + "/Quorvane.log";
}

NtStatus LogWriterSlot::start(Kernel& kernel, std::string nativePath) {
  logSemaphore().wait();
  NtStatus status = STATUS_SUCCESS;
  // Starting a slot that already has a writer succeeds, keeps that writer and ignores the new
  // path.
  if (!writer_) {
    writer_ = std::make_unique<LogWriter>(kernel, std::move(nativePath));
    status = writer_->start();
    // After a failed start the slot is empty again, so get() returns null.
    if (!ntSuccess(status)) writer_.reset();
  }
  logSemaphore().release();
  return status;
}

void LogWriterSlot::stop() {
  logSemaphore().wait();
  if (writer_) {
    writer_->stop();
    writer_.reset();
  }
  logSemaphore().release();
}

}  // namespace quor::driver
