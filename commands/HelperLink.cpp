// SPDX-License-Identifier: GPL-3.0-or-later
#include "commands/HelperLink.h"
#include "os/Translation.h"

#include "os/Secret.h"
#include "os/UniqueFd.h"
#include "image/KestImage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

using os::Tr;

#ifndef ORVKEST_HELPER_PATH
// Built-in path of the helper program. A build may define ORVKEST_HELPER_PATH as another path, and
// HelperProgramPath still prefers a non-empty ORVKEST_HELPER environment variable over either.
#define ORVKEST_HELPER_PATH "/usr/libexec/orvkest/orvkest-helper"
#endif

namespace {

// A request waits on the helper as long as a format of the largest vault or
// a drive lock may take; the start waits for the authentication.
constexpr int kReplyTimeoutMs = 10 * 60 * 1000;

// Writes a failure into a reply's fields so that GetError on the front end can rebuild it. A
// KestError whose reason is None adds nothing, so a successful reply carries only rc and the
// answer's own fields. The detail is cut to kHelperMaxValue bytes, the bound of one field, and
// holders are written only when EncodeHolders yields text.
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

// Rebuilds on the front end the KestError that PutError wrote. A reply without a reason, or with
// one outside 0..kLastKestReason, leaves `why` as it was. err is taken only within 0..4095 and
// starts at 0.
void GetError(const HelperMessage& reply, KestError& why)
{
    long long reason = 0, err = 0;
    if (!reply.GetNumber("reason", 0, static_cast<long long>(kLastKestReason), reason))
        return;
    reply.GetNumber("err", 0, 4095, err);
    why.Set(static_cast<KestReason>(reason), static_cast<int>(err), reply.Get("detail"));
    // A line that breaks the layout is refused: the program it would name is
    // not shown, and never asked to quit.
    why.holders = DecodeHolders(reply.Get("holders"));
}

// An absolute path of a sane length, without control characters: they have
// no place in a folder a person picked, and would break root's log lines.
bool TrustedPath(const std::string& path)
{
    // The bound is strict: a 259-byte path passes and a 260-byte one is refused. The cast to
    // unsigned char keeps bytes of 0x80 and above, such as UTF-8 or GBK text, from counting as
    // control characters.
    return !path.empty() && path[0] == '/' && path.size() < 260 &&
           std::none_of(path.begin(), path.end(), [](char c) {
               return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f;
           });
}

// The reply to a request that breaks the rules: rc -1 with BadRequest, EINVAL, and the name of the
// offending field (or "op" or "malformed") as the detail, so the front end can tell which field
// was refused.
HelperMessage Refused(const char* what)
{
    HelperMessage reply;
    reply.Set("rc", -1);
    KestError why;
    why.Set(KestReason::BadRequest, EINVAL, what);
    PutError(reply, why);
    return reply;
}

// The fields a request may carry, each with its limits.
enum class FieldType {
    Path,     // a folder or file: TrustedPath
    Password, // GBK bytes, at most kMaxPasswordBytes
    Number,   // a whole number in [min, max]
    Text,     // any bytes (an old password, which only a comparison reads)
};

// One field's rule as BrokenField applies it. An absent field fails only when it is required, and
// min and max matter only for Number.
struct FieldRule {
    const char* key;
    FieldType type;
    bool required;
    long long min = 0, max = 0; // Number only
};

// One request: its fields, and how the backend answers it. `answer` gets
// the request already checked against the rules.
struct Operation {
    // Matched against the request's "op" field by FindOperation.
    const char* op;
    std::vector<FieldRule> fields;
    // Fills `reply` with its own fields and `why` with any failure. Its return value becomes the
    // reply's rc.
    int (*answer)(const HelperMessage& request, IKestBackend& backend, HelperMessage& reply, KestError& why);
};

// Reads a field as a number within ±2^62, wider than any rule's limits. The answer functions call
// it only on fields that BrokenField has already bounded, and v starts at 0 for a field that is
// absent.
long long Number(const HelperMessage& request, const char* key)
{
    long long v = 0;
    request.GetNumber(key, -(1ll << 62), 1ll << 62, v);
    return v;
}

// Sends each GB figure as a whole number of KiB in text (GB × 1048576), so 2.5 GB is sent as
// "2621440". A negative figure is sent as -1, which lies outside the 0..2^50 range that Status
// reads, so that status field keeps its default.
int AnswerStatus(const HelperMessage&, IKestBackend& backend, HelperMessage& reply, KestError&)
{
    KestStatus st;
    backend.Status(st);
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
    std::snprintf(free, sizeof free, "%.0f", st.allocatedGB < 0 ? -1.0 : st.allocatedGB * 1048576.0);
    reply.Set("allocated_kib", free);
    std::snprintf(free, sizeof free, "%.0f", st.usedGB < 0 ? -1.0 : st.usedGB * 1048576.0);
    reply.Set("used_kib", free);
    return 1;
}

// trimmed is sent even when Compact fails, so the front end always finds the field.
int AnswerCompact(const HelperMessage&, IKestBackend& backend, HelperMessage& reply, KestError& why)
{
    uint64_t trimmed = 0;
    const int rc = backend.Compact(trimmed, why);
    reply.Set("trimmed", std::to_string(trimmed));
    return rc;
}

// The DetachResult goes out as its number. DetachRc on the front end maps it back and takes any
// value out of range as Refused.
int AnswerDetach(const HelperMessage&, IKestBackend& backend, HelperMessage&, KestError& why)
{
    return static_cast<int>(backend.Detach(why));
}

int AnswerClose(const HelperMessage&, IKestBackend& backend, HelperMessage&, KestError& why)
{
    return static_cast<int>(backend.Close(why));
}

// The password copy is wiped when the function returns, whatever Open returns. With create_gb
// absent, sizeGB is 0 and encrypted and discards read as 0, which is how HelperBackend::Open asks
// to open a vault that already exists.
int AnswerOpen(const HelperMessage& request, IKestBackend& backend, HelperMessage&, KestError& why)
{
    std::string password = request.Get("password");
    os::WipeOnExit wipe(password);
    NewVaultPlan plan;
    plan.sizeGB = static_cast<unsigned>(Number(request, "create_gb"));
    plan.kind = Number(request, "encrypted") ? VaultKind::Encrypted : VaultKind::Plain;
    plan.allowDiscards = Number(request, "discards") != 0;
    return backend.Open(request.Get("folder"), password, plan, why);
}

// The deep fields are sent only when deepRan is set. The front end's Check looks for deep_mounted
// to tell that they are there.
int AnswerCheck(const HelperMessage& request, IKestBackend& backend, HelperMessage& reply, KestError& why)
{
    std::string password = request.Get("password");
    os::WipeOnExit wipe(password);
    CheckOutcome outcome;
    const int rc = backend.Check(request.Get("folder"), password, Number(request, "repair") != 0,
                                 Number(request, "deep") != 0, outcome, why);
    reply.Set("clean", outcome.clean);
    // A message field holds a bounded value: the report's start.
    reply.Set("report", outcome.report.substr(0, kHelperMaxValue));
    if (outcome.deepRan) {
        reply.Set("deep_mounted", outcome.deepMounted);
        reply.Set("deep_folders", std::to_string(outcome.deepFolders));
        reply.Set("deep_files", std::to_string(outcome.deepFiles));
        reply.Set("deep_others", std::to_string(outcome.deepOthers));
        reply.Set("deep_bytes", std::to_string(outcome.deepBytes));
        reply.Set("deep_unreadable_count", std::to_string(outcome.deepUnreadableCount));
        reply.Set("deep_unreadable", outcome.deepUnreadable.substr(0, kHelperMaxValue));
    }
    return rc;
}

// The size_gb rule has already held the value to 1..1024, so the cast to unsigned cannot wrap.
int AnswerResize(const HelperMessage& request, IKestBackend& backend, HelperMessage&, KestError& why)
{
    std::string password = request.Get("password");
    os::WipeOnExit wipe(password);
    return backend.Resize(request.Get("folder"), password, static_cast<unsigned>(Number(request, "size_gb")), why);
}

// Both folder and file have passed TrustedPath before this runs.
int AnswerBackup(const HelperMessage& request, IKestBackend& backend, HelperMessage&, KestError& why)
{
    return backend.BackupHeader(request.Get("folder"), request.Get("file"), why);
}

int AnswerRestore(const HelperMessage& request, IKestBackend& backend, HelperMessage&, KestError& why)
{
    return backend.RestoreHeader(request.Get("folder"), request.Get("file"), why);
}

// The password rule here is optional, so an empty password can reach CheckPassword.
int AnswerPassword(const HelperMessage& request, IKestBackend& backend, HelperMessage&, KestError& why)
{
    std::string password = request.Get("password");
    os::WipeOnExit wipe(password);
    return backend.CheckPassword(password, why);
}

// "old" is Text: any bytes, even more than kMaxPasswordBytes, because it is only compared. "new"
// must be a non-empty Password of bounded length.
int AnswerPasswd(const HelperMessage& request, IKestBackend& backend, HelperMessage&, KestError& why)
{
    std::string oldPwd = request.Get("old"), newPwd = request.Get("new");
    os::WipeOnExit wipeOld(oldPwd), wipeNew(newPwd);
    return static_cast<int>(backend.ChangePassword(oldPwd, newPwd, why));
}

// Shared rules. folder is always required. password is optional, and BrokenField adds the one case
// where it must not be empty.
constexpr FieldRule kFolder{"folder", FieldType::Path, true};
constexpr FieldRule kPassword{"password", FieldType::Password, false};

// Every request the helper answers.
const std::vector<Operation>& Operations()
{
    // A function-local static, built on the first call. The helper checks requests against this
    // table (BrokenField) and the front end builds them from it (Request), so a key missing from a
    // rule is neither sent nor accepted.
    static const std::vector<Operation> ops = {
        {"status", {}, AnswerStatus},
        {"detach", {}, AnswerDetach},
        {"close", {}, AnswerClose},
        {"compact", {}, AnswerCompact},
        {"open",
         {kFolder,
          kPassword,
          {"create_gb", FieldType::Number, false, 1, 1024},
          {"encrypted", FieldType::Number, false, 0, 1},
          {"discards", FieldType::Number, false, 0, 1}},
         AnswerOpen},
        {"check",
         {kFolder, kPassword, {"repair", FieldType::Number, true, 0, 1}, {"deep", FieldType::Number, false, 0, 1}},
         AnswerCheck},
        {"resize", {kFolder, kPassword, {"size_gb", FieldType::Number, true, 1, 1024}}, AnswerResize},
        {"backup_header", {kFolder, {"file", FieldType::Path, true}}, AnswerBackup},
        {"restore_header", {kFolder, {"file", FieldType::Path, true}}, AnswerRestore},
        {"password", {kPassword}, AnswerPassword},
        {"passwd", {{"old", FieldType::Text, false}, {"new", FieldType::Password, true}}, AnswerPasswd},
    };
    return ops;
}

// Linear search by exact name. An unknown op gives nullptr: Answer then refuses with "op", and
// Request sends only the op.
const Operation* FindOperation(const std::string& op)
{
    for (const auto& o : Operations()) {
        if (op == o.op)
            return &o;
    }
    return nullptr;
}

// The name of the first field of `request` that breaks its rule, or
// nullptr when all keep them.
const char* BrokenField(const Operation& op, const HelperMessage& request)
{
    // Rules are checked in the order listed, so the first broken one is the one reported.
    for (const auto& rule : op.fields) {
        if (!request.Has(rule.key)) {
            if (rule.required)
                return rule.key;
            continue;
        }
        const std::string value = request.Get(rule.key);
        long long n = 0;
        switch (rule.type) {
        case FieldType::Path:
            if (!TrustedPath(value))
                return rule.key;
            break;
        case FieldType::Password:
            // A password that must be given is never empty.
            if (value.size() > kMaxPasswordBytes || (rule.required && value.empty()))
                return rule.key;
            break;
        case FieldType::Number:
            // Fails for a value that is not a number or lies outside [min, max]; for example,
            // size_gb=2048 breaks the 1..1024 rule.
            if (!request.GetNumber(rule.key, rule.min, rule.max, n))
                return rule.key;
            break;
        case FieldType::Text:
            break;
        }
    }
    // A new encrypted vault is made with its password: there is no initial one.
    if (std::string(op.op) == "open" && Number(request, "encrypted") && request.Has("create_gb") &&
        request.Get("password").empty())
        return "password";
    // A deep read is a check's, never a repair's.
    if (std::string(op.op) == "check" && Number(request, "repair") && Number(request, "deep"))
        return "deep";
    return nullptr;
}

// Answers one request. An unknown op or a broken field is refused without any call on the backend.
// Otherwise the operation's answer runs on a reply whose rc is preset to 0, and its result is
// repacked with the failure appended by PutError.
HelperMessage Answer(const HelperMessage& request, IKestBackend& backend)
{
    const Operation* op = FindOperation(request.Get("op"));
    if (!op)
        return Refused("op");
    if (const char* broken = BrokenField(*op, request))
        return Refused(broken);
    KestError why;
    HelperMessage reply;
    reply.Set("rc", 0);
    const int rc = op->answer(request, backend, reply, why);
    // A fresh message, so that rc always comes from the answer's return value and any "rc" the
    // answer put in its reply is dropped.
    HelperMessage answered;
    answered.Set("rc", rc);
    for (const auto& [key, value] : reply.fields()) {
        if (key != "rc")
            answered.Set(key, value);
    }
    PutError(answered, why);
    return answered;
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
    // strtol gives 0 for text that is not a number. Values outside 1..600000 fall back to 10000:
    // "250" gives 250, while "0" or "999999" gives 10000.
    return ms > 0 && ms <= 600000 ? static_cast<int>(ms) : 10000;
}

} // namespace

