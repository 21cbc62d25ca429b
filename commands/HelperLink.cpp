#include "commands/HelperLink.h"

#include "os/Secret.h"
#include "vault/KestImage.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#ifndef ORVKEST_HELPER_PATH
#define ORVKEST_HELPER_PATH "/usr/libexec/orvkest/orvkest-helper"
#endif

namespace {

// A request waits on the helper as long as a format of the largest vault or
// a drive lock may take; the start waits for the authentication.
constexpr int kReplyTimeoutMs = 10 * 60 * 1000;

void PutError(HelperMessage& reply, const KestError& why)
{
    if (why.reason == KestReason::None)
        return;
    reply.Set("reason", static_cast<long long>(why.reason));
    reply.Set("err", static_cast<long long>(why.err));
    if (!why.detail.empty())
        reply.Set("detail", why.detail.substr(0, kHelperMaxValue));
    const std::string holders = EncodeHolders(why.holders);
    if (!holders.empty())
        reply.Set("holders", holders);
}

void GetError(const HelperMessage& reply, KestError& why)
{
    long long reason = 0, err = 0;
    if (!reply.GetNumber("reason", 0, static_cast<long long>(KestReason::BadRequest), reason))
        return;
    reply.GetNumber("err", 0, 4095, err);
    why.Set(static_cast<KestReason>(reason), static_cast<int>(err), reply.Get("detail"));
    // A line that breaks the layout is refused: the program it would name is
    // not shown, and never asked to quit.
    why.holders = DecodeHolders(reply.Get("holders"));
}

// A folder the helper may act on: absolute, short enough for the vault's
// buffers, no zero byte.
// An absolute path of a sane length, without control characters: they have
// no place in a folder a person picked, and would break root's log lines.
bool TrustedFolder(const std::string& folder)
{
    return !folder.empty() && folder[0] == '/' && folder.size() < 260 &&
           std::none_of(folder.begin(), folder.end(), [](char c) {
               return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f;
           });
}

HelperMessage Refused(const char* what)
{
    HelperMessage reply;
    reply.Set("rc", -1);
    KestError why;
    why.Set(KestReason::BadRequest, EINVAL, what);
    PutError(reply, why);
    return reply;
}

HelperMessage Answer(const HelperMessage& request, IKestBackend& backend)
{
    const std::string op = request.Get("op");
    KestError why;
    HelperMessage reply;
    if (op == "status") {
        KestStatus st;
        backend.Status(st);
        reply.Set("rc", 1);
        reply.Set("open", st.open ? 1 : 0);
        reply.Set("attached", st.attached ? 1 : 0);
        reply.Set("image", st.image);
        reply.Set("folder", st.folder);
        reply.Set("device", st.device);
        reply.Set("mountpoint", st.mountPoint);
        reply.Set("size_gb", static_cast<long long>(st.sizeGB));
        char free[32];
        std::snprintf(free, sizeof free, "%.0f", st.freeGB < 0 ? -1.0 : st.freeGB * 1048576.0);
        reply.Set("free_kib", free);
        std::snprintf(free, sizeof free, "%.0f", st.hostFreeGB < 0 ? -1.0 : st.hostFreeGB * 1048576.0);
        reply.Set("host_free_kib", free);
        reply.Set("encrypted", st.encrypted ? 1 : 0);
        return reply;
    }
    if (op == "detach" || op == "close") {
        reply.Set("rc", op == "detach" ? backend.Detach(why) : backend.Close(why));
    } else if (op == "open") {
        long long createGB = 0;
        const std::string folder = request.Get("folder");
        if (!TrustedFolder(folder))
            return Refused("folder");
        if (request.Has("create_gb") && !request.GetNumber("create_gb", 1, 1024, createGB))
            return Refused("create_gb");
        std::string password = request.Get("password");
        os::WipeOnExit wipe(password);
        if (password.size() > kMaxPasswordBytes)
            return Refused("password");
        reply.Set("rc", backend.Open(folder, password, static_cast<unsigned>(createGB), why));
    } else if (op == "create_encrypted") {
        long long createGB = 0;
        const std::string folder = request.Get("folder");
        if (!TrustedFolder(folder))
            return Refused("folder");
        if (!request.GetNumber("create_gb", 1, 1024, createGB))
            return Refused("create_gb");
        std::string password = request.Get("password");
        os::WipeOnExit wipe(password);
        if (password.empty() || password.size() > kMaxPasswordBytes)
            return Refused("password");
        reply.Set("rc", backend.CreateEncrypted(folder, password, static_cast<unsigned>(createGB), why));
    } else if (op == "backup_header" || op == "restore_header") {
        const std::string folder = request.Get("folder"), file = request.Get("file");
        if (!TrustedFolder(folder))
            return Refused("folder");
        if (!TrustedFolder(file))
            return Refused("file");
        reply.Set("rc", op == "backup_header" ? backend.BackupHeader(folder, file, why)
                                              : backend.RestoreHeader(folder, file, why));
    } else if (op == "check_encrypted") {
        const std::string folder = request.Get("folder");
        long long repair = 0;
        if (!TrustedFolder(folder))
            return Refused("folder");
        if (!request.GetNumber("repair", 0, 1, repair))
            return Refused("repair");
        std::string password = request.Get("password");
        os::WipeOnExit wipe(password);
        if (password.size() > kMaxPasswordBytes)
            return Refused("password");
        int clean = 0;
        std::string report;
        reply.Set("rc", backend.CheckEncrypted(folder, password, repair != 0, clean, report, why));
        reply.Set("clean", clean);
        // A message field holds a bounded value: the report's start.
        reply.Set("report", report.substr(0, kHelperMaxValue));
    } else if (op == "check") {
        std::string password = request.Get("password");
        os::WipeOnExit wipe(password);
        reply.Set("rc", backend.CheckPassword(password, why));
    } else if (op == "passwd") {
        std::string oldPwd = request.Get("old"), newPwd = request.Get("new");
        os::WipeOnExit wipeOld(oldPwd), wipeNew(newPwd);
        if (newPwd.size() > kMaxPasswordBytes || newPwd.empty())
            return Refused("new");
        reply.Set("rc", static_cast<long long>(backend.ChangePassword(oldPwd, newPwd, why)));
    } else {
        return Refused("op");
    }
    PutError(reply, why);
    return reply;
}

} // namespace

