// SPDX-License-Identifier: GPL-3.0-or-later
#include "local/UserPresence.h"

#include "os/ProcStat.h"
#include "os/UniqueFd.h"

#include <dbus/dbus.h>
#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// A connection from dbus_bus_get_private must be closed before its last reference is dropped, so
// the close comes before the unref.
struct ConnectionCloser {
    void operator()(DBusConnection* c) const
    {
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
};
struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// Wraps a DBusError so that it is freed on every return path; copying is deleted because two
// copies would free the same error.
class Error {
public:
    Error() { dbus_error_init(&e_); }
    ~Error() { dbus_error_free(&e_); }
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    DBusError* get() { return &e_; }
    bool is(const char* name) const { return dbus_error_has_name(&e_, name); }

private:
    DBusError e_;
};

// Bounds the blocking ListSessions call; a reply later than this makes the answer Silent.
constexpr int kLogindTimeoutMs = 2000;

// Answered: the session list was read. Absent: no system bus, or nobody owns logind's name on it.
// Silent: logind may be there but gave no usable reply.
enum class Logind { Answered, Absent, Silent };

// The uids of logind's sessions: ListSessions() -> a(susso).
Logind SessionsOf(uid_t uid, bool& found)
{
    // Reset first, so every result other than Answered leaves `found` false.
    found = false;
    Error err;
    Connection bus(dbus_bus_get_private(DBUS_BUS_SYSTEM, err.get()));
    if (!bus)
        return Logind::Absent;
    // Keeps a bus that goes away from ending the whole process; the call then fails with an error
    // instead.
    dbus_connection_set_exit_on_disconnect(bus.get(), FALSE);
    Message call(dbus_message_new_method_call("org.freedesktop.login1", "/org/freedesktop/login1",
                                              "org.freedesktop.login1.Manager", "ListSessions"));
    if (!call)
        return Logind::Silent;
    Message reply(dbus_connection_send_with_reply_and_block(bus.get(), call.get(), kLogindTimeoutMs, err.get()));
    if (!reply) {
        // Only these two errors mean there is no logind; a timeout or a denied call stays Silent,
        // which UserPresence turns into Unknown.
        if (err.is(DBUS_ERROR_SERVICE_UNKNOWN) || err.is(DBUS_ERROR_NAME_HAS_NO_OWNER))
            return Logind::Absent;
        return Logind::Silent;
    }
    DBusMessageIter top, array;
    if (!dbus_message_iter_init(reply.get(), &top) || dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_ARRAY)
        return Logind::Silent;
    dbus_message_iter_recurse(&top, &array);
    while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT) {
        DBusMessageIter session;
        dbus_message_iter_recurse(&array, &session);
        // (s id, u uid, s user, s seat, o path)
        if (dbus_message_iter_next(&session) && dbus_message_iter_get_arg_type(&session) == DBUS_TYPE_UINT32) {
            dbus_uint32_t sessionUid = 0;
            dbus_message_iter_get_basic(&session, &sessionUid);
            if (sessionUid == uid)
                found = true;
        }
        dbus_message_iter_next(&array);
    }
    return Logind::Answered;
}

bool IsNtfsDriver(const std::string& comm)
{
    return comm == "lowntfs-3g" || comm == "ntfs-3g" || comm == "mount.ntfs-3g" || comm == "mount.lowntfs-3g";
}

bool HasProcess(uid_t uid)
{
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc)
        return true; // cannot tell: the user counts as here
    while (struct dirent* e = ::readdir(proc.get())) {
        char* end = nullptr;
        // Only names that are whole positive numbers are processes; "self" or "sys" are skipped.
        long pid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid <= 0)
            continue;
        os::UniqueFd dir = os::OpenProcDir(static_cast<pid_t>(pid));
        os::ProcessIdentity id;
        // A process that ends between readdir and the open, whose identity cannot be read, or that
        // belongs to another uid, is skipped.
        if (!dir || !os::ReadProcessIdentity(dir.get(), id) || id.uid != uid)
            continue;
        std::string comm;
        if (os::ReadProcFile(dir.get(), "comm", comm) && !comm.empty() && comm.back() == '\n')
            comm.pop_back();
        // Any other process of the user, including one whose comm could not be read (empty),
        // counts as presence; a user with only NTFS drivers left is Gone.
        if (!IsNtfsDriver(comm))
            return true;
    }
    return false;
}

} // namespace

Presence UserPresence(uid_t uid)
{
    bool found = false;
    switch (SessionsOf(uid, found)) {
    case Logind::Answered: return found ? Presence::Here : Presence::Gone;
    // Silent does not fall back to /proc: only Absent does.
    case Logind::Silent: return Presence::Unknown;
    case Logind::Absent: break;
    }
    return HasProcess(uid) ? Presence::Here : Presence::Gone;
}
