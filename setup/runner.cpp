// quorsetup: runs one custom action of libquorsetup.so as the installer would, with the installer
// properties given as NAME=VALUE arguments, and prints the error messages the action hands back;
// and writes or removes the machine values that the installer itself records for the programs.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>

#include "quor/client/quor_error.h"
#include "quor/client/registry_key.h"
#include "quor/platform/utf.h"
#include "quor/platform/win_error.h"
#include "quor/setup/custom_actions.h"

namespace {

constexpr char kUsage[] =
    "usage: quorsetup ACTION [NAME=VALUE...]\n"
    "       quorsetup --register FOLDER | --unregister\n"
    "\n"
    "Runs one installer action of libquorsetup.so with the installer properties NAME=VALUE\n"
    "(TARGETDIR, DRIVERNAME, DRIVERFILE32, DRIVERFILE64, CustomActionData).\n"
    "Actions: CheckGuiPresent, CheckUserAdmin, DoInstall, DoRollback, DoUninstall, Dummy.\n"
    "Exit status: 0 when the action lets the installation go on, 1 when it stops it (the action's\n"
    "1603, with its message on standard error), 2 for a usage error.\n"
    "\n"
    "--register records FOLDER as the programs' installation folder for all users (the values\n"
    "InstallPath and AllUsers of the machine key, without which the desktop application does not\n"
    "start); --unregister removes those two values.\n";

constexpr char16_t kMachineKey[] = u"HKLM\\Software\\Quorvane\\Quorvane Zudedu Vidavez";

using Action = std::uint32_t (*)(quor::setup::InstallerHandle);

constexpr std::pair<const char*, Action> kActions[] = {
    {"CheckGuiPresent", CheckGuiPresent}, {"CheckUserAdmin", CheckUserAdmin}, {"DoInstall", DoInstall},
    {"DoRollback", DoRollback},           {"DoUninstall", DoUninstall},       {"Dummy", Dummy},
};

int usage(const std::string& message) {
  std::cerr << "quorsetup: " << message << "\n" << kUsage;
  return 2;
}

// The installer shows a message as one text; the system's texts end in CR LF, which a terminal
// does not need.
std::string printable(const std::u16string& text) {
  std::string narrow = quor::platform::utf16ToUtf8(text);
  while (!narrow.empty() && (narrow.back() == '\n' || narrow.back() == '\r')) narrow.pop_back();
  return narrow;
}

// The machine key holds other machine settings too (the elevation command), so only the
// installer's own values come and go with the installation.
int registerProduct(const char* folder) {
  try {
    if (folder != nullptr) {
      quor::client::RegistryKey key(kMachineKey, false, true);
      key.writeString(u"InstallPath", quor::platform::utf8ToUtf16(folder));
      key.writeDword(u"AllUsers", 1);
    } else {
      quor::client::RegistryKey key;
      try {
        key.open(kMachineKey, false, false);
      } catch (const quor::client::QuorError& error) {
        if (error.code() == quor::platform::ERROR_FILE_NOT_FOUND) return 0;
        throw;
      }
      for (const char16_t* value : {u"InstallPath", u"AllUsers"}) {
        if (key.valueExists(value)) key.deleteValue(value);
      }
    }
  } catch (const quor::client::QuorError& error) {
    std::cerr << printable(error.wideMessage()) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("an action is needed");
  if (std::strcmp(argv[1], "--help") == 0) {
    std::cout << kUsage;
    return 0;
  }
  if (std::strcmp(argv[1], "--register") == 0) {
    if (argc != 3 || argv[2][0] != '/') return usage("--register needs the installation folder as an absolute path");
    return registerProduct(argv[2]);
  }
  if (std::strcmp(argv[1], "--unregister") == 0) {
    if (argc != 2) return usage("--unregister takes no argument");
    return registerProduct(nullptr);
  }
  Action action = nullptr;
  for (const auto& [name, entry] : kActions) {
    if (std::strcmp(argv[1], name) == 0) action = entry;
  }
  if (action == nullptr) return usage(std::string("unknown action ") + argv[1]);

  quor::setup::InstallerSession session;
  for (int i = 2; i < argc; ++i) {
    const char* equals = std::strchr(argv[i], '=');
    if (equals == nullptr || equals == argv[i]) return usage(std::string("not a NAME=VALUE property: ") + argv[i]);
    session.setProperty(quor::platform::utf8ToUtf16(std::string(argv[i], static_cast<std::size_t>(equals - argv[i]))),
                        quor::platform::utf8ToUtf16(equals + 1));
  }
  const std::uint32_t result = action(session.handle());
  for (const auto& message : session.messages()) {
    if ((message.type & 0xFF000000) == quor::setup::INSTALLMESSAGE_ERROR && message.fields.size() > 1) {
      std::cerr << printable(message.fields[1]) << "\n";
    }
  }
  // An exit status holds 0 to 255, so 1603 cannot pass as it is.
  return result == 0 ? 0 : 1;
}
