/*
 * Guards three pieces of shared state, each under its own mutex: a device's user restriction, a
 * driver's device list and a handle's outstanding requests. Requests are held weakly, so tracking
 * one never keeps it alive. They enter through track and leave through untrack, while
 * cancelOutstanding works on a snapshot.
 */
#include "kernel/device.h"

#include <algorithm>

namespace quor::kernel {

DeviceObject::DeviceObject(DriverObject& driver, std::string name, std::uint32_t type, std::uint32_t characteristics,
                           bool exclusive, std::unique_ptr<DeviceExtension> extension)
    : driver_(driver),
      name_(std::move(name)),
      type_(type),
      exclusive_(exclusive),
      characteristics_(characteristics),
      extension_(std::move(extension)) {
  // Added to the initial DO_DEVICE_INITIALIZING, so an exclusive device starts with 0x80 | 0x08 =
  // 0x88.
  if (exclusive) flags_ |= DO_EXCLUSIVE;
}

void DeviceObject::restrictToUser(uid_t uid) {
  std::lock_guard lock(accessLock_);
  restrictedUser_ = uid;
}

std::optional<uid_t> DeviceObject::restrictedUser() const {
  std::lock_guard lock(accessLock_);
  return restrictedUser_;
}

bool DeviceObject::grantsAccess(const UserIdentity& user) const {
  std::lock_guard lock(accessLock_);
  // The empty case must come first, as it guards the dereference. Restricted to uid 1000, the
  // device admits 1000 and root but refuses 1001.
  return !restrictedUser_ || user.isRoot() || user.uid == *restrictedUser_;
}

std::vector<std::shared_ptr<DeviceObject>> DriverObject::devices() const {
  std::lock_guard lock(devicesLock_);
  // A reversed copy whose shared pointers keep the devices alive after the lock is released.
  return std::vector<std::shared_ptr<DeviceObject>>(devices_.rbegin(), devices_.rend());
}

void FileObject::track(const std::shared_ptr<Request>& request) {
  std::lock_guard lock(lock_);
  outstanding_.push_back(request);
}

void FileObject::untrack(const Request* request) {
  std::lock_guard lock(lock_);
  // Expired entries are dropped on the way, so the list only holds live requests.
  outstanding_.erase(std::remove_if(outstanding_.begin(), outstanding_.end(),
                                    [&](const std::weak_ptr<Request>& weak) {
                                      auto locked = weak.lock();
                                      return !locked || locked.get() == request;
                                    }),
                     outstanding_.end());
  if (outstanding_.empty()) drained_.notify_all();
}

void FileObject::cancelOutstanding() {
  std::vector<std::shared_ptr<Request>> live;
  {
    std::lock_guard lock(lock_);
    for (auto& weak : outstanding_) {
      if (auto request = weak.lock()) live.push_back(std::move(request));
    }
  }
  // Cancelled outside the lock, because a cancel that leads back to untrack on this thread would
  // deadlock on the non-recursive mutex.
  for (auto& request : live) request->cancel();
}

std::size_t FileObject::outstandingCount() const {
  std::lock_guard lock(lock_);
  // May include expired entries that no untrack has swept yet.
  return outstanding_.size();
}

}  // namespace quor::kernel
