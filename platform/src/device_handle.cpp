/*
 * Sends device requests as messages over a local socket and matches the replies to the callers
 * that wait for them. A request becomes an Operation entered in pending_ under a fresh id; the
 * completion that carries this id takes it out again and fills in its result. One thread at a time
 * holds the reader role (readerActive_, guarded by lock_): a waiting caller takes it when it is
 * free and otherwise sleeps on cv_, and asynchronous requests add a background thread that shares
 * the role. When the connection is lost, the pending operations fail together, with the host's
 * refusal as the reason if one was received.
 */
#include "quor/platform/device_handle.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "protocol/wire.h"
#include "protocol/drive_record.h"
#include "protocol/ntstatus.h"
#include "quor/platform/nt_status_error.h"
#include "quor/platform/runtime_root.h"
#include "quor/platform/win_error.h"
#include "base/byte_order.h"

namespace quor::platform {

namespace {

constexpr auto kCloseTimeout = std::chrono::seconds(30);
// How often a background reader looks up from the socket to notice that the handle closes.
constexpr int kBackgroundPollMs = 200;

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// The status of a refusal; a host that gave none refused for another user (STATUS_ACCESS_DENIED).
std::uint32_t refusalStatus(std::span<const std::uint8_t> payload) {
  // Without four bytes there is no status to load, and the check keeps the load inside the
  // payload.
  if (payload.size() < 4) return kernel::STATUS_ACCESS_DENIED;
  const std::uint32_t status = base::loadLe<std::uint32_t>(payload.data());
  // Zero would read as success, and refusal_ uses it for "no refusal seen".
  return status == 0 ? kernel::STATUS_ACCESS_DENIED : status;
}

}  // namespace

// A reply arrives only when some thread reads the socket, so the wait is handed to the owning
// handle, which may turn the caller into the reader. lock_ is released first because waitFor takes
// it again through done().
bool Operation::wait(std::optional<std::chrono::milliseconds> timeout) {
  if (done()) return true;
  DeviceHandle* owner;
  {
    std::lock_guard lock(lock_);
    owner = owner_;
  }
  // readOne and failAll clear owner_ in the same locked step that sets done_, so a finished
  // operation no longer refers to its handle.
  if (owner == nullptr) return done();
  return owner->waitFor(*this, timeout);
}

bool Operation::done() const {
  std::lock_guard lock(lock_);
  return done_;
}

IoResult Operation::result() const {
  std::lock_guard lock(lock_);
  return result_;
}

std::vector<std::uint8_t> Operation::output() const {
  std::lock_guard lock(lock_);
  return output_;
}

// Only asks the host to cancel: the operation stays pending until its completion arrives or the
// connection fails.
void Operation::cancel() {
  DeviceHandle* owner;
  {
    std::lock_guard lock(lock_);
    if (done_) return;
    owner = owner_;
  }
  if (owner) owner->sendCancel(id_);
}

DeviceHandle::DeviceHandle(int fd) : fd_(fd) {}

std::int32_t DeviceHandle::connectTo(const std::string& socketPath, int* fd) {
  sockaddr_un address{};
  // The terminating zero is copied too and needs room: with the 108 bytes of sun_path on Linux,
  // 107 characters is the longest path accepted.
  if (socketPath.size() >= sizeof(address.sun_path)) return ERROR_FILE_NOT_FOUND;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  // SOCK_SEQPACKET keeps message boundaries, so each receive yields one datagram as it was sent.
  int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (s < 0) return windowsErrorFromErrno(errno);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, since close may overwrite errno.
    int error = errno;
    ::close(s);
    // No host listening means the driver is not loaded: its devices do not exist.
    return (error == EACCES || error == EPERM) ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  }
  *fd = s;
  return ERROR_SUCCESS;
}

std::int32_t DeviceHandle::open(const std::string& devicePath, std::unique_ptr<DeviceHandle>* handle) {
  return open(devicePath, hostSocketPath(), handle);
}

std::int32_t DeviceHandle::open(const std::string& devicePath, const std::string& socketPath,
                                std::unique_ptr<DeviceHandle>* handle) {
  int fd = -1;
  if (std::int32_t error = connectTo(socketPath, &fd); error != ERROR_SUCCESS) return error;
  // The handle owns the descriptor from here on; if the Open request fails, its destructor closes
  // the socket and *handle stays untouched.
  std::unique_ptr<DeviceHandle> opened(new DeviceHandle(fd));
  IoResult result = opened->runSync(static_cast<std::uint8_t>(wire::Type::Open), bytesOf(devicePath), {});
  if (!result.succeeded()) return result.error;
  *handle = std::move(opened);
  return ERROR_SUCCESS;
}

