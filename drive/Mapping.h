// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Which dm-crypt mapping of the vault sits on its loop device, and whether
// the kernel could make one: read from /proc, /sys and /lib/modules only,
// without libcryptsetup, so that the desktop program can ask too.

#include "os/Loop.h"

#include <string>

// True when the running kernel can map an encrypted vault: device-mapper
// and its crypt target built in, loaded, or shipped as modules. Reads /proc
// and /lib/modules only; changes nothing. `whyNot` gets the reason when not.
bool KernelHasDmCrypt(std::string* whyNot = nullptr);

// The name of the vault's dm-crypt mapping: "orvkest-" and a hash of the
// mount point it serves, as the loop device's tag names that mount point.
std::string VaultMapperName();

// The vault's mapping stacked on `loop`, if any: its device node
// (/dev/mapper/NAME, else /dev/dm-N). Only a mapping of our name counts.
bool VaultMappingOn(const os::LoopInfo& loop, std::string* node = nullptr);

// The device that carries the vault's file system: the mapping on `loop`
// when the vault is encrypted, else the loop device itself.
std::string VaultVolumeNode(const os::LoopInfo& loop);

// The loop device under the vault's mapping, given the mapping's node (as a
// mount shows it): "/dev/loopN"; empty when the node is no mapping of that
// name or has anything but one loop device below it.
std::string LoopUnderVaultMapping(const std::string& mapperNode);


// Whether the kernel has a device-mapper device of this name (read from
// sysfs: no device-mapper call, which would make /dev/mapper/control where
// there is none).
bool DmMappingNamed(const std::string& name);