namespace {

// A front end sends each request at once: one that stops half-way within
// this time is no front end of ours, and the helper ends rather than wait
// as root for ever. ORVKEST_HELPER_STALL_MS sets it for tests (pkexec gives
// the helper a clean environment).
int RequestStallMs()
{
    const char* env = ::getenv("ORVKEST_HELPER_STALL_MS");
    const long ms = env ? std::strtol(env, nullptr, 10) : 0;
    return ms > 0 && ms <= 600000 ? static_cast<int>(ms) : 10000;
}

} // namespace

int ServeHelper(int fd, IKestBackend& backend)
{
    const int stallMs = RequestStallMs();
    for (;;) {
        HelperMessage request;
        // Between requests the helper waits as long as its front end runs;
        // when that ends, the channel closes.
        int rc = ReceiveHelperMessage(fd, request, -1, stallMs);
        if (rc == 0)
            return 0;
        if (rc < 0 || !request.Has("op")) {
            // Whoever sends this is not our front end: no more answers.
            SendHelperMessage(fd, Refused("malformed"));
            return 1;
        }
        HelperMessage reply = Answer(request, backend);
        if (!SendHelperMessage(fd, reply))
            return 0;
    }
}

std::string HelperProgramPath()
{
    const char* env = ::getenv("ORVKEST_HELPER");
    return env && *env ? env : ORVKEST_HELPER_PATH;
}

std::vector<std::string> HelperCommand()
{
    if (::geteuid() == 0)
        return {HelperProgramPath()};
    return {"pkexec", HelperProgramPath()};
}

HelperBackend::HelperBackend(os::UniqueFd channel, os::ChildProcess child)
    : channel_(std::move(channel)), child_(std::move(child))
{
}

HelperBackend::~HelperBackend()
{
    // Closing our end ends the helper; it is then waited for.
    channel_.reset();
    if (child_.valid())
        child_.Wait();
}

std::unique_ptr<HelperBackend> HelperBackend::Start(const std::vector<std::string>& command, KestError& why)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        why.Set(KestReason::NoHelper, errno);
        return nullptr;
    }
    os::UniqueFd ours(pair[0]), theirs(pair[1]);
    os::LaunchOptions options;
    options.stdinFd = theirs.get();
    options.stdoutFd = theirs.get();
    options.stderrFd = 2;
    int err = 0;
    os::ChildProcess child = os::LaunchProgram(command, options, &err);
    theirs.reset();
    if (!child.valid()) {
        why.Set(KestReason::NoHelper, err, command.empty() ? std::string() : command[0]);
        return nullptr;
    }
    auto backend = std::make_unique<HelperBackend>(std::move(ours), std::move(child));
    KestStatus status;
    if (!backend->Status(status)) {
        // pkexec refused or the user dismissed it: the helper never answered.
        why.Set(KestReason::NoHelper, ECONNREFUSED, command.size() > 1 ? command[1] : command[0]);
        return nullptr;
    }
    return backend;
}