// The order matters: the shutdown wakes a reader blocked on the socket, the join makes sure that
// the background thread has left it, and only then is the descriptor closed. A callback running on
// the background thread must not destroy the handle, as the thread would join itself.
DeviceHandle::~DeviceHandle() {
  auto close = submit(static_cast<std::uint8_t>(wire::Type::Close), {}, 0, {}, false);
  waitFor(*close, std::chrono::duration_cast<std::chrono::milliseconds>(kCloseTimeout));
  {
    // Set under lock_, so that a thread between its check of closing_ and its sleep on cv_ cannot
    // miss the notification below.
    std::lock_guard lock(lock_);
    closing_ = true;
  }
  ::shutdown(fd_, SHUT_RDWR);
  cv_.notify_all();
  if (background_.joinable()) background_.join();
  failAll(ERROR_OPERATION_ABORTED);
  ::close(fd_);
}

std::shared_ptr<Operation> DeviceHandle::submit(std::uint8_t type, const std::vector<std::uint8_t>& payload,
                                                std::size_t outputLimit, Operation::Callback callback,
                                                bool background) {
  auto op = std::make_shared<Operation>();
  op->owner_ = this;
  op->outputLimit_ = outputLimit;
  op->callback_ = std::move(callback);
  {
    // Registered before anything is sent: another thread may read the completion before send
    // returns here, and readOne drops completions whose id it does not find.
    std::lock_guard lock(lock_);
    op->id_ = nextId_++;
    pending_.emplace(op->id_, op);
  }
  bool sent = true;
  {
    // Held across all fragments, so that the datagrams of two requests do not mix on the socket.
    std::lock_guard lock(sendLock_);
    for (const auto& datagram : wire::fragment(static_cast<wire::Type>(type), op->id_, payload)) {
      if (::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(datagram.size())) {
        sent = false;
        break;
      }
    }
  }
  if (!sent) {
    // The host may have refused the connection before hanging up; its reason has to be found
    // before failAll settles the error.
    const std::uint32_t refusal = refusalWaiting();
    {
      std::lock_guard lock(lock_);
      broken_ = true;
      if (refusal != 0) refusal_ = refusal;
    }
    // A failed send is not reported separately: the operation returned is already done with the
    // error, and its callback has run on this thread before submit returns.
    failAll(lostConnectionError());
  } else if (background) {
    ensureBackgroundReader();
  }
  return op;
}

IoResult DeviceHandle::runSync(std::uint8_t type, const std::vector<std::uint8_t>& payload,
                               std::span<std::uint8_t> output) {
  auto op = submit(type, payload, output.size(), {}, false);
  waitFor(*op, std::nullopt);
  std::lock_guard lock(op->lock_);
  // Copies the shorter of the two lengths: a reply of 100 bytes to a 512-byte buffer leaves the
  // last 412 bytes as they were.
  std::copy_n(op->output_.begin(), std::min(op->output_.size(), output.size()), output.begin());
  return op->result_;
}

// Returns true once the operation is done and false when the time runs out, which leaves it
// pending. Without a timeout it waits until completion or loss of the connection.
bool DeviceHandle::waitFor(Operation& op, std::optional<std::chrono::milliseconds> timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  std::unique_lock lock(lock_);
  for (;;) {
    // This takes the operation's lock while the handle's lock_ is held. Code holding an
    // operation's lock must therefore not take the handle's, or two threads could block each
    // other.
    if (op.done()) return true;
    if (broken_ || closing_) {
      // failAll and lostConnectionError lock lock_ themselves.
      lock.unlock();
      failAll(lostConnectionError());
      return op.done();
    }
    int pollMs = -1;
    if (timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The cast drops fractions, so a wait with less than a millisecond left ends here. A timeout
      // of 0 does not read the socket at all.
      if (left.count() <= 0) return false;
      pollMs = static_cast<int>(left.count());
    }
    // The message read may belong to another thread: if this one waits for request 7 and receives
    // the completion of 8, the waiter for 8 is woken and this thread goes round again.
    if (!readerActive_) {
      readerActive_ = true;
      lock.unlock();
      bool timedOut = false;
      bool alive = readOne(pollMs, &timedOut);
      lock.lock();
      // Giving up the role has to be announced: if this thread leaves, one of the sleeping waiters
      // must become the reader, or their replies would stay unread.
      readerActive_ = false;
      cv_.notify_all();
      // lock_ is still held, so the threads woken above see this as well.
      if (!alive) broken_ = true;
    } else if (timeout) {
      cv_.wait_until(lock, deadline);
    } else {
      cv_.wait(lock);
    }
  }
}

