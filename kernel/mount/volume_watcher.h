// The mount manager's watcher thread: it calls back at every poll interval, and at once when the
// kernel announces a disk (a uevent) or the mount table changes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace quor::mount {

class VolumeWatcher {
 public:
  // Starts the thread; without block-device uevents only the mount table and the interval wake it.
  VolumeWatcher(bool blockDeviceEvents, std::chrono::milliseconds interval, std::function<void()> onChange);
  // Stops and joins the thread; onChange is not called after this returns.
  ~VolumeWatcher();
  VolumeWatcher(const VolumeWatcher&) = delete;
  VolumeWatcher& operator=(const VolumeWatcher&) = delete;

 private:
  void watch();

  const bool blockDeviceEvents_;
  const std::chrono::milliseconds interval_;
  const std::function<void()> onChange_;
  int stopFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace quor::mount
