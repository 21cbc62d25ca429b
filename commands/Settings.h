// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The settings store: the key "Orv.Kest" is a folder, each value a file in
// it. Root's key is machine-wide, made by the install step and never by the
// program; a user's own key is made when first written.

#include <cstddef>
#include <string>

// The key's folder: $ORVKEST_STATE_DIR/Orv.Kest, else the build's default
// (/var/lib/orvkest/Orv.Kest for the prefix /usr).
std::string SettingsKeyDir();

// Nonzero when the key exists and the value was read into `out`.
int ReadRegString(const char* name, std::string& out);
// Nonzero when the key exists and the value was replaced, atomically.
int WriteRegString(const char* name, const std::string& text);

// XOR 0x01 on every byte before the terminating zero, in place.
void ScrambleImgPath(char* text);

// Saves "<folder>/MyKest.KST", scrambled, as ImgPath. A path that does not fit
// the 128-byte save buffer is not saved at all.
int SaveImgPath(const char* folder);
// Loads ImgPath into `out` (260 bytes), unscrambled. 0 when there is none or
// it does not fit.
int LoadImgPath(char* out, size_t cap = 260);