// Receives one message and completes its operation; the caller must hold the reader role but not
// lock_. True means that the connection is still usable, which includes a timeout; on false the
// caller sets broken_.
bool DeviceHandle::readOne(int timeoutMs, bool* timedOut) {
  // Without a timeout the receive below blocks by itself; polling first would cost a system call
  // on every round trip.
  if (timeoutMs >= 0) {
    pollfd p{fd_, POLLIN, 0};
    int ready = poll(&p, 1, timeoutMs);
    // An interrupted poll counts as a timeout, because the callers loop and work out the remaining
    // time anew.
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
      *timedOut = true;
      return true;
    }
    if (ready < 0) return false;
  }
  wire::Reassembler reassembler;
  // Only the thread in the reader role gets here, so the buffer is its alone.
  if (receiveBuffer_.empty()) receiveBuffer_.resize(wire::kMaxDatagram);
  std::optional<wire::Reassembler::Message> message;
  while (!message) {
    ssize_t n = recv(fd_, receiveBuffer_.data(), receiveBuffer_.size(), 0);
    // A host that hangs up on unread requests (a refusal) reports that once, ahead of the
    // messages it sent before; those are still read, then the end of the stream.
    if (n < 0 && (errno == EINTR || errno == ECONNRESET)) continue;
    if (n <= 0 || !reassembler.add({receiveBuffer_.data(), static_cast<std::size_t>(n)})) return false;
    message = reassembler.take();
  }
  if (message->type == wire::Type::Refused) {
    std::lock_guard lock(lock_);
    refusal_ = refusalStatus(message->payload);
    return false;
  }
  auto completion = wire::decodeCompletion(message->payload);
  if (message->type != wire::Type::Completion || !completion) return false;
  std::shared_ptr<Operation> op;
  {
    std::lock_guard lock(lock_);
    auto it = pending_.find(message->requestId);
    if (it == pending_.end()) return true;  // nobody waits for it any more
    // Taking the entry out under lock_ decides who completes it. failAll empties the map under the
    // same lock, so an operation is completed once and its callback runs once.
    op = std::move(it->second);
    pending_.erase(it);
  }
  IoResult result{windowsErrorFromNtStatus(completion->status), completion->status, completion->information};
  // Only the data is cut: with a limit of 16 and 40 bytes received, 16 are kept, while the count
  // in the result stays as the host gave it.
  if (completion->data.size() > op->outputLimit_) completion->data.resize(op->outputLimit_);
  Operation::Callback callback;
  {
    std::lock_guard lock(op->lock_);
    op->result_ = result;
    op->output_ = std::move(completion->data);
    op->done_ = true;
    op->owner_ = nullptr;
    callback = std::move(op->callback_);
  }
  op->cv_.notify_all();
  // Runs without locks, so the callback may submit further asynchronous requests. It must not wait
  // for one on this handle, because this thread still holds the reader role and nobody would read
  // the reply. A waiter may already have returned, since done_ was set before.
  if (callback) callback(result, op->output_);
  {
    std::lock_guard lock(lock_);
    cv_.notify_all();
  }
  return true;
}

void DeviceHandle::failAll(std::int32_t error) {
  std::map<std::uint64_t, std::shared_ptr<Operation>> failed;
  {
    std::lock_guard lock(lock_);
    // Swapping takes all operations in one step, so a repeated or concurrent call finds none of
    // them again, and the callbacks run without the lock.
    failed.swap(pending_);
  }
  for (auto& [id, op] : failed) {
    Operation::Callback callback;
    IoResult result{error, 0, 0};
    {
      std::lock_guard lock(op->lock_);
      op->result_ = result;
      op->done_ = true;
      op->owner_ = nullptr;
      callback = std::move(op->callback_);
    }
    op->cv_.notify_all();
    if (callback) callback(result, {});
  }
  std::lock_guard lock(lock_);
  cv_.notify_all();
}

// Peeks at the first queued datagram without blocking or removing it, so it needs no reader role
// and the message remains for the reader. Gives 0 when no refusal is at the front.
std::uint32_t DeviceHandle::refusalWaiting() const {
  std::uint8_t datagram[wire::kHeaderSize + 4];
  ssize_t n = recv(fd_, datagram, sizeof datagram, MSG_PEEK | MSG_DONTWAIT);
  // The first call may have used up the one-time report of the reset; the second then sees the
  // message queued behind it.
  if (n < 0 && errno == ECONNRESET) n = recv(fd_, datagram, sizeof datagram, MSG_PEEK | MSG_DONTWAIT);
  const std::span<const std::uint8_t> received{datagram, n > 0 ? static_cast<std::size_t>(n) : 0};
  const auto decoded = wire::decodeHeader(received);
  if (!decoded || decoded->type != static_cast<std::uint8_t>(wire::Type::Refused)) return 0;
  return refusalStatus(received.subspan(wire::kHeaderSize));
}

