/*
 * Serves one client over a socket: a dedicated thread receives datagrams, joins them into messages
 * and turns these into kernel calls or driver requests. Replies go through an outbox that is sent
 * without blocking, by the reading thread, by whichever thread completes a request, or by the
 * output pump once a full socket has room again. lock_ guards what these threads share: the
 * outbox, the broken flag and the table of requests in flight. The open handle is used by the
 * reading thread alone.
 */
#include "host/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "protocol/drive_record.h"
#include "protocol/mount_codes.h"
#include "kernel/mount/mount_manager.h"
#include "kernel/object_namespace.h"
#include "base/byte_order.h"

namespace quor::host {

using namespace quor::kernel;

namespace {

// Reading pauses while this much output waits for a client that does not read its replies.
constexpr std::size_t kOutboxLimit = 16u * 1024 * 1024;
// Largest read or device control output a client may ask for, 67108864 bytes. A longer one is
// answered with STATUS_INVALID_PARAMETER and the connection stays up.
constexpr std::uint32_t kMaxTransfer = 64u * 1024 * 1024;

// The view points into the payload and has no terminating zero, so it must not outlive the
// message.
std::string_view asText(const std::vector<std::uint8_t>& payload) {
  return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

}  // namespace

Connection::Connection(Kernel& kernel, OutputPump& pump, int fd, Requestor requestor, ConnectionServices services)
    : kernel_(kernel), pump_(pump), fd_(fd), requestor_(std::move(requestor)), services_(services) {}

Connection::~Connection() {
  // fd_ is closed here and not in teardown(), because requestStop() may still call shutdown on it
  // after the thread has ended, when the number could already belong to another descriptor.
  join();
  ::close(fd_);
}

void Connection::start() {
  // The thread holds its own reference, so the object outlives run() even if the other owners let
  // go first. This requires that a shared_ptr already owns the connection.
  auto self = shared_from_this();
  thread_ = std::thread([self] {
    self->run();
    // Set before the eventfd is written, so that whoever the write wakes finds finished() true.
    self->finished_ = true;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(self->services_.finishedFd, &one, sizeof one);
  });
}

void Connection::requestStop() {
  {
    // stop_ is atomic but still changes under the lock: otherwise it could change between the
    // reader's test of the condition and its going to sleep, and the notification would be missed.
    std::lock_guard lock(lock_);
    stop_ = true;
  }
  drained_.notify_all();
  // Ends a blocking receive; replies can still be sent (cancellations on the way out).
  ::shutdown(fd_, SHUT_RD);
}

void Connection::onWritable() {
  std::lock_guard lock(lock_);
  flushLocked();
  // flushLocked() returns without notifying when the socket fills up again, yet enough may have
  // gone out: with 20 MiB queued and 5 MiB sent, the remaining 15 MiB are below the limit and
  // reading can resume.
  drained_.notify_all();
}

void Connection::join() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the thread let go of the last reference itself; it ends right after
  } else {
    thread_.join();
  }
}

