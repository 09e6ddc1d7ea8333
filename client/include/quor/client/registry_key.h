// RegistryKey and RecentList: the programs' typed access to the registry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quor/platform/registry.h"

namespace quor::client {

// One open key, closed on destruction. Paths begin with a root prefix, case-sensitively:
// "HKCR\", "HKLM\", "HKCU\", "HKU\" or "HKCC\". Every failure raises QuorError with the
// registry's status as code.
class RegistryKey {
 public:
  RegistryKey() = default;
  // open(path, readOnly, create).
  RegistryKey(const std::u16string& path, bool readOnly, bool create);
  RegistryKey(RegistryKey&&) noexcept = default;
  RegistryKey& operator=(RegistryKey&&) noexcept = default;

  // Opens read-only or read-write; a missing key is created when create is set (code 2 otherwise).
  // A path without a known prefix raises "Bad prefix of registry key" (code -1). When opening
  // fails the object holds no key.
  void open(const std::u16string& path, bool readOnly, bool create);
  void close() noexcept { handle_.close(); }
  bool isOpen() const noexcept { return handle_.isOpen(); }

  // False only for a missing value (status 2).
  bool valueExists(const std::u16string& name) const;
  // REG_DWORD, REG_DWORD_BIG_ENDIAN or REG_BINARY: the first four bytes as stored; other types
  // raise 1629.
  std::uint32_t readDword(const std::u16string& name) const;
  // REG_SZ or REG_EXPAND_SZ (unexpanded). A missing value or another type raises 1629.
  std::u16string readString(const std::u16string& name) const;
  // REG_MULTI_SZ: the items up to the first empty one. A missing value or another type raises 1629.
  std::vector<std::u16string> readMultiString(const std::u16string& name) const;

  void writeDword(const std::u16string& name, std::uint32_t value);
  void writeString(const std::u16string& name, const std::u16string& text);
  void writeMultiString(const std::u16string& name, const std::vector<std::u16string>& items);
  // A missing value raises code 2.
  void deleteValue(const std::u16string& name);

  const platform::RegistryHandle& handle() const noexcept { return handle_; }

 private:
  std::u16string readText(const std::u16string& name, bool multi) const;

  platform::RegistryHandle handle_;
};

// A most-recently-used list kept in one REG_MULTI_SZ value, newest first. Every operation reads
// the stored value first, so the list always reflects what other processes stored.
class RecentList {
 public:
  // Opens (creating) the key read-write and loads the list.
  RecentList(std::uint32_t maximum, const std::u16string& keyPath, const std::u16string& valueName);

  // Puts item at the front: new items are inserted (the oldest falls off beyond the maximum),
  // an exact (case-sensitive) match is moved there.
  void add(const std::u16string& item);
  void remove(const std::u16string& item);
  // Index 0 or past the end: nothing happens.
  void moveToFront(std::size_t index);
  void removeAt(std::size_t index);

  // The items as last loaded; load() reads them again.
  const std::vector<std::u16string>& items() const noexcept { return items_; }
  const std::vector<std::u16string>& load();
  std::uint32_t maximum() const noexcept { return maximum_; }

 private:
  void store();

  std::uint32_t maximum_;
  std::vector<std::u16string> items_;
  RegistryKey key_;
  std::u16string valueName_;
};

}  // namespace quor::client
