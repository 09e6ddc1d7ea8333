// Sends what connections could not send at once. Replies are sent without blocking by whichever
// thread completes a request (often a driver worker, which must never wait for a slow client);
// what the socket did not take waits in the connection's outbox, and this one thread sends it
// when the socket has room again.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace quor::host {

class Connection;

class OutputPump {
 public:
  OutputPump();
  ~OutputPump();
  OutputPump(const OutputPump&) = delete;
  OutputPump& operator=(const OutputPump&) = delete;

  // Calls connection->onWritable() once the socket has room.
  void watch(const std::shared_ptr<Connection>& connection, int fd);
  // Must be called before the connection's socket is closed.
  void unwatch(int fd);

 private:
  void run();
  int epollFd_ = -1;
  int stopFd_ = -1;
  std::mutex lock_;
  std::map<int, std::weak_ptr<Connection>> watched_;
  std::thread thread_;
};

}  // namespace quor::host