std::int32_t DeviceHandle::lostConnectionError() {
  std::lock_guard lock(lock_);
  return refusal_ != 0 ? windowsErrorFromNtStatus(refusal_) : ERROR_DEVICE_NOT_CONNECTED;
}

// The id to cancel travels in the payload, while the message itself has request id 0. Nothing is
// entered in pending_, so no reply is expected.
void DeviceHandle::sendCancel(std::uint64_t id) {
  std::vector<std::uint8_t> payload(8);
  base::storeLe<std::uint64_t>(payload.data(), id);
  auto datagrams = wire::fragment(wire::Type::Cancel, 0, payload);
  std::lock_guard lock(sendLock_);
  ::send(fd_, datagrams[0].data(), datagrams[0].size(), MSG_NOSIGNAL);
}

void DeviceHandle::cancelIo() { sendCancel(wire::kAllRequests); }

void DeviceHandle::ensureBackgroundReader() {
  std::lock_guard lock(lock_);
  // The thread is started at the first asynchronous request, at most once: it stays joinable after
  // its loop ends until the destructor joins it.
  if (background_.joinable() || closing_) return;
  background_ = std::thread([this] {
    std::unique_lock lock(lock_);
    while (!closing_ && !broken_) {
      if (readerActive_) {
        cv_.wait(lock);
        continue;
      }
      readerActive_ = true;
      lock.unlock();
      bool timedOut = false;
      bool alive = readOne(kBackgroundPollMs, &timedOut);
      lock.lock();
      readerActive_ = false;
      cv_.notify_all();
      if (!alive) broken_ = true;
    }
  });
}

IoResult DeviceHandle::deviceIoControl(std::uint32_t code, std::span<const std::uint8_t> input,
                                       std::span<std::uint8_t> output) {
  // Code and output size take four little-endian bytes each and the input follows from offset 8,
  // so 12 bytes of input make a payload of 20.
  std::vector<std::uint8_t> payload(8);
  base::storeLe<std::uint32_t>(payload.data(), code);
  base::storeLe<std::uint32_t>(payload.data() + 4, static_cast<std::uint32_t>(output.size()));
  payload.insert(payload.end(), input.begin(), input.end());
  return runSync(static_cast<std::uint8_t>(wire::Type::DeviceControl), payload, output);
}

std::shared_ptr<Operation> DeviceHandle::deviceIoControlAsync(std::uint32_t code, std::span<const std::uint8_t> input,
                                                              std::uint32_t outputLength,
                                                              Operation::Callback callback) {
  // The input is copied and sent before this returns, so the caller may release it at once. The
  // output is kept in the operation and handed to the callback.
  std::vector<std::uint8_t> payload(8);
  base::storeLe<std::uint32_t>(payload.data(), code);
  base::storeLe<std::uint32_t>(payload.data() + 4, outputLength);
  payload.insert(payload.end(), input.begin(), input.end());
  return submit(static_cast<std::uint8_t>(wire::Type::DeviceControl), payload, outputLength, std::move(callback), true);
}

IoResult DeviceHandle::read(std::int64_t offset, std::span<std::uint8_t> data) {
  // Eight bytes of offset, then four of length.
  std::vector<std::uint8_t> payload(12);
  base::storeLe<std::uint64_t>(payload.data(), static_cast<std::uint64_t>(offset));
  base::storeLe<std::uint32_t>(payload.data() + 8, static_cast<std::uint32_t>(data.size()));
  return runSync(static_cast<std::uint8_t>(wire::Type::Read), payload, data);
}

IoResult DeviceHandle::write(std::int64_t offset, std::span<const std::uint8_t> data) {
  // No length is sent, as the payload's size implies it: 512 bytes of data make 520.
  std::vector<std::uint8_t> payload(8);
  base::storeLe<std::uint64_t>(payload.data(), static_cast<std::uint64_t>(offset));
  payload.insert(payload.end(), data.begin(), data.end());
  return runSync(static_cast<std::uint8_t>(wire::Type::Write), payload, {});
}

IoResult DeviceHandle::flush() { return runSync(static_cast<std::uint8_t>(wire::Type::Flush), {}, {}); }

