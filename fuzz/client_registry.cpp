// Registry strings as another program may have stored them (any bytes, any length, odd counts,
// missing or extra terminators) read back through the programs' string readers. The store is a
// real SQLite store in a private folder of the run.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quor/client/quor_error.h"
#include "quor/client/registry_key.h"
#include "quor/platform/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static quor::client::RegistryKey* key = [] {
    static char folder[] = "/dev/shm/quor-fuzz-registry-XXXXXX";
    if (mkdtemp(folder) == nullptr) std::abort();
    setenv("QUORVANE_ROOT", folder, 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    });
    return new quor::client::RegistryKey(u"HKCU\\Software\\Fuzz", false, true);
  }();
  if (size == 0) return 0;
  // The first byte picks the stored type; the rest is the value's data.
  const std::uint32_t types[] = {quor::platform::REG_SZ, quor::platform::REG_EXPAND_SZ, quor::platform::REG_MULTI_SZ};
  const std::uint32_t type = types[data[0] % 3];
  const std::vector<std::uint8_t> value(data + 1, data + size);
  if (quor::platform::registrySetValue(key->handle(), u"v", type, value.data(),
                                       static_cast<std::uint32_t>(value.size())) != 0) {
    return 0;
  }
  try {
    if (type == quor::platform::REG_MULTI_SZ) {
      for (const std::u16string& item : key->readMultiString(u"v")) {
        if (item.empty() || item.find(u'\0') != std::u16string::npos) std::abort();
      }
    } else {
      const std::u16string text = key->readString(u"v");
      if (text.size() > (value.size() + 1) / 2) std::abort();
    }
  } catch (const quor::client::QuorError&) {
    std::abort();  // a value of the right type always reads
  }
  return 0;
}
