// The installer's side of a custom-action call: the handle an action receives, the properties it
// reads through that handle and the messages it hands back, with the installer functions the
// actions call on them. The runner `quorsetup` and the tests play the installer with it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quor::setup {

// An installer handle (MSIHANDLE): a session or a record; 0 is no handle.
using InstallerHandle = std::uint32_t;

inline constexpr std::uint32_t INSTALLMESSAGE_ERROR = 0x01000000;
inline constexpr std::uint32_t MB_ICONERROR = 0x00000010;

struct InstallerMessage {
  std::uint32_t type = 0;
  // Field 0 (the template) first.
  std::vector<std::u16string> fields;
};

class InstallerSession {
 public:
  InstallerSession();
  ~InstallerSession();
  InstallerSession(const InstallerSession&) = delete;
  InstallerSession& operator=(const InstallerSession&) = delete;

  InstallerHandle handle() const noexcept { return handle_; }
  void setProperty(const std::u16string& name, const std::u16string& value);
  // Every message an action handed to the installer, in order.
  std::vector<InstallerMessage> messages() const;

 private:
  InstallerHandle handle_;
};

// The property reader (MsiGetProperty): size holds the buffer's length in characters on the way
// in and the value's length without its terminating zero on the way out. A buffer too small for
// the value and its zero gets what fits and ERROR_MORE_DATA (234). A property never set reads as
// empty. 6 for a handle that is not a session.
std::uint32_t msiGetProperty(InstallerHandle session, const std::u16string& name, char16_t* buffer,
                             std::uint32_t* size);
// A record with fields 0 to fieldCount, all empty; 0 when it cannot be made.
InstallerHandle msiCreateRecord(std::uint32_t fieldCount);
// 87 for a field beyond the record's, 6 for a handle that is not a record.
std::uint32_t msiRecordSetString(InstallerHandle record, std::uint32_t field, const std::u16string& text);
// Hands the record to the session as a message of the type; -1 for a bad handle, else 1 (IDOK).
std::int32_t msiProcessMessage(InstallerHandle session, std::uint32_t type, InstallerHandle record);
std::uint32_t msiCloseHandle(InstallerHandle handle);

}  // namespace quor::setup
