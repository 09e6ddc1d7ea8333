/*
 * Wraps a registry key in typed reads and writes that turn failing status codes into QuorError,
 * and builds a most-recent-first list on top of it. The list lives in one multi-string value: each
 * change reloads that value, edits the copy in memory and writes the whole list back. A key must
 * be opened with write access before the write methods can succeed, which is why the list opens
 * its own key that way.
 */
#include "quor/client/registry_key.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "quor/client/quor_error.h"
#include "quor/platform/win_error.h"

namespace quor::client {
namespace {

using platform::RegistryRoot;

struct Prefix {
  std::u16string_view text;
  RegistryRoot root;
};

// Each text includes the backslash, so a root name alone does not match. The comparison is
// case-sensitive.
constexpr Prefix kPrefixes[] = {
    {u"HKCR\\", RegistryRoot::ClassesRoot},   {u"HKLM\\", RegistryRoot::LocalMachine},
    {u"HKCU\\", RegistryRoot::CurrentUser},   {u"HKU\\", RegistryRoot::Users},
    {u"HKCC\\", RegistryRoot::CurrentConfig},
};

constexpr std::size_t kInitialChars = 256;

void check(std::int32_t status) {
  if (status != platform::ERROR_SUCCESS) {
    throw QuorError(status);
  }
}

}  // namespace

RegistryKey::RegistryKey(const std::u16string& path, bool readOnly, bool create) { open(path, readOnly, create); }

void RegistryKey::open(const std::u16string& path, bool readOnly, bool create) {
  // The old key is closed first, so after a failed open the object holds no key rather than the
  // previous one.
  handle_.close();
  const Prefix* match = nullptr;
  for (const auto& prefix : kPrefixes) {
    if (std::u16string_view(path).substr(0, prefix.text.size()) == prefix.text) {
      match = &prefix;
      break;
    }
  }
  if (match == nullptr) {
    throw QuorError(u"Bad prefix of registry key");
  }
  const std::u16string subkey = path.substr(match->text.size());
  std::int32_t status = platform::registryOpenKey(match->root, subkey, !readOnly, handle_);
  // Creation is tried only when the key is missing; another failure, such as denied access, is
  // reported as it is.
  if (status == platform::ERROR_FILE_NOT_FOUND && create) {
    status = platform::registryCreateKey(match->root, subkey, handle_);
  }
  if (status != platform::ERROR_SUCCESS) {
    handle_.close();
    throw QuorError(status);
  }
}

bool RegistryKey::valueExists(const std::u16string& name) const {
  // With no buffer the query only probes for the value, so ERROR_MORE_DATA also proves that it
  // exists.
  std::int32_t status = platform::registryQueryValue(handle_, name, nullptr, nullptr, nullptr);
  if (status == platform::ERROR_SUCCESS || status == platform::ERROR_MORE_DATA) {
    return true;
  }
  if (status == platform::ERROR_FILE_NOT_FOUND) {
    return false;
  }
  throw QuorError(status);
}

std::uint32_t RegistryKey::readDword(const std::u16string& name) const {
  std::uint32_t type = platform::REG_NONE;
  // Zeroed because a binary value may be shorter than four bytes: the bytes 01 02 read as 0x0201
  // on a little-endian machine.
  unsigned char bytes[4] = {};
  std::uint32_t size = sizeof bytes;
  std::int32_t status = platform::registryQueryValue(handle_, name, &type, bytes, &size);
  if (status != platform::ERROR_SUCCESS && status != platform::ERROR_MORE_DATA) {
    throw QuorError(status);
  }
  if (type != platform::REG_BINARY && type != platform::REG_DWORD && type != platform::REG_DWORD_BIG_ENDIAN) {
    throw QuorError(platform::ERROR_DATATYPE_MISMATCH);
  }
  // A longer binary value gives its first four bytes; the buffer was filled only on success.
  if (status == platform::ERROR_MORE_DATA) {
    // The failed query left the full length in size, so the second one fetches the whole value and
    // its first four bytes are kept.
    std::vector<unsigned char> whole(size);
    check(platform::registryQueryValue(handle_, name, &type, whole.data(), &size));
    std::memcpy(bytes, whole.data(), sizeof bytes);
  }
  std::uint32_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// Returns the raw text with its terminators and leaves their removal to readString and
// readMultiString. It starts with room for 256 units (512 bytes); a value of 1000 bytes fails the
// first query, the buffer becomes 500 units and the loop asks again. The loop also covers a value
// that grows between two queries.
std::u16string RegistryKey::readText(const std::u16string& name, bool multi) const {
  std::u16string buffer(kInitialChars, u'\0');
  while (true) {
    // Reset on each pass, since the type test below relies on REG_NONE when the query finds no
    // value.
    std::uint32_t type = platform::REG_NONE;
    auto size = static_cast<std::uint32_t>(buffer.size() * sizeof(char16_t));
    std::int32_t status = platform::registryQueryValue(handle_, name, &type, buffer.data(), &size);
    // The type is tested before the status, so a missing value is a type mismatch here.
    const bool typeOk =
        multi ? type == platform::REG_MULTI_SZ : (type == platform::REG_SZ || type == platform::REG_EXPAND_SZ);
    if (!typeOk) {
      throw QuorError(platform::ERROR_DATATYPE_MISMATCH);
    }
    if (status != platform::ERROR_SUCCESS && status != platform::ERROR_MORE_DATA) {
      throw QuorError(status);
    }
    // An odd byte count is rounded up so that the next query has room for every byte.
    buffer.resize((size + 1) / sizeof(char16_t));
    if (status == platform::ERROR_SUCCESS) {
      return buffer;
    }
  }
}

std::u16string RegistryKey::readString(const std::u16string& name) const {
  std::u16string text = readText(name, false);
  // One terminator at most is removed. A value stored without one is returned whole.
  if (!text.empty() && text.back() == u'\0') {
    text.pop_back();
  }
  return text;
}

std::vector<std::u16string> RegistryKey::readMultiString(const std::u16string& name) const {
  const std::u16string data = readText(name, true);
  std::vector<std::u16string> items;
  // The shortest list with an item is one character, its NUL and the closing NUL, hence three
  // units.
  if (data.size() < 3) {
    return items;
  }
  std::size_t start = 0;
  // "a\0b\0\0" gives "a" at 0 and "b" at 2, then the empty string at 4 ends the list. A last item
  // without its NUL runs to the end of the data.
  while (start < data.size()) {
    std::size_t end = data.find(u'\0', start);
    if (end == std::u16string::npos) {
      end = data.size();
    }
    if (end == start) {
      break;
    }
    items.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

void RegistryKey::writeDword(const std::u16string& name, std::uint32_t value) {
  check(platform::registrySetValue(handle_, name, platform::REG_DWORD, &value, sizeof value));
}

void RegistryKey::writeString(const std::u16string& name, const std::u16string& text) {
  // The size is in bytes and counts the terminating NUL: "ab" is written as 6 bytes.
  check(platform::registrySetValue(handle_, name, platform::REG_SZ, text.c_str(),
                                   static_cast<std::uint32_t>((text.size() + 1) * 2)));
}

void RegistryKey::writeMultiString(const std::u16string& name, const std::vector<std::u16string>& items) {
  std::u16string data;
  for (const auto& item : items) {
    data += item;
    data.push_back(u'\0');
  }
  // The extra NUL closes the list: "a" and "b" become five units, written as 10 bytes.
  data.push_back(u'\0');
  if (items.empty()) {
    data.assign(1, u'\0');
  }
  check(platform::registrySetValue(handle_, name, platform::REG_MULTI_SZ, data.data(),
                                   static_cast<std::uint32_t>(data.size() * 2)));
}

void RegistryKey::deleteValue(const std::u16string& name) { check(platform::registryDeleteValue(handle_, name)); }

RecentList::RecentList(std::uint32_t maximum, const std::u16string& keyPath, const std::u16string& valueName)
    : maximum_(maximum), valueName_(valueName) {
  key_.open(keyPath, false, true);
  load();
}

// Returns a reference to items_, so the contents change with the next call that loads or edits the
// list. A stored list longer than maximum_ is cut from the end in memory only; the registry keeps
// the longer one until the next store.
const std::vector<std::u16string>& RecentList::load() {
  if (key_.valueExists(valueName_)) {
    items_ = key_.readMultiString(valueName_);
  } else {
    items_.clear();
  }
  if (items_.size() > maximum_) {
    items_.resize(maximum_);
  }
  return items_;
}

// With a maximum of 3 and the list a, b, c, adding d gives d, a, b, while adding b gives b, a, c.
// A known item is moved rather than inserted, so add creates no duplicates.
void RecentList::add(const std::u16string& item) {
  load();
  auto found = std::find(items_.begin(), items_.end(), item);
  if (found == items_.end()) {
    items_.insert(items_.begin(), item);
    if (items_.size() > maximum_) {
      items_.resize(maximum_);
    }
    store();
  } else {
    moveToFront(static_cast<std::size_t>(found - items_.begin()));
  }
}

void RecentList::moveToFront(std::size_t index) {
  load();
  // The index is checked after the reload, against the list as it is now. Index 0 needs no write.
  if (index == 0 || index >= items_.size()) {
    return;
  }
  std::u16string item = std::move(items_[index]);
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
  items_.insert(items_.begin(), std::move(item));
  store();
}

void RecentList::remove(const std::u16string& item) {
  load();
  auto found = std::find(items_.begin(), items_.end(), item);
  if (found != items_.end()) {
    removeAt(static_cast<std::size_t>(found - items_.begin()));
  }
}

void RecentList::removeAt(std::size_t index) {
  load();
  if (index < items_.size()) {
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
    store();
  }
}

void RecentList::store() { key_.writeMultiString(valueName_, items_); }

}  // namespace quor::client