std::int32_t DeviceHandle::querySymbolicLink(const std::string& name, std::string* target) {
  return querySymbolicLink(hostSocketPath(), name, target);
}

std::int32_t DeviceHandle::queryDirectory(const std::string& directory, std::vector<ObjectDirectoryEntry>* entries) {
  return queryDirectory(hostSocketPath(), directory, entries);
}

std::int32_t DeviceHandle::querySymbolicLink(const std::string& socketPath, const std::string& name,
                                             std::string* target) {
  int fd = -1;
  if (std::int32_t error = connectTo(socketPath, &fd); error != ERROR_SUCCESS) return error;
  // A session for one question: no Open is sent, and the destructor closes the connection on
  // return.
  DeviceHandle session(fd);
  auto op =
      session.submit(static_cast<std::uint8_t>(wire::Type::QueryLink), bytesOf(name), wire::kMaxPayload, {}, false);
  session.waitFor(*op, std::nullopt);
  IoResult result = op->result();
  if (result.succeeded()) {
    auto out = op->output();
    target->assign(out.begin(), out.end());
  }
  return result.error;
}

std::int32_t DeviceHandle::queryDirectory(const std::string& socketPath, const std::string& directory,
                                          std::vector<ObjectDirectoryEntry>* entries) {
  int fd = -1;
  if (std::int32_t error = connectTo(socketPath, &fd); error != ERROR_SUCCESS) return error;
  DeviceHandle session(fd);
  auto op = session.submit(static_cast<std::uint8_t>(wire::Type::ListDirectory), bytesOf(directory), wire::kMaxPayload,
                           {}, false);
  session.waitFor(*op, std::nullopt);
  IoResult result = op->result();
  if (!result.succeeded()) return result.error;
  // Decoded in full before entries is cleared, so a failure leaves the caller's list unchanged.
  auto decoded = wire::decodeDirectory(op->output());
  if (!decoded) return ERROR_INVALID_DATA;
  entries->clear();
  for (auto& e : *decoded) entries->push_back(ObjectDirectoryEntry{std::move(e.name), std::move(e.target)});
  return ERROR_SUCCESS;
}

std::int32_t DeviceHandle::queryDrive(char letter, DriveDescription* drive) {
  return queryDrive(hostSocketPath(), letter, drive);
}

std::int32_t DeviceHandle::listDrives(std::vector<DriveDescription>* drives) {
  return listDrives(hostSocketPath(), drives);
}

std::int32_t DeviceHandle::queryDrive(const std::string& socketPath, char letter, DriveDescription* drive) {
  // An empty payload asks for every drive, so no character may stand for "none" here.
  if (letter == 0) return ERROR_INVALID_NAME;
  std::vector<DriveDescription> found;
  if (std::int32_t error = askDrives(socketPath, {static_cast<std::uint8_t>(letter)}, &found); error != ERROR_SUCCESS) {
    return error;
  }
  // The record must carry the upper-case letter: 'd' (100) becomes 'D' (68).
  const char upper = letter >= 'a' && letter <= 'z' ? static_cast<char>(letter - 32) : letter;
  if (found.size() != 1 || found.front().letter != upper) return ERROR_INVALID_DATA;
  *drive = std::move(found.front());
  return ERROR_SUCCESS;
}

std::int32_t DeviceHandle::listDrives(const std::string& socketPath, std::vector<DriveDescription>* drives) {
  return askDrives(socketPath, {}, drives);
}

std::int32_t DeviceHandle::askDrives(const std::string& socketPath, std::vector<std::uint8_t> payload,
                                     std::vector<DriveDescription>* drives) {
  int fd = -1;
  if (std::int32_t error = connectTo(socketPath, &fd); error != ERROR_SUCCESS) return error;
  DeviceHandle session(fd);
  auto op = session.submit(static_cast<std::uint8_t>(wire::Type::QueryDrive), payload, wire::kMaxPayload, {}, false);
  session.waitFor(*op, std::nullopt);
  IoResult result = op->result();
  if (!result.succeeded()) return result.error;
  auto records = mount::parseDriveRecords(op->output());
  // For this request the completion's count is the number of records, not of bytes, so a list of
  // another length is rejected.
  if (!records || records->size() != result.bytesReturned) return ERROR_INVALID_DATA;
  drives->clear();
  for (auto& r : *records) {
    drives->push_back(DriveDescription{r.letter, r.driveType, r.totalBytes, r.freeBytes, std::move(r.label),
                                       std::move(r.fileSystem), std::move(r.rootPath), std::move(r.deviceName),
                                       std::move(r.mountFailure)});
  }
  return ERROR_SUCCESS;
}

}  // namespace quor::platform