void Connection::run() {
  wire::Reassembler reassembler;
  std::vector<std::uint8_t> buffer(wire::kMaxDatagram);
  // Bytes of the message in progress, taken from the pending budget until it completes.
  std::size_t held = 0;
  for (;;) {
    {
      std::unique_lock lock(lock_);
      // A client that does not read its replies is not read from either, until they drain.
      drained_.wait(
          lock, [&] { return broken_ || stop_ || (outboxBytes_ <= kOutboxLimit && !(closing_ && !outbox_.empty())); });
      // After a Close, the wait lets the loop end only once the outbox is empty, the socket broke
      // or a stop was asked for, so the final reply is not cut off.
      if (broken_ || stop_ || closing_) break;
    }
    if (reassembler.midMessage() && !awaitRestOfMessage()) {
      std::fprintf(stderr,
                   "quorvane: process %d of user %u sent part of a message and nothing more for %lld ms; connection "
                   "dropped\n",
                   static_cast<int>(requestor_.pid), static_cast<unsigned>(user()),
                   static_cast<long long>(services_.stallTimeout.count()));
      break;
    }
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = recvmsg(fd_, &msg, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of stream: the program closed the handle or died, or the host stops
    // A datagram longer than the buffer loses its tail and is flagged MSG_TRUNC, so its message
    // can no longer be put together.
    if ((msg.msg_flags & MSG_TRUNC) || !reassembler.add({buffer.data(), static_cast<std::size_t>(n)})) {
      std::fprintf(stderr, "quorvane: malformed message from process %d; connection dropped\n",
                   static_cast<int>(requestor_.pid));
      break;
    }
    // Only fragments that leave the message incomplete are charged. With bodies of 1000, 1000 and
    // 200 bytes, held grows to 2000, and the third fragment completes the message and releases
    // those 2000.
    if (reassembler.midMessage()) {
      const std::size_t body = static_cast<std::size_t>(n) - wire::kHeaderSize;
      if (!services_.budget.reserve(user(), body)) {
        std::fprintf(stderr,
                     "quorvane: process %d of user %u holds more unfinished messages than the host takes; "
                     "connection dropped\n",
                     static_cast<int>(requestor_.pid), static_cast<unsigned>(user()));
        break;
      }
      held += body;
      continue;
    }
    services_.budget.release(user(), held);
    held = 0;
    if (auto message = reassembler.take()) {
      if (!handle(*message)) {
        std::fprintf(stderr, "quorvane: protocol violation by process %d; connection dropped\n",
                     static_cast<int>(requestor_.pid));
        break;
      }
    }
  }
  // held counts only what reserve() granted, so leaving in the middle of a message gives back
  // exactly that amount.
  services_.budget.release(user(), held);
  teardown();
}

bool Connection::awaitRestOfMessage() {
  // The time limit applies to each gap between datagrams, not to the whole message. It starts
  // after any pause for a full outbox, so that pause does not count as a stall.
  const auto deadline = std::chrono::steady_clock::now() + services_.stallTimeout;
  for (;;) {
    // Recomputed on each turn, so that signals interrupting poll do not extend the deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready > 0) return true;  // a datagram, the end of the stream or an error: the receive tells
    if (ready < 0 && errno != EINTR) return true;
  }
}

void Connection::teardown() {
  // The handle is closed before broken_ is set, so that completions this causes can still be
  // queued, and without lock_, which their replies take.
  if (handle_) {
    kernel_.closeHandle(handle_);
    handle_.reset();
  }
  pump_.unwatch(fd_);
  std::lock_guard lock(lock_);
  flushLocked();  // last answers (cancellations) go out if the socket takes them
  broken_ = true;
  outbox_.clear();
  outboxBytes_ = 0;
  ::shutdown(fd_, SHUT_RDWR);
}

// True means that the connection goes on, not that the operation succeeded: refusals travel in the
// reply's status. False is for malformed payloads, unknown types, and messages that do not fit the
// state of the handle.
bool Connection::handle(wire::Reassembler::Message& message) {
  const auto& p = message.payload;
  const std::uint64_t id = message.requestId;
  switch (message.type) {
    case wire::Type::Open: {
      if (handle_) return false;
      std::string name = ObjectNamespace::fromWin32DevicePath(asText(p));
      if (name.empty()) {
        reply(id, STATUS_OBJECT_NAME_INVALID, 0);
        return true;
      }
      std::shared_ptr<FileObject> file;
      NtStatus status = kernel_.openDevice(name, requestor_, &file);
      // A failed open leaves handle_ empty, so the client may try again on the same connection.
      if (ntSuccess(status)) handle_ = std::move(file);
      reply(id, status, ntSuccess(status) ? FILE_OPENED : 0);
      return true;
    }
    case wire::Type::DeviceControl: {
      // The payload is a 4-byte control code, a 4-byte output length and then the input, which may
      // be empty.
      if (!handle_ || p.size() < 8) return false;
      std::uint32_t code = base::loadLe<std::uint32_t>(p.data());
      std::uint32_t outputLength = base::loadLe<std::uint32_t>(p.data() + 4);
      if (outputLength > kMaxTransfer) {
        reply(id, STATUS_INVALID_PARAMETER, 0);
        return true;
      }
      // Locking is the file system's business, which the mount manager plays for every volume;
      // a program may lock and unlock, the rest of the file-system controls are the driver's.
      if (code == kernel::FSCTL_LOCK_VOLUME || code == kernel::FSCTL_UNLOCK_VOLUME) {
        mount::MountManager* manager = mount::MountManager::of(kernel_);
        reply(id, manager != nullptr ? manager->fileSystemControl(*handle_, code) : STATUS_INVALID_DEVICE_REQUEST, 0);
        return true;
      }
      return submit(id, Request::deviceControl(code, std::span(p).subspan(8), outputLength));
    }
    case wire::Type::Read: {
      // An 8-byte offset followed by a 4-byte length, both little-endian: 4096 bytes at 65536
      // arrive as 00 00 01 00 00 00 00 00, then 00 10 00 00.
      if (!handle_ || p.size() != 12) return false;
      std::uint32_t length = base::loadLe<std::uint32_t>(p.data() + 8);
      if (length > kMaxTransfer) {
        reply(id, STATUS_INVALID_PARAMETER, 0);
        return true;
      }
      return submit(id, Request::read(static_cast<std::int64_t>(base::loadLe<std::uint64_t>(p.data())), length));
    }
    case wire::Type::Write: {
      if (!handle_ || p.size() < 8) return false;
      return submit(id, Request::write(static_cast<std::int64_t>(base::loadLe<std::uint64_t>(p.data())),
                                       std::span(p).subspan(8)));
    }
    case wire::Type::Flush: {
      if (!handle_ || !p.empty()) return false;
      return submit(id, Request::flush());
    }
    case wire::Type::Cancel: {
      if (!handle_ || p.size() != 8) return false;
      std::uint64_t target = base::loadLe<std::uint64_t>(p.data());
      if (target == wire::kAllRequests) {
        handle_->cancelOutstanding();
        return true;
      }
      // The request is copied out under the lock but cancelled outside it, since its completion
      // may run at once and take lock_ itself. An id that is no longer outstanding is ignored, as
      // the request may have completed meanwhile. Cancel has no reply of its own.
      std::shared_ptr<Request> request;
      {
        std::lock_guard lock(lock_);
        auto it = outstanding_.find(target);
        if (it != outstanding_.end()) request = it->second;
      }
      if (request) request->cancel();
      return true;
    }
    case wire::Type::Close: {
      if (!p.empty()) return false;
      if (handle_) {
        kernel_.closeHandle(handle_);
        handle_.reset();
      }
      reply(id, STATUS_SUCCESS, 0);
      closing_ = true;
      return true;
    }
    case wire::Type::QueryLink: {
      std::string name(asText(p));
      // A name that does not convert is looked up as it was sent.
      if (std::string converted = ObjectNamespace::fromWin32DevicePath(name); !converted.empty()) name = converted;
      std::string target;
      NtStatus status = kernel_.objects().querySymbolicLink(name, &target);
      if (!ntSuccess(status)) target.clear();
      reply(id, status, target.size(), {reinterpret_cast<const std::uint8_t*>(target.data()), target.size()});
      return true;
    }
    case wire::Type::ListDirectory: {
      std::vector<std::uint8_t> data;
      auto entries = kernel_.objects().list(asText(p));
      for (const auto& e : entries) wire::appendDirectoryEntry(data, e.name, e.linkTarget);
      // The information field carries the number of entries, not the byte count of the data.
      reply(id, STATUS_SUCCESS, entries.size(), data);
      return true;
    }
    case wire::Type::QueryDrive: {
      if (p.size() > 1) return false;
      if (p.empty()) return listDrives(id);
      return queryDrive(id, static_cast<char>(p[0]));
    }
    default:
      return false;
  }
}

bool Connection::listDrives(std::uint64_t id) {
  // Without a mount manager the host serves its devices but no volume has a letter.
  std::vector<mount::DriveInfo> drives;
  if (mount::MountManager* manager = mount::MountManager::of(kernel_)) drives = manager->listDrives();
  std::vector<std::uint8_t> data;
  for (const auto& d : drives) mount::appendDriveRecord(d, &data);
  reply(id, STATUS_SUCCESS, drives.size(), data);
  return true;
}

bool Connection::queryDrive(std::uint64_t id, char letter) {
  const bool isLetter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
  if (!isLetter) {
    reply(id, STATUS_OBJECT_NAME_INVALID, 0);
    return true;
  }
  mount::MountManager* manager = mount::MountManager::of(kernel_);
  mount::DriveInfo drive;
  // Without a mount manager a single letter is reported as not found, while the full list succeeds
  // with zero drives.
  NtStatus status = manager != nullptr ? manager->queryDrive(letter, &drive) : STATUS_OBJECT_NAME_NOT_FOUND;
  if (!ntSuccess(status)) {
    reply(id, status, 0);
    return true;
  }
  std::vector<std::uint8_t> data;
  mount::appendDriveRecord(drive, &data);
  reply(id, STATUS_SUCCESS, 1, data);
  return true;
}

bool Connection::submit(std::uint64_t id, const std::shared_ptr<Request>& request) {
  {
    std::lock_guard lock(lock_);
    // Entered before the driver is called, because the request may complete inside that call; an
    // entry made afterwards would never be erased.
    if (!outstanding_.emplace(id, request).second) return false;  // id already in use
  }
  std::weak_ptr<Connection> weak = weak_from_this();
  // The routine holds a weak reference: a strong one would form a cycle through outstanding_ and
  // the request, and keep the connection alive.
  request->setCompletionRoutine([weak, id](Request& done) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->lock_);
      // Erased before the reply goes out, so that a client can reuse the id as soon as it sees the
      // answer. The lock ends here because reply() takes it again.
      self->outstanding_.erase(id);
    }
    // Data travels back for success and warning statuses (a buffer overflow still returns what
    // fitted), never for errors; at most what the program asked for.
    std::span<const std::uint8_t> data;
    if (!ntError(done.status()) && done.majorFunction() != MajorFunction::Write &&
        done.majorFunction() != MajorFunction::FlushBuffers) {
      std::size_t limit = done.majorFunction() == MajorFunction::DeviceControl ? done.outputLength() : done.length();
      // Compared in 64 bits before narrowing. If a control with room for 16 bytes reports 40, 16
      // bytes of data are sent, while the information field still says 40.
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(done.information(), limit));
      data = done.buffer().first(std::min(n, done.buffer().size()));
    }
    self->reply(id, done.status(), done.information(), data);
  });
  (void)kernel_.callDriver(handle_, request);  // the reply carries the status, from the completion above
  return true;
}

