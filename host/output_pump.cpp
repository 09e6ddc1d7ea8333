/*
 * One thread waits in epoll for sockets with room and calls onWritable on the connection
 * registered for the descriptor. watch and unwatch change the map and the epoll set together under
 * one lock. The destructor writes to the eventfd to end the thread, and joins it before closing
 * the descriptors it waits on.
 */
#include "host/output_pump.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "host/connection.h"

namespace quor::host {

OutputPump::OutputPump() {
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event stop{};
  stop.events = EPOLLIN;
  stop.data.fd = stopFd_;
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, stopFd_, &stop);
  thread_ = std::thread([this] { run(); });
}

OutputPump::~OutputPump() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
  thread_.join();
  ::close(epollFd_);
  ::close(stopFd_);
}

void OutputPump::watch(const std::shared_ptr<Connection>& connection, int fd) {
  std::lock_guard lock(lock_);
  epoll_event event{};
  // One-shot: after an event the descriptor stays in the set but disarmed, until another watch
  // arms it again through EPOLL_CTL_MOD.
  event.events = EPOLLOUT | EPOLLONESHOT;
  event.data.fd = fd;
  if (watched_.emplace(fd, connection).second) {
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event);
  } else {
    epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &event);
  }
}

void OutputPump::unwatch(int fd) {
  std::lock_guard lock(lock_);
  if (watched_.erase(fd) > 0) epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
}

void OutputPump::run() {
  epoll_event events[32];
  for (;;) {
    int n = epoll_wait(epollFd_, events, 32, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == stopFd_) return;
      std::shared_ptr<Connection> connection;
      {
        std::lock_guard lock(lock_);
        auto it = watched_.find(events[i].data.fd);
        if (it != watched_.end()) connection = it->second.lock();
      }
      // Called with lock_ released, because watch and unwatch take the same non-recursive mutex;
      // the shared_ptr keeps the connection alive meanwhile.
      if (connection) connection->onWritable();
    }
  }
}

}  // namespace quor::host
