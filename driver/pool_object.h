// One object of type T living in a tagged pool block, so that key material held by the driver is
// accounted for (and proven wiped) by the pool like every other allocation.
#pragma once

#include <memory>
#include <new>
#include <utility>

#include "crypto/wipe.h"
#include "kernel/pool.h"

namespace quor::driver {

inline constexpr kernel::PoolTag kPagedTag = kernel::poolTag("QvrP");
inline constexpr kernel::PoolTag kNonPagedTag = kernel::poolTag("QvrN");

template <class T>
class PoolObject {
 public:
  PoolObject() = default;
  PoolObject(const PoolObject&) = delete;
  PoolObject& operator=(const PoolObject&) = delete;
  PoolObject(PoolObject&& other) noexcept
      : pool_(std::exchange(other.pool_, nullptr)), object_(std::exchange(other.object_, nullptr)) {}
  PoolObject& operator=(PoolObject&& other) noexcept {
    if (this != &other) {
      reset();
      pool_ = std::exchange(other.pool_, nullptr);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~PoolObject() { reset(); }

  // A zero-filled secret block holding a value-initialised T; false when the pool refuses.
  bool allocate(kernel::Pool& pool, kernel::PoolTag tag = kPagedTag) {
    reset();
    void* block = pool.allocate(kernel::PoolType::Paged, sizeof(T), tag, true);
    if (block == nullptr) return false;
    pool_ = &pool;
    object_ = new (block) T();
    return true;
  }

  // Destroys the object, wipes its block and gives it back.
  void reset() {
    if (object_ == nullptr) return;
    std::destroy_at(object_);
    crypto::secureWipe(object_, sizeof(T));
    pool_->free(object_);
    object_ = nullptr;
    pool_ = nullptr;
  }

  explicit operator bool() const { return object_ != nullptr; }
  T* get() const { return object_; }
  T& operator*() const { return *object_; }
  T* operator->() const { return object_; }

 private:
  kernel::Pool* pool_ = nullptr;
  T* object_ = nullptr;
};

}  // namespace quor::driver
