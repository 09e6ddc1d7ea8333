// Request packets: what a program or driver code asks of a device, how a driver completes or
// pends it, and how a pending request is cancelled.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "protocol/io_codes.h"
#include "protocol/ntstatus.h"
#include "kernel/security.h"

namespace quor::kernel {

class DeviceObject;
class FileObject;

// The real major function numbers, so that tables and logs read as on the reference platform.
enum class MajorFunction : std::uint8_t {
  Create = 0x00,
  Close = 0x02,
  Read = 0x03,
  Write = 0x04,
  FlushBuffers = 0x09,
  DeviceControl = 0x0E,
  Cleanup = 0x12,
};
inline constexpr std::size_t kMajorFunctionCount = 0x1C;

// Information of a successful create.
inline constexpr std::uint64_t FILE_OPENED = 1;

class Request : public std::enable_shared_from_this<Request> {
 public:
  // Runs once, in the completing thread, after status and Information are final.
  using CompletionRoutine = std::function<void(Request&)>;
  // Runs in the cancelling thread after the routine was taken off the request; it must take the
  // request off whatever queue holds it and complete it (normally with STATUS_CANCELLED).
  using CancelRoutine = std::function<void(Request&)>;

  static std::shared_ptr<Request> deviceControl(std::uint32_t code, std::span<const std::uint8_t> input,
                                                std::uint32_t outputLength);
  static std::shared_ptr<Request> read(std::int64_t offset, std::uint32_t length);
  static std::shared_ptr<Request> write(std::int64_t offset, std::span<const std::uint8_t> data);
  static std::shared_ptr<Request> flush();
  static std::shared_ptr<Request> create();
  static std::shared_ptr<Request> close();

  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request() = default;

  MajorFunction majorFunction() const { return major_; }
  std::uint32_t ioControlCode() const { return code_; }
  std::uint32_t inputLength() const { return inputLength_; }
  std::uint32_t outputLength() const { return outputLength_; }
  // Read and write: the transfer length; equal to the buffer's size.
  std::uint32_t length() const { return static_cast<std::uint32_t>(buffer_.size()); }
  std::int64_t byteOffset() const { return offset_; }

  // The one system buffer: for device control the larger of the input and output lengths, with
  // the input at its start and the output written over it; for read and write the data.
  std::span<std::uint8_t> buffer() { return buffer_; }
  std::span<const std::uint8_t> buffer() const { return buffer_; }

  const Requestor& requestor() const { return requestor_; }
  void setRequestor(Requestor requestor) { requestor_ = std::move(requestor); }
  FileObject* fileObject() const { return file_.get(); }
  const std::shared_ptr<FileObject>& fileObjectPtr() const { return file_; }
  void setFileObject(std::shared_ptr<FileObject> file) { file_ = std::move(file); }
  // The device the request was last sent to.
  DeviceObject* device() const { return device_; }
  void setDevice(DeviceObject* device) { device_ = device; }

  // Four words for the driver that currently owns the request (the disk it belongs to, the tick
  // at which it was queued, ...). The kernel layer never touches them.
  std::array<std::uintptr_t, 4> driverContext{};

  void setCompletionRoutine(CompletionRoutine routine) { completion_ = std::move(routine); }
  // Takes the routine off, so that a sender can wrap it in its own.
  CompletionRoutine takeCompletionRoutine() { return std::exchange(completion_, nullptr); }

  void markPending() { pending_.store(true); }
  bool isPending() const { return pending_.load(); }

  // Sets the final status and Information and runs the completion routine. Completing a request
  // twice is a driver bug that would corrupt whoever owns it next; the process terminates.
  void complete(NtStatus status, std::uint64_t information = 0);
  bool isCompleted() const { return completed_.load(); }
  [[nodiscard]] NtStatus status() const { return status_; }
  std::uint64_t information() const { return information_; }

  // Installs a cancel routine and returns whether one was already installed.
  bool setCancelRoutine(CancelRoutine routine);
  // Removes the cancel routine; true when this caller removed it. A false result means the
  // request is being cancelled and belongs to its cancel routine now: don't touch it.
  bool clearCancelRoutine();
  bool isCancelled() const;
  // Flags the request cancelled and runs its cancel routine if one can be taken. Returns whether
  // a routine ran.
  bool cancel();

 private:
  Request(MajorFunction major, std::vector<std::uint8_t> buffer);

  const MajorFunction major_;
  std::uint32_t code_ = 0;
  std::uint32_t inputLength_ = 0;
  std::uint32_t outputLength_ = 0;
  std::int64_t offset_ = 0;
  std::vector<std::uint8_t> buffer_;
  Requestor requestor_ = Requestor::kernel();
  std::shared_ptr<FileObject> file_;
  DeviceObject* device_ = nullptr;

  CompletionRoutine completion_;
  std::atomic<bool> pending_{false};
  std::atomic<bool> completed_{false};
  NtStatus status_ = STATUS_PENDING;
  std::uint64_t information_ = 0;

  mutable std::mutex cancelLock_;
  CancelRoutine cancelRoutine_;
  bool cancelled_ = false;
};

// A driver queue with the cancel rules built in: a queued request carries a cancel routine that
// takes it out and completes it with STATUS_CANCELLED, and the consumer takes only requests whose
// cancel routine it could remove, so a request is completed exactly once whichever side wins.
class RequestQueue {
 public:
  RequestQueue();
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;
  // Requests still queued are completed with STATUS_CANCELLED.
  ~RequestQueue();

  // Marks the request pending and queues it at the tail. A request already cancelled is
  // completed with STATUS_CANCELLED instead. Returns the status the dispatch routine returns:
  // STATUS_PENDING or STATUS_CANCELLED.
  [[nodiscard]] NtStatus insert(const std::shared_ptr<Request>& request);
  // The oldest request whose cancel routine could be removed; nullptr when there is none.
  std::shared_ptr<Request> next();
  // Like next(), but looks at the oldest live request only and takes it only when `accept` says
  // so; otherwise leaves the queue as it is and returns nullptr.
  std::shared_ptr<Request> nextIf(const std::function<bool(const Request&)>& accept);
  // Takes every request it can and completes each with `status`.
  void completeAll(NtStatus status = STATUS_CANCELLED);
  std::size_t size() const;

 private:
  struct State {
    std::mutex lock;
    std::list<std::shared_ptr<Request>> requests;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quor::kernel
