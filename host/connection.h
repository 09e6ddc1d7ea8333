// One client connection of the driver host: one handle to one device.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/output_pump.h"
#include "host/pending_budget.h"
#include "protocol/wire.h"
#include "kernel/kernel.h"

namespace quor::host {

// What a connection shares with the server: the budget of unfinished messages, how long one may
// stall, and the eventfd it signals once it has finished, so that the server releases its thread
// and descriptor at once.
struct ConnectionServices {
  PendingBudget& budget;
  std::chrono::milliseconds stallTimeout;
  int finishedFd;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(kernel::Kernel& kernel, OutputPump& pump, int fd, kernel::Requestor requestor,
             ConnectionServices services);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start();
  // Asks the connection to end (server shutdown); join() waits for it.
  void requestStop();
  // The socket has room again: sends what waits in the outbox.
  void onWritable();
  void join();
  bool finished() const { return finished_.load(); }
  uid_t user() const { return requestor_.user.uid; }

 private:
  void run();
  // Waits for the next datagram of a message that arrived in part; false when it stalled.
  bool awaitRestOfMessage();
  // False for a protocol violation: the connection is dropped.
  bool handle(wire::Reassembler::Message& message);
  // Drive descriptions from the mount manager: one letter's, or every lettered drive's.
  bool queryDrive(std::uint64_t id, char letter);
  bool listDrives(std::uint64_t id);
  bool submit(std::uint64_t id, const std::shared_ptr<kernel::Request>& request);
  void reply(std::uint64_t id, std::uint32_t status, std::uint64_t information,
             std::span<const std::uint8_t> data = {});
  // Sends without blocking; asks the pump for help when the socket is full.
  void flushLocked();
  void teardown();

  kernel::Kernel& kernel_;
  OutputPump& pump_;
  const int fd_;
  const kernel::Requestor requestor_;
  const ConnectionServices services_;
  std::shared_ptr<kernel::FileObject> handle_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  bool closing_ = false;  // Close was answered; only the reply is left to send

  std::mutex lock_;
  std::condition_variable drained_;
  std::deque<std::vector<std::uint8_t>> outbox_;
  std::size_t outboxBytes_ = 0;
  bool broken_ = false;  // the socket failed; replies are dropped
  std::map<std::uint64_t, std::shared_ptr<kernel::Request>> outstanding_;
};

}  // namespace quor::host
