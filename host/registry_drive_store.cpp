// Static and remembered drive letters read from and written to the registry.
#include "host/registry_drive_store.h"

#include "kernel/mount/letter_link.h"
#include "base/utf16.h"
#include "quor/platform/registry.h"

namespace quor::host {

namespace {

constexpr char kStaticDrivesKey[] = "System\\StaticDrives";
constexpr char kMountedDevicesKey[] = "System\\MountedDevices";

std::u16string u16(std::string_view s) { return base::utf8ToUtf16Strict(s).value_or(u""); }

// Asks twice: first without a buffer for the type and size, then for the bytes. A value that is
// missing, of another type or not well-formed UTF-16 gives an empty string, so callers cannot tell
// these cases from an empty value.
std::string readString(const platform::RegistryHandle& key, const char* name) {
  std::uint32_t type = 0, size = 0;
  if (platform::registryQueryValue(key, u16(name), &type, nullptr, &size) != 0) return {};
  if (type != platform::REG_SZ && type != platform::REG_EXPAND_SZ) return {};
  std::vector<std::uint8_t> data(size);
  if (platform::registryQueryValue(key, u16(name), &type, data.data(), &size) != 0) return {};
  // The second query sets the size again, so the buffer is cut to what was delivered before the
  // terminating zeros are dropped in pairs.
  data.resize(size);
  while (data.size() >= 2 && data[data.size() - 1] == 0 && data[data.size() - 2] == 0) data.resize(data.size() - 2);
  // An odd byte count is not UTF-16: the value is unreadable, like an ill-formed one.
  if (data.size() % 2 != 0) return {};
  std::u16string text(data.size() / 2, u'\0');
  // Units are stored low byte first: the bytes 0x44 0x00 become 0x0044, the letter D.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  return base::utf16ToUtf8Strict(text).value_or("");
}

bool readDword(const platform::RegistryHandle& key, const char* name, std::uint32_t* value) {
  std::uint32_t type = 0, size = 4;
  return platform::registryQueryValue(key, u16(name), &type, value, &size) == 0 && type == platform::REG_DWORD;
}

}  // namespace

std::vector<mount::StaticDrive> RegistryDriveStore::staticDrives() {
  std::vector<mount::StaticDrive> out;
  platform::RegistryHandle key;
  if (platform::registryOpenKey(platform::RegistryRoot::LocalMachine, u16(kStaticDrivesKey), false, key) != 0)
    return out;
  std::vector<std::u16string> names;  // none when the key cannot be listed
  (void)platform::registryEnumSubkeys(key, names);
  for (auto& n : names) {
    if (n.size() != 1) continue;
    // Lower case is folded by subtracting 32, so a subkey "e" (0x65) gives drive E (0x45).
    char letter = static_cast<char>(n[0] >= u'a' && n[0] <= u'z' ? n[0] - 32 : n[0]);
    if (letter < 'A' || letter > 'Z') continue;
    platform::RegistryHandle drive;
    // Opened by its full path with the name as it was listed, not the folded letter.
    if (platform::registryOpenKey(platform::RegistryRoot::LocalMachine, u16(std::string(kStaticDrivesKey) + "\\") + n,
                                  false, drive) != 0) {
      continue;
    }
    mount::StaticDrive d;
    d.letter = letter;
    d.root = readString(drive, "Root");
    // The result is ignored: a drive whose Type cannot be read is still listed, as is one whose
    // strings come back empty.
    readDword(drive, "Type", &d.type);
    d.device = readString(drive, "Device");
    d.label = readString(drive, "Label");
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<mount::RememberedLetter> RegistryDriveStore::rememberedLetters() {
  std::vector<mount::RememberedLetter> out;
  platform::RegistryHandle key;
  if (platform::registryOpenKey(platform::RegistryRoot::LocalMachine, u16(kMountedDevicesKey), false, key) != 0)
    return out;
  std::vector<std::u16string> names;  // none when the key cannot be listed
  (void)platform::registryEnumValues(key, names);
  for (auto& n : names) {
    // This key may hold values that are not drive letters; a result of 0 marks those, and a name
    // that is not valid UTF-16 is passed on as an empty one.
    char letter = mount::letterOfLink(base::utf16ToUtf8Strict(n).value_or(""));
    if (letter == 0) continue;
    std::uint8_t data[512];
    // size goes in as the capacity of the buffer and comes out as the length of the identity. The
    // string is built from that length, so zero bytes inside the identity survive.
    std::uint32_t type = 0, size = sizeof data;
    if (platform::registryQueryValue(key, n, &type, data, &size) != 0) continue;
    out.push_back({letter, std::string(reinterpret_cast<char*>(data), size)});
  }
  return out;
}

// Stores the identity as raw bytes under the name letterLink makes, the form rememberedLetters
// reads back with letterOfLink. The caller is not told of a failure.
void RegistryDriveStore::rememberLetter(char letter, const std::string& identity) {
  platform::RegistryHandle key;
  if (platform::registryCreateKey(platform::RegistryRoot::LocalMachine, u16(kMountedDevicesKey), key) != 0) return;
  // Remembering is a courtesy: a drive whose letter could not be kept gets a free one next time.
  (void)platform::registrySetValue(key, u16(mount::letterLink(letter)), platform::REG_BINARY, identity.data(),
                                   static_cast<std::uint32_t>(identity.size()));
}

}  // namespace quor::host
