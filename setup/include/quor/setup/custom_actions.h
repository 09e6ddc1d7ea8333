// The six custom actions of libquorsetup.so, exported by name with C linkage as an installer
// finds them. Each takes the installer's session handle and answers 0 to let the installation go
// on or 1603 to stop it; every failure reaches the installer as an error message first.
#pragma once

#include <cstdint>

#include "quor/setup/installer_session.h"

#define QUORSETUP_EXPORT extern "C" __attribute__((visibility("default")))

// Fails while a desktop application (a first instance) runs in any session of the machine.
QUORSETUP_EXPORT std::uint32_t CheckGuiPresent(quor::setup::InstallerHandle session);
// Fails unless the installing user is root.
QUORSETUP_EXPORT std::uint32_t CheckUserAdmin(quor::setup::InstallerHandle session);
// Installs the driver service with automatic start and starts it. An installed service is updated
// instead: its image replaced (a running driver keeps its storages and takes the new image once
// none is open), automatic start set again, and started when it is stopped.
QUORSETUP_EXPORT std::uint32_t DoInstall(quor::setup::InstallerHandle session);
// The same as DoUninstall.
QUORSETUP_EXPORT std::uint32_t DoRollback(quor::setup::InstallerHandle session);
// Removes every storage, stops the driver service and deletes it; refused, naming the programs,
// while programs use a storage's drive.
QUORSETUP_EXPORT std::uint32_t DoUninstall(quor::setup::InstallerHandle session);
// Does nothing.
QUORSETUP_EXPORT std::uint32_t Dummy(quor::setup::InstallerHandle session);