void Connection::reply(std::uint64_t id, std::uint32_t status, std::uint64_t information,
                       std::span<const std::uint8_t> data) {
  auto payload = wire::encodeCompletion(status, information, data);
  auto fragments = wire::fragment(wire::Type::Completion, id, payload);
  // One hold of the lock covers all fragments, so replies from other threads cannot get in between
  // them. The outbox limit is not checked here: it only pauses reading.
  std::lock_guard lock(lock_);
  if (broken_) return;
  for (auto& f : fragments) {
    // Counted before the move, which empties the fragment.
    outboxBytes_ += f.size();
    outbox_.push_back(std::move(f));
  }
  flushLocked();
}

// The caller must hold lock_. Datagrams leave strictly from the front, and one the socket refuses
// for lack of room stays there until onWritable() tries again.
void Connection::flushLocked() {
  while (!outbox_.empty() && !broken_) {
    const auto& datagram = outbox_.front();
    ssize_t n = ::send(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pump_.watch(shared_from_this(), fd_);
        return;
      }
      broken_ = true;
      drained_.notify_all();
      outbox_.clear();
      outboxBytes_ = 0;
      return;
    }
    // datagram refers to the front element, so its size has to be taken off before the pop
    // destroys it.
    outboxBytes_ -= datagram.size();
    outbox_.pop_front();
  }
  drained_.notify_all();
}

}  // namespace quor::host
