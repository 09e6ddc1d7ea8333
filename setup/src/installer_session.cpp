// The installer's handle table: sessions with their properties and messages, and records.
#include "quor/setup/installer_session.h"

#include <algorithm>
#include <mutex>
#include <variant>

#include "quor/platform/win_error.h"

namespace quor::setup {
namespace {

// Keeps installer sessions and records in one process-wide table, keyed by handle number, and runs
// the msi functions over it. A caller creates a record, fills its fields and posts it to a
// session, whose messages can then be read back. Functions that touch the table take its lock
// themselves, so they must not be called by code that already holds it.
constexpr std::uint32_t kLargestRecord = 65535;

struct Session {
  std::map<std::u16string, std::u16string> properties;
  std::vector<InstallerMessage> messages;
};

struct Record {
  std::vector<std::u16string> fields;
};

struct HandleTable {
  std::mutex lock;
  std::map<InstallerHandle, std::variant<Session, Record>> objects;
  InstallerHandle next = 1;

  // The caller must hold the lock. Handle 0 is never given out, since msiCreateRecord returns it
  // for failure; should the counter come back to 0 or to a handle still open, the loop steps past
  // it.
  InstallerHandle add(std::variant<Session, Record> object) {
    while (next == 0 || objects.count(next) != 0) ++next;
    const InstallerHandle handle = next++;
    objects.emplace(handle, std::move(object));
    return handle;
  }
  // Gives null both for an unknown handle and for one of the other kind. The pointer leads into
  // the table, so it is good only while the lock is held: msiCloseHandle may erase the object
  // afterwards.
  template <class T>
  T* find(InstallerHandle handle) {
    auto it = objects.find(handle);
    return it == objects.end() ? nullptr : std::get_if<T>(&it->second);
  }
};

HandleTable& table() {
  static HandleTable handles;
  return handles;
}

}  // namespace

InstallerSession::InstallerSession() {
  std::lock_guard guard(table().lock);
  handle_ = table().add(Session{});
}

InstallerSession::~InstallerSession() { msiCloseHandle(handle_); }

void InstallerSession::setProperty(const std::u16string& name, const std::u16string& value) {
  std::lock_guard guard(table().lock);
  table().find<Session>(handle_)->properties[name] = value;
}

std::vector<InstallerMessage> InstallerSession::messages() const {
  std::lock_guard guard(table().lock);
  return table().find<Session>(handle_)->messages;
}

std::uint32_t msiGetProperty(InstallerHandle session, const std::u16string& name, char16_t* buffer,
                             std::uint32_t* size) {
  std::lock_guard guard(table().lock);
  const Session* found = table().find<Session>(session);
  if (found == nullptr) return platform::ERROR_INVALID_HANDLE;
  if (size == nullptr || (buffer == nullptr && *size != 0)) return platform::ERROR_INVALID_PARAMETER;
  auto it = found->properties.find(name);
  const std::u16string value = it == found->properties.end() ? std::u16string() : it->second;
  // The capacity must be read before *size is overwritten with the full length. With the value
  // "abcde" and a capacity of 4, the buffer gets "abc" and a terminator, *size becomes 5 and the
  // result is ERROR_MORE_DATA; success needs a capacity of 6.
  const std::uint32_t capacity = *size;
  *size = static_cast<std::uint32_t>(value.size());
  // Leaves before the buffer, which may be null here, is touched and before capacity - 1 wraps
  // around. Even an empty value gives ERROR_MORE_DATA.
  if (capacity == 0) return platform::ERROR_MORE_DATA;
  const std::size_t copied = std::min<std::size_t>(value.size(), capacity - 1);
  std::copy_n(value.begin(), copied, buffer);
  buffer[copied] = u'\0';
  return copied < value.size() ? platform::ERROR_MORE_DATA : platform::ERROR_SUCCESS;
}

InstallerHandle msiCreateRecord(std::uint32_t fieldCount) {
  if (fieldCount > kLargestRecord) return 0;
  std::lock_guard guard(table().lock);
  // One string more than asked for, because field 0 exists beside the counted ones: a count of 3
  // gives fields 0 to 3.
  return table().add(Record{std::vector<std::u16string>(fieldCount + 1)});
}

std::uint32_t msiRecordSetString(InstallerHandle record, std::uint32_t field, const std::u16string& text) {
  std::lock_guard guard(table().lock);
  Record* found = table().find<Record>(record);
  if (found == nullptr) return platform::ERROR_INVALID_HANDLE;
  if (field >= found->fields.size()) return platform::ERROR_INVALID_PARAMETER;
  found->fields[field] = text;
  return platform::ERROR_SUCCESS;
}

std::int32_t msiProcessMessage(InstallerHandle session, std::uint32_t type, InstallerHandle record) {
  std::lock_guard guard(table().lock);
  Session* target = table().find<Session>(session);
  const Record* message = table().find<Record>(record);
  if (target == nullptr || message == nullptr) return -1;
  target->messages.push_back(InstallerMessage{type, message->fields});
  return 1;
}

std::uint32_t msiCloseHandle(InstallerHandle handle) {
  std::lock_guard guard(table().lock);
  return table().objects.erase(handle) == 1 ? platform::ERROR_SUCCESS : platform::ERROR_INVALID_HANDLE;
}

}  // namespace quor::setup