HelperMessage HelperBackend::Ask(const HelperMessage& request, KestError& why)
{
    HelperMessage reply;
    if (!channel_ || !SendHelperMessage(channel_.get(), request) ||
        ReceiveHelperMessage(channel_.get(), reply, kReplyTimeoutMs) != 1 || !reply.Has("rc")) {
        channel_.reset();
        reply.Wipe();
        reply.Set("rc", -1);
        why.Set(KestReason::NoHelper, errno);
        return reply;
    }
    GetError(reply, why);
    return reply;
}

namespace {

int Rc(const HelperMessage& reply)
{
    long long rc = -1;
    reply.GetNumber("rc", -1000, 1000, rc);
    return static_cast<int>(rc);
}

} // namespace

int HelperBackend::Detach(KestError& why)
{
    HelperMessage request;
    request.Set("op", "detach");
    return Rc(Ask(request, why));
}

int HelperBackend::Open(const std::string& folder, const std::string& gbkPassword, unsigned createGB, KestError& why)
{
    HelperMessage request;
    request.Set("op", "open");
    request.Set("folder", folder);
    request.Set("password", gbkPassword);
    if (createGB)
        request.Set("create_gb", static_cast<long long>(createGB));
    return Rc(Ask(request, why)) == 1;
}

int HelperBackend::CheckPassword(const std::string& gbk, KestError& why)
{
    HelperMessage request;
    request.Set("op", "check");
    request.Set("password", gbk);
    return Rc(Ask(request, why)) == 1;
}

PasswordChangeResult HelperBackend::ChangePassword(const std::string& oldGbk, const std::string& newGbk, KestError& why)
{
    HelperMessage request;
    request.Set("op", "passwd");
    request.Set("old", oldGbk);
    request.Set("new", newGbk);
    int rc = Rc(Ask(request, why));
    if (rc < 0 || rc > static_cast<int>(PasswordChangeResult::WriteFailed))
        return PasswordChangeResult::ReadFailed;
    return static_cast<PasswordChangeResult>(rc);
}

int HelperBackend::Close(KestError& why)
{
    HelperMessage request;
    request.Set("op", "close");
    return Rc(Ask(request, why));
}

int HelperBackend::Status(KestStatus& status)
{
    status = KestStatus();
    HelperMessage request;
    request.Set("op", "status");
    KestError why;
    HelperMessage reply = Ask(request, why);
    if (Rc(reply) != 1)
        return 0;
    long long v = 0;
    status.open = reply.GetNumber("open", 0, 1, v) && v;
    status.attached = reply.GetNumber("attached", 0, 1, v) && v;
    status.image = reply.Get("image");
    status.folder = reply.Get("folder");
    status.device = reply.Get("device");
    status.mountPoint = reply.Get("mountpoint");
    if (reply.GetNumber("size_gb", 0, 1 << 20, v))
        status.sizeGB = static_cast<unsigned>(v);
    if (reply.GetNumber("free_kib", 0, 1ll << 50, v))
        status.freeGB = static_cast<double>(v) / 1048576.0;
    if (reply.GetNumber("host_free_kib", 0, 1ll << 50, v))
        status.hostFreeGB = static_cast<double>(v) / 1048576.0;
    status.encrypted = reply.GetNumber("encrypted", 0, 1, v) && v;
    return 1;
}

int HelperBackend::CreateEncrypted(const std::string& folder, const std::string& gbkPassword, unsigned createGB,
                                   KestError& why)
{
    HelperMessage request;
    request.Set("op", "create_encrypted");
    request.Set("folder", folder);
    request.Set("password", gbkPassword);
    request.Set("create_gb", static_cast<long long>(createGB));
    return Rc(Ask(request, why)) == 1;
}

int HelperBackend::BackupHeader(const std::string& folder, const std::string& file, KestError& why)
{
    HelperMessage request;
    request.Set("op", "backup_header");
    request.Set("folder", folder);
    request.Set("file", file);
    return Rc(Ask(request, why)) == 1;
}

int HelperBackend::RestoreHeader(const std::string& folder, const std::string& file, KestError& why)
{
    HelperMessage request;
    request.Set("op", "restore_header");
    request.Set("folder", folder);
    request.Set("file", file);
    return Rc(Ask(request, why)) == 1;
}

int HelperBackend::CheckEncrypted(const std::string& folder, const std::string& gbkPassword, bool repair, int& clean,
                                  std::string& report, KestError& why)
{
    HelperMessage request;
    request.Set("op", "check_encrypted");
    request.Set("folder", folder);
    request.Set("password", gbkPassword);
    request.Set("repair", repair ? 1 : 0);
    HelperMessage reply = Ask(request, why);
    long long v = 0;
    clean = reply.GetNumber("clean", 0, 1, v) && v;
    report = reply.Get("report");
    return Rc(reply) == 1;
}
