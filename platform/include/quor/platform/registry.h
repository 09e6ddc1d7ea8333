// The registry: a hierarchical store of keys and typed values kept in SQLite.
//
// HKLM, HKCR, HKU and HKCC live in the machine store <machine state>/registry.db, HKCU in the
// user's store <user state>/registry.db (see runtime_root.h). Several processes use a store at
// once: the database runs in WAL mode with a busy timeout, and every change is one transaction.
// Key and value names compare ignoring ASCII case, as on Windows; names keep the case they were
// created with. A process that cannot write a store (the machine store for a normal user) reads
// it, and asking for write access there gives ERROR_ACCESS_DENIED (5).
//
// The calls mirror the Win32 registry functions and return their status codes (0, 2, 5, 234, ...)
// instead of raising, so that the client's RegistryKey decides on them exactly as on Windows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quor::platform {

inline constexpr std::uint32_t REG_NONE = 0;
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;
inline constexpr std::uint32_t REG_DWORD_BIG_ENDIAN = 5;
inline constexpr std::uint32_t REG_MULTI_SZ = 7;
inline constexpr std::uint32_t REG_QWORD = 11;

enum class RegistryRoot : int {
  ClassesRoot = 0,
  LocalMachine = 1,
  CurrentUser = 2,
  Users = 3,
  CurrentConfig = 4,
};

namespace detail {
class RegistryStore;
}

// An open key. Default-constructed and moved-from handles are closed.
class RegistryHandle {
 public:
  RegistryHandle();
  ~RegistryHandle();
  RegistryHandle(RegistryHandle&&) noexcept;
  RegistryHandle& operator=(RegistryHandle&&) noexcept;
  RegistryHandle(const RegistryHandle&) = delete;
  RegistryHandle& operator=(const RegistryHandle&) = delete;

  bool isOpen() const noexcept { return store_ != nullptr; }
  bool isWritable() const noexcept { return writable_; }
  void close() noexcept;

 private:
  friend struct RegistryAccess;
  std::shared_ptr<detail::RegistryStore> store_;
  RegistryRoot root_ = RegistryRoot::CurrentUser;
  std::string path_;  // folded path below the root, components joined by '\'
  bool writable_ = false;
};

// Opens an existing key ("" is the root itself). Status 2 when it does not exist, 5 when write
// access is asked on a store this process cannot write, 161 for a malformed path.
[[nodiscard]] std::int32_t registryOpenKey(RegistryRoot root, const std::u16string& subkey, bool write,
                                           RegistryHandle& out);

// Opens a key for writing, creating it and its missing parents in one transaction.
[[nodiscard]] std::int32_t registryCreateKey(RegistryRoot root, const std::u16string& subkey, RegistryHandle& out);

// RegQueryValueExW: type, data and size are each optional. With data, *size is the buffer's
// size in bytes on entry and the value's size on return; a too small buffer gives 234 with type
// and *size filled in. A missing value gives 2 and leaves *type and *size untouched.
[[nodiscard]] std::int32_t registryQueryValue(const RegistryHandle& key, const std::u16string& name,
                                              std::uint32_t* type, void* data, std::uint32_t* size);

[[nodiscard]] std::int32_t registrySetValue(const RegistryHandle& key, const std::u16string& name, std::uint32_t type,
                                            const void* data, std::uint32_t size);

// Status 2 when the value does not exist.
[[nodiscard]] std::int32_t registryDeleteValue(const RegistryHandle& key, const std::u16string& name);

// Deletes a key with all its subkeys and values (RegDeleteTreeW of the key's parent).
[[nodiscard]] std::int32_t registryDeleteTree(RegistryRoot root, const std::u16string& subkey);

// The names of the key's direct subkeys and of its values, in name order.
[[nodiscard]] std::int32_t registryEnumSubkeys(const RegistryHandle& key, std::vector<std::u16string>& names);
[[nodiscard]] std::int32_t registryEnumValues(const RegistryHandle& key, std::vector<std::u16string>& names);

}  // namespace quor::platform
