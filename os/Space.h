// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// How much more a user may store on a file system.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace os {

// Bytes that `uid` may still write under `folder`: the space free to users
// (not root's reserve), and no more than what is left of the user's disk
// quota there, when the file system keeps one. False when the folder cannot
// be asked.
bool SpaceLeftForUser(const std::string& folder, uid_t uid, uint64_t& bytes);

} // namespace os
