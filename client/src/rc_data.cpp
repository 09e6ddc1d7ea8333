/*
 * Keeps a process-wide table from resource names to byte ranges, filled by registration objects
 * and read by name under one mutex. The table stores pointers, not copies, so the registered bytes
 * must outlive every resource loaded from them.
 */
#include "quor/client/rc_data.h"

#include <map>
#include <mutex>
#include <utility>

#include "quor/client/quor_error.h"
#include "quor/platform/win_error.h"

namespace quor::client {
namespace {

struct Table {
  std::mutex mutex;
  std::map<std::u16string, std::pair<const std::uint8_t*, std::uint32_t>> entries;
};

// Built on first use, so registrations from other units' static initialisers find it ready.
Table& table() {
  static Table instance;
  return instance;
}

}  // namespace

RcDataRegistration::RcDataRegistration(const char16_t* name, const unsigned char* begin, const unsigned char* end) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  // Registering a name again replaces the earlier range.
  t.entries[name] = {begin, static_cast<std::uint32_t>(end - begin)};
}

bool RcDataResource::exists(const std::u16string& name) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  return t.entries.count(name) != 0;
}

void RcDataResource::load(const std::u16string& name) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto found = t.entries.find(name);
  if (found == t.entries.end()) {
    // Thrown before data_ and size_ are assigned, so a failed load keeps the previous range.
    throw QuorError(platform::ERROR_NOT_FOUND);
  }
  data_ = found->second.first;
  size_ = found->second.second;
}

}  // namespace quor::client
