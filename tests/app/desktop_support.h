// What the desktop program's tests share: a session of their own, the machine's setup key, real
// storages whose PIN is four animals, and an OpenUi that plays the person at the keypad.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../client/real_host.h"
#include "app/creation_task.h"
#include "app/pin_entry.h"
#include "app/vidavez_open.h"
#include "fake_keypad.h"
#include "quor/client/control_device.h"
#include "quor/client/disk_device.h"
#include "quor/client/registry_key.h"
#include "quor/client/settings_store.h"
#include "quor/platform/utf.h"

namespace quor::app::test {

// Every password pair names an animal: the storage opens by the keys showing animals 3, 7, 1, 5.
inline constexpr const char* kAnimalPassword = "b3b7b1b5";
inline constexpr std::uint32_t kPinAnimals[4] = {3, 7, 1, 5};
inline constexpr const char16_t* kVidavezName = u"Animal Box";

// A session number no other test on this machine uses, so that mailslots never meet.
inline std::uint32_t ownSessionNumber() {
  static const std::uint32_t session = 3000000u + static_cast<std::uint32_t>(::getpid());
  return session;
}

// The host, the session and a private configuration folder; the machine key that the setup
// package writes (the program refuses to start without it), with InstallPath = installFolder.
inline void prepareDesktopEnvironment(const std::string& installFolder) {
  client::test::RealHost::instance();
  ::setenv("XDG_SESSION_ID", std::to_string(ownSessionNumber()).c_str(), 1);
  const std::filesystem::path config = client::test::RealHost::instance().root() / "xdg-config";
  std::filesystem::create_directories(config);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (client::test::RealHost::instance().root() / "xdg-machine").c_str(), 1);
  client::RegistryKey machine(client::kMachineSettingsKey, false, true);
  machine.writeString(u"InstallPath", platform::utf8ToUtf16(installFolder));
}

class DoneSink : public app::ProgressSink {
 public:
  void begin(std::uint64_t, std::uint32_t) override {}
  void progress(std::uint64_t) override {}
  void done(bool ok, const std::u16string& text) override {
    success = ok;
    message = text;
  }
  bool cancelled() override { return false; }
  bool confirm(const std::u16string&, const std::u16string&) override { return false; }
  bool success = false;
  std::u16string message;
};

// A formatted storage file at path whose PIN is the four animals; nothing of it stays open.
inline void createAnimalVidavez(client::ControlDevice& control, const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::remove(path);
  const std::uint64_t number = control.createDisk();
  DoneSink sink;
  {
    client::DiskDevice disk(number);
    app::VolumeFileTask task(sink, disk, kAnimalPassword, platform::utf8ToUtf16(path.string()), 4 << 20, kVidavezName);
    task.join();
  }
  control.removeDisk(number);
  if (!sink.success) throw std::runtime_error("creation failed: " + platform::utf16ToUtf8(sink.message));
}

// The person at the keypad: enters the animals' keys (or cancels) and records what was shown.
class ScriptedOpenUi : public app::OpenUi {
 public:
  void showError(const std::u16string& text) override { errors.push_back(text); }
  bool runKeypad(const app::KeypadLayout& layout, const std::u16string&, const std::u16string& location,
                 const std::string&, app::PinValidator& validator) override {
    locations.push_back(location);
    ++depth;
    maxDepth = std::max(maxDepth, depth);
    if (duringKeypad) duringKeypad();
    bool accepted = false;
    if (acceptPin) {
      FakeKeypad keypad;
      keypad.setLayout(layout);
      for (std::uint32_t animal : kPinAnimals) keypad.entered.push_back(layout.digitOfAnimal(animal));
      std::string message;
      accepted = validator.validate(keypad, message);
    }
    --depth;
    return accepted;
  }
  void driveArrived(char16_t letter, bool readOnly) override { arrivals.emplace_back(letter, readOnly); }

  bool acceptPin = true;
  std::function<void()> duringKeypad;
  std::vector<std::u16string> locations;
  std::vector<std::u16string> errors;
  std::vector<std::pair<char16_t, bool>> arrivals;
  int depth = 0;
  int maxDepth = 0;
};

}  // namespace quor::app::test