// Serves requests one at a time over `fd` until the channel closes. It returns 0 when the channel
// closes or a reply cannot be sent, and 1 after sending the refusal of a malformed message.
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
    // An empty ORVKEST_HELPER counts as unset.
    return env && *env ? env : ORVKEST_HELPER_PATH;
}

std::vector<std::string> HelperCommand()
{
    // When already root the helper runs directly; otherwise pkexec starts it once polkit has
    // authorized the user.
    if (::geteuid() == 0)
        return {HelperProgramPath()};
    return {"pkexec", HelperProgramPath()};
}

HelperBackend::HelperBackend(os::UniqueFd channel, os::ChildProcess child)
    : channel_(std::move(channel)), child_(std::move(child))
{
}

// The channel is closed before the wait because the closed channel is what ends the helper.
// Returns the helper's exit status as Wait reports it, or -1 when there is no child; Start passes
// this value to WhyHelperDidNotStart.
int HelperBackend::End()
{
    channel_.reset();
    return child_.valid() ? child_.Wait() : -1;
}

// Same order as End: close first, then wait, so the wait does not hang on a helper still reading
// its end.
HelperBackend::~HelperBackend()
{
    // Closing our end ends the helper; it is then waited for.
    channel_.reset();
    if (child_.valid())
        child_.Wait();
}

