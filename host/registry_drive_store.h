// The mount manager's drive store in the machine's registry: static letters under
// HKLM\System\StaticDrives\<X> (values "Type" REG_DWORD, "Root" REG_SZ, optional "Device" and
// "Label" REG_SZ) and remembered letters under HKLM\System\MountedDevices (value
// "\DosDevices\X:", REG_BINARY holding the volume's identity).
#pragma once

#include "kernel/mount/drive_store.h"

namespace quor::host {

class RegistryDriveStore : public mount::DriveStore {
 public:
  std::vector<mount::StaticDrive> staticDrives() override;
  std::vector<mount::RememberedLetter> rememberedLetters() override;
  void rememberLetter(char letter, const std::string& identity) override;
};

}  // namespace quor::host
