// SPDX-License-Identifier: GPL-3.0-or-later
#include "os/UserRights.h"

#include "os/DesktopUser.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <cerrno>

namespace os {
namespace {

std::vector<gid_t> GroupsOf(uid_t uid, gid_t gid)
{
    // The fallback is just `gid`, used when the user is unknown or getgrouplist fails twice.
    std::vector<gid_t> groups{gid};
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return groups;
    int n = 64;
    std::vector<gid_t> list(static_cast<size_t>(n));
    // On failure getgrouplist sets n to the count it needs. A user in 70 groups fails the first
    // call with n = 70, and the retry then fits.
    if (::getgrouplist(pw.pw_name, gid, list.data(), &n) < 0) {
        list.resize(static_cast<size_t>(n));
        if (::getgrouplist(pw.pw_name, gid, list.data(), &n) < 0)
            return groups;
    }
    list.resize(static_cast<size_t>(n));
    return list;
}

// setfsuid reports the previous id, never an error: ask again to know.
bool SetFsIds(uid_t uid, gid_t gid)
{
    ::setfsgid(gid);
    ::setfsuid(uid);
    // setfsuid(-1) never changes the id and returns the current one, which shows whether the
    // switch took hold.
    return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid &&
           static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == gid;
}

} // namespace

ActAsUser::ActAsUser(uid_t uid, gid_t gid)
{
    // Nothing is done here, so switched_ stays false and ok() is true.
    if (::geteuid() != 0 || uid == 0)
        return;
    // The first call only counts the groups, and the second fills them in.
    int n = ::getgroups(0, nullptr);
    if (n >= 0) {
        savedGroups_.resize(static_cast<size_t>(n));
        n = ::getgroups(n, savedGroups_.data());
    }
    if (n < 0) {
        ok_ = false;
        return;
    }
    savedGroups_.resize(static_cast<size_t>(n));
    std::vector<gid_t> groups = GroupsOf(uid, gid);
    // This is set before the attempt, so the destructor restores the ids and groups even after a
    // partial failure.
    switched_ = true;
    if (::setgroups(groups.size(), groups.data()) != 0 || !SetFsIds(uid, gid))
        ok_ = false;
}

ActAsUser::~ActAsUser()
{
    if (!switched_)
        return;
    SetFsIds(0, 0);
    // errno is saved and restored so that the restore does not overwrite the caller's errno.
    int saved = errno;
    if (::setgroups(savedGroups_.size(), savedGroups_.data()) != 0) {
        // Keeping the user's groups would only ever narrow root's reach.
    }
    errno = saved;
}

namespace {

DesktopUser UserNow() { return GetDesktopUser(); }

} // namespace

// GetDesktopUser is called twice, once for each field.
ActAsDesktopUser::ActAsDesktopUser() : ActAsUser(UserNow().uid, UserNow().gid) {}

} // namespace os