namespace {

// Whether a process whose command is `name` runs on this machine.
bool ProcessNamed(const char* name)
{
    // closedir is the deleter, so the directory is closed on every return.
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc)
        return false;
    while (struct dirent* entry = ::readdir(proc.get())) {
        // Only names that start with 1–9 are process ids; entries such as "self" are skipped.
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        char comm[64] = {};
        const std::string path = std::string("/proc/") + entry->d_name + "/comm";
        os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        // One read of at most 63 bytes. comm ends in a newline, hence the comparison with name +
        // "\n".
        const ssize_t n = fd ? ::read(fd.get(), comm, sizeof comm - 1) : -1;
        if (n > 0 && std::string_view(comm, static_cast<size_t>(n)) == std::string(name) + "\n")
            return true;
    }
    return false;
}

// The system bus that pkexec asks polkit through: where it listens.
std::string SystemBusSocket()
{
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string_view unixPath = "unix:path=";
    // Only a "unix:path=" address names a socket file, and the path ends at the first comma:
    // "unix:path=/tmp/bus,guid=x" gives "/tmp/bus". An unset variable or any other form gives the
    // default path.
    if (address && std::string_view(address).substr(0, unixPath.size()) == unixPath) {
        std::string path(address + unixPath.size());
        return path.substr(0, path.find(','));
    }
    return "/run/dbus/system_bus_socket";
}

} // namespace

