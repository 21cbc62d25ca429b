// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Acting on files with a user's rights. Root opens, creates and hides files in
// a user's folder as that user, so that it can never reach further than the
// user could: the file-system uid and gid and the supplementary groups are
// switched while an ActAsUser lives, and switched back when it ends.

#include <sys/types.h>

#include <vector>

namespace os {

class ActAsUser {
public:
    // Switches to `uid`/`gid` and the user's groups. Does nothing when the
    // process is not root or `uid` is root already.
    ActAsUser(uid_t uid, gid_t gid);
    ~ActAsUser();
    ActAsUser(const ActAsUser&) = delete;
    ActAsUser& operator=(const ActAsUser&) = delete;

    // False when the switch was needed and failed: the caller must not go on.
    bool ok() const { return ok_; }

private:
    bool switched_ = false;
    bool ok_ = true;
    std::vector<gid_t> savedGroups_;
};

// The same for the user the program acts for (GetDesktopUser).
class ActAsDesktopUser : public ActAsUser {
public:
    ActAsDesktopUser();
};

} // namespace os
