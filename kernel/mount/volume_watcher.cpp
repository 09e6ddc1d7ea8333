// The watcher thread over kernel uevents, /proc/self/mountinfo and a poll interval.
#include "kernel/mount/volume_watcher.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace quor::mount {

VolumeWatcher::VolumeWatcher(bool blockDeviceEvents, std::chrono::milliseconds interval, std::function<void()> onChange)
    : blockDeviceEvents_(blockDeviceEvents), interval_(interval), onChange_(std::move(onChange)) {
  // Created before the thread starts, because watch polls it. If this fails, poll ignores the -1
  // and stopping waits for the next wake-up.
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { watch(); });
}

VolumeWatcher::~VolumeWatcher() {
  // The flag is set before the write so that the woken thread sees it, and the descriptor is
  // closed after the join because the thread may still be polling it.
  stopping_ = true;
  if (stopFd_ >= 0) {
    std::uint64_t one = 1;
    ssize_t written = ::write(stopFd_, &one, sizeof one);
    (void)written;
  }
  if (thread_.joinable()) thread_.join();
  if (stopFd_ >= 0) ::close(stopFd_);
}

void VolumeWatcher::watch() {
  udev* u = blockDeviceEvents_ ? udev_new() : nullptr;
  udev_monitor* monitor = nullptr;
  if (u != nullptr) {
    monitor = udev_monitor_new_from_netlink(u, "kernel");
    if (monitor != nullptr) {
      // The filter has to be added before receiving is enabled. If enabling fails, the other
      // wake-up sources remain.
      udev_monitor_filter_add_match_subsystem_devtype(monitor, "block", "disk");
      if (udev_monitor_enable_receiving(monitor) != 0) {
        udev_monitor_unref(monitor);
        monitor = nullptr;
      }
    }
  }
  int mountinfo = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  while (!stopping_) {
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {stopFd_, POLLIN, 0};
    // A changed mount table shows as POLLPRI; POLLIN would be ready every time and make the loop
    // spin.
    if (mountinfo >= 0) fds[n++] = {mountinfo, POLLPRI, 0};
    if (monitor != nullptr) fds[n++] = {udev_monitor_get_fd(monitor), POLLIN, 0};
    int ready = poll(fds, n, static_cast<int>(interval_.count()));
    if (stopping_) break;
    if (ready > 0) {
      // Both sources serve only as signals, so their contents are dropped, and a burst of queued
      // uevents leads to one callback.
      for (nfds_t i = 1; i < n; ++i) {
        if (fds[i].fd == mountinfo && (fds[i].revents & (POLLPRI | POLLERR))) {
          char buffer[4096];
          lseek(mountinfo, 0, SEEK_SET);
          while (::read(mountinfo, buffer, sizeof buffer) > 0) {
          }
        } else if (monitor != nullptr && (fds[i].revents & POLLIN)) {
          while (udev_device* d = udev_monitor_receive_device(monitor)) udev_device_unref(d);
        }
      }
    }
    // Timeouts come here too, so changes that raise no event are still picked up.
    onChange_();
  }
  if (mountinfo >= 0) ::close(mountinfo);
  if (monitor != nullptr) udev_monitor_unref(monitor);
  if (u != nullptr) udev_unref(u);
}

}  // namespace quor::mount