std::string WhyHelperDidNotStart(int exitStatus)
{
    // pkexec ends with 126 when the user dismissed the question, with 127
    // when it could not get an answer or the answer was no.
    if (exitStatus == 126)
        return Tr("授权被取消");
    struct stat st {};
    // The bus socket and polkitd are checked before 127 is read as a refusal, because pkexec also
    // fails when either is missing.
    if (::stat(SystemBusSocket().c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return Tr("系统 D-Bus 总线没有运行，pkexec 无法询问授权");
    if (!ProcessNamed("polkitd"))
        return Tr("polkit（polkitd）没有运行，pkexec 无法询问授权");
    if (exitStatus == 127)
        return Tr("授权被拒绝");
    return Tr("助手已退出，退出状态 ") + std::to_string(exitStatus);
}

std::unique_ptr<HelperBackend> HelperBackend::Start(const std::vector<std::string>& command, KestError& why)
{
    int pair[2];
    // Both ends are close-on-exec, so they do not pass into other programs this process starts.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        why.Set(KestReason::NoHelper, errno);
        return nullptr;
    }
    os::UniqueFd ours(pair[0]), theirs(pair[1]);
    os::LaunchOptions options;
    // The helper talks over its end as both stdin and stdout, while its stderr stays on the front
    // end's fd 2.
    options.stdinFd = theirs.get();
    options.stdoutFd = theirs.get();
    options.stderrFd = 2;
    int err = 0;
    os::ChildProcess child = os::LaunchProgram(command, options, &err);
    // Our copy of the helper's end is closed at once. While it stayed open, the channel would not
    // close when the helper ended, and reads would not see the end.
    theirs.reset();
    if (!child.valid()) {
        why.Set(KestReason::NoHelper, err, command.empty() ? std::string() : command[0]);
        return nullptr;
    }
    auto backend = std::make_unique<HelperBackend>(std::move(ours), std::move(child));
    KestStatus status;
    // The first round trip. The wait for pkexec's authorization falls here, within
    // kReplyTimeoutMs.
    if (!backend->Status(status)) {
        // The helper never answered: pkexec's exit status and the machine
        // say why.
        why.Set(KestReason::NoHelper, ECONNREFUSED, WhyHelperDidNotStart(backend->End()));
        return nullptr;
    }
    return backend;
}

HelperMessage HelperBackend::Ask(const HelperMessage& request, KestError& why)
{
    HelperMessage reply;
    // Any failure drops the channel, so every later call fails at once: no channel, a failed send,
    // no reply within the timeout, or a reply without rc. The partial reply is wiped and replaced
    // by rc -1, with NoHelper in `why`.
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
    // rc is taken only within -1000..1000 and starts at -1. Callers count only 1 (or a known
    // result value) as success.
    long long rc = -1;
    reply.GetNumber("rc", -1000, 1000, rc);
    return static_cast<int>(rc);
}

} // namespace

namespace {

// A request of the front end, made from the same description the helper
// checks it against: a field the operation does not know is never sent.
HelperMessage Request(const char* op, std::initializer_list<std::pair<const char*, std::string>> fields = {})
{
    // Keys that the operation's rules do not list are dropped: Request("status", {{"folder", x}})
    // sends only the op.
    HelperMessage request;
    request.Set("op", op);
    const Operation* known = FindOperation(op);
    for (const auto& [key, value] : fields) {
        if (known && std::any_of(known->fields.begin(), known->fields.end(),
                                 [&](const FieldRule& rule) { return std::string(rule.key) == key; }))
            request.Set(key, value);
    }
    return request;
}

DetachResult DetachRc(const HelperMessage& reply)
{
    const int rc = Rc(reply);
    // Maps -1 from a failed Ask, and any value above Refused, to Refused.
    if (rc < 0 || rc > static_cast<int>(DetachResult::Refused))
        return DetachResult::Refused;
    return static_cast<DetachResult>(rc);
}

} // namespace

DetachResult HelperBackend::Detach(KestError& why) { return DetachRc(Ask(Request("detach"), why)); }

int HelperBackend::Open(const std::string& folder, const std::string& gbkPassword, const NewVaultPlan& plan,
                        KestError& why)
{
    HelperMessage request = Request("open", {{"folder", folder}, {"password", gbkPassword}});
    // These keys are set directly, past Request's filter; all of them appear in the open rule.
    // They are sent only to create a vault; a sizeGB of 0 opens an existing one.
    if (plan.sizeGB) {
        request.Set("create_gb", static_cast<long long>(plan.sizeGB));
        request.Set("encrypted", plan.kind == VaultKind::Encrypted ? 1 : 0);
        request.Set("discards", plan.allowDiscards ? 1 : 0);
    }
    return Rc(Ask(request, why)) == 1;
}

int HelperBackend::CheckPassword(const std::string& gbk, KestError& why)
{
    return Rc(Ask(Request("password", {{"password", gbk}}), why)) == 1;
}

PasswordChangeResult HelperBackend::ChangePassword(const std::string& oldGbk, const std::string& newGbk, KestError& why)
{
    int rc = Rc(Ask(Request("passwd", {{"old", oldGbk}, {"new", newGbk}}), why));
    // -1 from a failed Ask, or any value above WriteFailed, becomes ReadFailed.
    if (rc < 0 || rc > static_cast<int>(PasswordChangeResult::WriteFailed))
        return PasswordChangeResult::ReadFailed;
    return static_cast<PasswordChangeResult>(rc);
}

DetachResult HelperBackend::Close(KestError& why) { return DetachRc(Ask(Request("close"), why)); }

int HelperBackend::Status(KestStatus& status)
{
    // Reset first, so that a failed call leaves the defaults.
    status = KestStatus();
    KestError why;
    // The KestError is local and discarded: a failed status is only a return value of 0.
    HelperMessage reply = Ask(Request("status"), why);
    if (Rc(reply) != 1)
        return 0;
    long long v = 0;
    // True only when the field was read and is 1.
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
    if (reply.GetNumber("allocated_kib", 0, 1ll << 50, v))
        status.allocatedGB = static_cast<double>(v) / 1048576.0;
    if (reply.GetNumber("used_kib", 0, 1ll << 50, v))
        status.usedGB = static_cast<double>(v) / 1048576.0;
    return 1;
}

int HelperBackend::Compact(uint64_t& trimmed, KestError& why)
{
    HelperMessage reply = Ask(Request("compact"), why);
    long long v = 0;
    // 0 when the field is absent, as after a failed Ask.
    trimmed = reply.GetNumber("trimmed", 0, 1ll << 62, v) ? static_cast<uint64_t>(v) : 0;
    return Rc(reply) == 1;
}

int HelperBackend::Resize(const std::string& folder, const std::string& gbkPassword, unsigned sizeGB,
                          KestError& why)
{
    return Rc(Ask(Request("resize", {{"folder", folder}, {"password", gbkPassword}, {"size_gb", std::to_string(sizeGB)}}),
                  why)) == 1;
}

int HelperBackend::BackupHeader(const std::string& folder, const std::string& file, KestError& why)
{
    return Rc(Ask(Request("backup_header", {{"folder", folder}, {"file", file}}), why)) == 1;
}

int HelperBackend::RestoreHeader(const std::string& folder, const std::string& file, KestError& why)
{
    return Rc(Ask(Request("restore_header", {{"folder", folder}, {"file", file}}), why)) == 1;
}

int HelperBackend::Check(const std::string& folder, const std::string& gbkPassword, bool repair, bool deep,
                         CheckOutcome& outcome, KestError& why)
{
    // repair is always sent, as "1" or "0", because its rule requires it.
    HelperMessage request =
        Request("check", {{"folder", folder}, {"password", gbkPassword}, {"repair", repair ? "1" : "0"}});
    // Only a deep check says so: a helper of before it answers every other.
    if (deep)
        request.Set("deep", 1);
    HelperMessage reply = Ask(request, why);
    long long v = 0;
    outcome.clean = reply.GetNumber("clean", 0, 1, v) && v;
    outcome.report = reply.Get("report");
    // Deep figures are read only when a deep check was asked for and the reply has deep_mounted;
    // otherwise the deep fields of `outcome` keep what the caller gave them.
    if (deep && reply.GetNumber("deep_mounted", 0, 1, v)) {
        const long long most = (1ll << 62);
        outcome.deepRan = 1;
        outcome.deepMounted = static_cast<int>(v);
        // A count that is missing or above 2^62 reads as 0.
        auto count = [&](const char* key) { return reply.GetNumber(key, 0, most, v) ? static_cast<uint64_t>(v) : 0; };
        outcome.deepFolders = count("deep_folders");
        outcome.deepFiles = count("deep_files");
        outcome.deepOthers = count("deep_others");
        outcome.deepBytes = count("deep_bytes");
        outcome.deepUnreadableCount = count("deep_unreadable_count");
        outcome.deepUnreadable = reply.Get("deep_unreadable");
    }
    return Rc(reply) == 1;
}
