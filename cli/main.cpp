// SPDX-License-Identifier: GPL-3.0-or-later
// orvkest-cli: the vault's commands for scripts and for people without a
// desktop. The same command logic as the desktop program's dialogs.

#include "commands/HelperLink.h"
#include "os/Translation.h"
#include "local/LocalBackend.h"
#include "commands/AutoCloseSettings.h"
#include "commands/KestCommands.h"
#include "commands/KestTexts.h"
#include "commands/Settings.h"
#include "cli/TerminalDialogue.h"
#include "os/Space.h"
#include "os/DesktopUser.h"
#include "os/Secret.h"
#include "vault/Kest.h"
#include "image/KestImage.h"
#include "drive/Drive.h"
#include "vdisk/VDisk.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using os::Tr;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// --help: this head, each command's usage line and what it does (from the
// command table below), then this tail.
const char kHelpHead[] =
    N_("用法: orvkest-cli <命令> [选项]\n"
    "\n"
    "OrvKest 私密凯斯匣的命令行前端。\n"
    "\n"
    "命令:\n");
const char kHelpTail[] =
    N_("\n"
    "选项:\n"
    "  --password-stdin  从标准输入读取密码，每行一个（passwd 读取三行）；\n"
    "                    否则从终端读取且不回显。密码从不出现在命令行上。\n"
    "  --help            显示本帮助。\n"
    "  --version         显示版本。\n"
    "\n"
    "退出状态:\n"
    "  0  成功：每个命令在标准输出打印一行结果（close 没有打开的凯斯匣时也是 0；check 为卷一致）。\n"
    "  1  失败或被拒绝：原因在标准错误输出上（check 为卷不一致或无法检查）。\n"
    "  2  用法错误：未知的命令或选项，或参数不对；什么都没有做。\n"
    "环境变量: ORVKEST_DRIVE 挂载目录；ORVKEST_STATE_DIR 设置目录；ORVKEST_TRACE=stderr 输出跟踪行；\n"
    "          ORVKEST_DESKTOP_PROGRAM 登录时启动的桌面程序（默认为安装的 orvkest）。\n");

// The options, one bit each: a command names the ones it takes.
enum Option : unsigned {
    kSize = 1u << 0,
    kYes = 1u << 1,
    kEncrypt = 1u << 2,
    kAskToQuit = 1u << 3,
    kPasswordStdin = 1u << 4,
    kTrim = 1u << 5,
    kJson = 1u << 6,
    kDeep = 1u << 7,
};

struct Options {
    std::string command;
    std::vector<std::string> positional;
    unsigned given = 0; // the Option bits on the command line
    long size = 0;      // --size N
    bool Has(unsigned option) const { return (given & option) != 0; }
};

// How an option is written and what is said when it is used wrongly.
struct OptionEntry {
    Option bit;
    const char* name;                    // --name; with a value also --name=VALUE
    const char* shortName = nullptr;     // another way to write it
    long Options::*value = nullptr;      // where its whole-number value goes; nullptr: it takes none
    const char* badValue = nullptr;      // said when the value is missing or not a number
    const char* onlyFor = nullptr;       // said to a command that does not take it; nullptr: that
                                         // command's own wrongUse, named once the command is known
    unsigned needs = 0;                  // the option it goes only together with
    const char* withoutNeeded = nullptr; // said when that one is missing
};

// What the command line says where the dialog would point at a field.
const char kNoSuchFolder[] = N_("目录不存在：");
const char kNotAFolder[] = N_("不是目录：");
const char kNoPasswordTyped[] = N_("没有输入密码，凯斯匣没有打开");
const char kPasswordCannotBe[] = N_("密码超过 32 字节或含有 GBK 以外的字符：没有凯斯匣用这样的密码");
const char kClosedBefore[] = N_("之前打开的凯斯匣已经关闭：");
// A folder without a vault: the dialog points at its button, the command
// line at --size.
const char kNoVaultToOpen[] = N_("凯斯匣不存在：用 --size N 创建 N GB（1 到 1024）的新凯斯匣");
const char kNoVault[] = N_("凯斯匣不存在!");
// Why an open of the vault that is open is refused.
const char kOpenAt[] = N_("这个凯斯匣已经打开，挂载在 ");
// A close's one line on standard output.
const char kClosedNow[] = N_("已关闭：");
const char kNothingOpen[] = N_("没有打开的凯斯匣");

const char kOnlyForOpen[] = N_("--size、--encrypt 只用于 open");

// A command line wrong in more than one way is told of the first wrong
// option in this order, then of an unknown command, then of the command's
// own words (WrongUse below).
const OptionEntry kOptionTable[] = {
    {.bit = kSize,
     .name = "--size",
     .value = &Options::size,
     .badValue = N_("--size 需要一个整数 (GB)"),
     .onlyFor = kOnlyForOpen},
    {.bit = kYes, .name = "--yes", .shortName = "-y", .onlyFor = N_("--yes 只用于 open 和 resize")},
    {.bit = kEncrypt,
     .name = "--encrypt",
     .onlyFor = kOnlyForOpen,
     .needs = kSize,
     .withoutNeeded = N_("--encrypt 只用于创建新凯斯匣（与 --size N 一起）")},
    {.bit = kTrim,
     .name = "--trim",
     .onlyFor = N_("--trim 只用于创建加密的凯斯匣（与 --size N --encrypt 一起）"),
     .needs = kEncrypt,
     .withoutNeeded = N_("--trim 只用于创建加密的凯斯匣（与 --size N --encrypt 一起）")},
    {.bit = kAskToQuit, .name = "--ask-programs-to-quit", .onlyFor = N_("--ask-programs-to-quit 只用于 close")},
    {.bit = kPasswordStdin, .name = "--password-stdin"},
    {.bit = kJson, .name = "--json", .onlyFor = N_("--json 只用于 status")},
    {.bit = kDeep, .name = "--deep", .onlyFor = N_("--deep 只用于 check")},
};

int Usage(const std::string& why)
{
    std::cerr << "orvkest-cli: " << Tr(why) << "\n(orvkest-cli --help)" << std::endl;
    return kExitUsage;
}

bool ParseSize(const char* text, long& out)
{
    if (!text || !*text)
        return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < 0 || v > INT_MAX)
        return false;
    out = v;
    return true;
}

std::string FolderOf(const std::string& imagePath)
{
    size_t slash = imagePath.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : imagePath.substr(0, slash);
}

std::string Absolute(const std::string& path)
{
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved))
        return resolved;
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : path;
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

KestError NoVaultIn(const std::string& folder)
{
    KestError why;
    why.Set(KestReason::NoVault, 0, folder);
    return why;
}

// Where the drive work is done: here when we are root, else in the root
// helper, started through pkexec for this one command. A command that only
// reads the drive's state reads it here: the mount table and sysfs tell it
// to every user, without root.
class Drive {
public:
    int Start(TerminalDialogue& ui, bool changesTheDrive)
    {
        if (::geteuid() == 0 || !changesTheDrive) {
            if (changesTheDrive && !StartDriverService(kLoopControl)) {
                ui.ShowMessage(Tr(texts::kServiceFailed));
                std::cerr << Tr("（需要 loop 设备、/dev/fuse、mkntfs 和 ntfs-3g）") << std::endl;
                return 0;
            }
            backend_ = &local_;
            return 1;
        }
        KestError why;
        helper_ = HelperBackend::Start(HelperCommand(), why);
        if (!helper_) {
            ui.ShowMessage(Tr(texts::kServiceFailed));
            ui.ExplainFailure(ReasonText(why));
            return 0;
        }
        backend_ = helper_.get();
        return 1;
    }
    IKestBackend& backend() { return *backend_; }

private:
    LocalBackend local_;
    std::unique_ptr<HelperBackend> helper_;
    IKestBackend* backend_ = nullptr;
};

// The state that a desktop program would have in memory, read off the
// machine: each run of the command line is a process of its own.
KestFields CurrentFields(VaultContext& ctx, IKestBackend& backend, KestStatus& status)
{
    KestFields fields;
    backend.Status(status);
    ctx.bMounted = status.open ? 1 : 0;
    char stored[260] = {};
    if (status.attached && !status.folder.empty())
        fields.strLocation = status.folder;
    else if (LoadImgPath(stored, sizeof stored))
        fields.strLocation = FolderOf(stored);
    else
        fields.strLocation = os::GetDesktopUser().home;
    return fields;
}

int CmdOpen(const Options& opt, VaultContext& ctx, TerminalDialogue& ui, IKestBackend& backend)
{
    KestStatus status;
    KestFields fields = CurrentFields(ctx, backend, status);
    std::string folder = opt.positional.empty() ? fields.strLocation : Absolute(opt.positional[0]);
    KestCommands commands(ui, ctx, &backend);
    if (commands.RefuseIfOpenHere(fields, folder)) {
        ui.ExplainFailure(Tr(kOpenAt) + status.mountPoint);
        return kExitFailed;
    }
    // What is plainly wrong is said before anything happens: the vault that
    // is open stays open.
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        ui.ShowMessage(Tr(texts::kNoFolder));
        ui.ExplainFailure(std::string(Exists(folder) ? Tr(kNotAFolder) : Tr(kNoSuchFolder)) + folder);
        return kExitFailed;
    }
    const bool vaultThere = Exists(folder + "/" + kImgFileName);
    if (!vaultThere && !opt.Has(kSize)) {
        ui.ShowMessage(Tr(kNoVaultToOpen));
        ui.ExplainFailure(ReasonText(NoVaultIn(folder)));
        return kExitFailed;
    }
    if (!vaultThere && (opt.size < 1 || opt.size > 1024)) {
        ui.ShowMessage(Tr(texts::kBadSize));
        ui.MoveFocus(KestField::Capacity);
        return kExitFailed;
    }
    if (KestError why; !vaultThere && !FolderTakesNewVault(folder, why)) {
        ui.ShowMessage(Tr(texts::kCreateFailed));
        ui.ExplainFailure(ReasonText(why));
        return kExitFailed;
    }
    if (vaultThere) {
        // Asked before the open vault is closed: input that can open no
        // vault closes none.
        std::string typed = ui.AskPassword(), gbk;
        os::WipeOnExit wipeTyped(typed), wipeGbk(gbk);
        if (typed.empty()) {
            ui.ShowMessage(Tr(kNoPasswordTyped));
            return kExitFailed;
        }
        if (!ToVaultPassword(typed, gbk)) {
            ui.ShowMessage(Tr(texts::kWrongPassword));
            ui.ExplainFailure(Tr(kPasswordCannotBe));
            return kExitFailed;
        }
        ui.PresetPassword(typed);
    }
    fields.strLocation = folder;
    fields.nCapacity = static_cast<unsigned>(opt.size);
    fields.bEncrypt = opt.Has(kEncrypt);
    fields.bAllowDiscards = opt.Has(kTrim);
    // Opening an existing vault asks no more questions before its work (the
    // key derivation of an encrypted one takes seconds): a spinner says
    // that work is going on. A creation shows its own once it is asked.
    if (vaultThere)
        ui.BeginLongWork();
    const int opened = commands.OpenFromDialog(fields, static_cast<int>(opt.size));
    ui.EndLongWork();
    if (!opened) {
        // The open of another vault closes the one that was open first,
        // also when it then fails: the user is told.
        KestStatus after;
        backend.Status(after);
        if (status.attached && !after.attached)
            ui.ExplainFailure(Tr(kClosedBefore) + status.image);
        return kExitFailed;
    }
    std::cout << status.mountPoint << std::endl;
    return kExitOk;
}

int CmdClose(VaultContext& ctx, TerminalDialogue& ui, IKestBackend& backend)
{
    KestStatus status;
    CurrentFields(ctx, backend, status);
    KestCommands commands(ui, ctx, &backend);
    if (!commands.Close())
        return kExitFailed;
    // One line on what happened, as every command that succeeds.
    if (status.attached)
        std::cout << Tr(kClosedNow) << status.image << std::endl;
    else
        std::cout << Tr(kNothingOpen) << std::endl;
    return kExitOk;
}

int CmdPasswd(VaultContext& ctx, TerminalDialogue& ui, IKestBackend& backend)
{
    KestStatus status;
    CurrentFields(ctx, backend, status);
    KestCommands commands(ui, ctx, &backend);
    KestPasswordChange change;
    os::WipeOnExit wipeOld(change.strOldPwd), wipeNew(change.strNewPwd), wipeConfirm(change.strConfirmPwd);
    if (ctx.bMounted) {
        change.strOldPwd = ui.ReadSecret(Tr("原密码："));
        change.strNewPwd = ui.ReadSecret(Tr("新密码："));
        change.strConfirmPwd = ui.ReadSecret(Tr("确认密码："));
    }
    return commands.ChangePassword(change) ? kExitOk : kExitFailed;
}

// The vault folder a command means: the word at `at` when there is one,
// else the folder of the vault opened last, else the user's home.
std::string FolderArgument(const Options& opt, size_t at)
{
    char stored[260] = {};
    if (opt.positional.size() > at)
        return Absolute(opt.positional[at]);
    if (LoadImgPath(stored, sizeof stored))
        return FolderOf(stored);
    return os::GetDesktopUser().home;
}

// Check and repair work on a closed vault's image with the user's own
// rights: no root, no helper.
int CmdCheckOrRepair(const Options& opt, VaultContext& ctx, TerminalDialogue& ui)
{
    const std::string folder = FolderArgument(opt, 0);
    if (!Exists(folder + "/" + kImgFileName)) {
        ui.ShowMessage(Tr(kNoVault));
        ui.ExplainFailure(ReasonText(NoVaultIn(folder)));
        return kExitFailed;
    }
    // Checked where the drive work is done: there the vault's kind decides
    // what the check needs (an encrypted vault's volume is reached only
    // through its unlocked mapping).
    Drive drive;
    if (!drive.Start(ui, true))
        return kExitFailed;
    KestCommands commands(ui, ctx, &drive.backend());
    std::string report, deepReport;
    ui.BeginLongWork();
    int ok = opt.command == "check" ? commands.Check(folder, &report, opt.Has(kDeep) ? &deepReport : nullptr)
                                    : commands.Repair(folder, &report);
    ui.EndLongWork();
    // A check's report is its finding. A repair's is shown when it failed:
    // after a repair that worked, ntfsfix's own words (its "FAILED" lines
    // of steps it then took another way) only mislead.
    if (!report.empty() && (opt.command == "check" || !ok))
        std::cout << report << (report.back() == '\n' ? "" : "\n");
    // The deep read's findings come after the check's.
    std::cout << deepReport;
    std::cout.flush();
    return ok ? kExitOk : kExitFailed;
}

// A figure in GB with two decimals; empty when it is not known.
std::string Gb(double gb)
{
    if (gb < 0)
        return {};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", gb);
    return buf;
}

// The blocks a closed image takes on its disk, read as the user.
bool ImageAllocatedBytes(const std::string& image, std::uint64_t& bytes)
{
    struct stat st {};
    if (::lstat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    bytes = static_cast<std::uint64_t>(st.st_blocks) * 512;
    return true;
}

// One line of status: its key, its value as text ("" when not known), and
// whether JSON writes it as a number, a yes/no, or a string.
struct StatusField {
    enum Kind { Text, Number, YesNo };
    const char* key;
    std::string value;
    Kind kind = Text;
};

// `text` as a JSON string: quotes, backslashes and control characters
// escaped; the rest (UTF-8) as it is.
std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void PrintStatus(const std::vector<StatusField>& fields, bool json)
{
    if (!json) {
        for (const StatusField& f : fields)
            std::cout << f.key << ": " << f.value << "\n";
        std::cout.flush();
        return;
    }
    std::cout << "{";
    for (size_t i = 0; i < fields.size(); ++i) {
        const StatusField& f = fields[i];
        std::cout << (i ? ", " : "") << JsonString(f.key) << ": ";
        if (f.kind == StatusField::Text)
            std::cout << JsonString(f.value);
        else if (f.kind == StatusField::YesNo)
            std::cout << (f.value == "yes" ? "true" : "false");
        else
            std::cout << (f.value.empty() ? "null" : f.value);
    }
    std::cout << "}" << std::endl;
}

int CmdStatus(const Options& opt, VaultContext& ctx, IKestBackend& backend)
{
    KestStatus status;
    KestFields fields = CurrentFields(ctx, backend, status);
    std::string image = status.attached ? status.image : fields.strLocation + "/" + kImgFileName;
    unsigned sizeGB = status.sizeGB;
    if (!status.attached) {
        sizeGB = 0;
        struct stat st {};
        if (::stat(image.c_str(), &st) == 0)
            sizeGB = static_cast<unsigned>(st.st_size >> 30);
    }
    // The disk under the image: the vault can hold no more than it has free.
    double hostFree = status.hostFreeGB;
    uint64_t left = 0;
    if (hostFree < 0 && Exists(image) && os::SpaceLeftForUser(FolderOf(image), os::GetDesktopUser().uid, left))
        hostFree = static_cast<double>(left) / 1073741824.0;
    int encrypted = status.encrypted ? 1 : 0;
    if (!status.attached && Exists(image))
        IsEncryptedKest(FolderOf(image).c_str(), encrypted, nullptr);
    // What the sparse image takes on the host disk, and what the volume's
    // files take: the gap is what a compact gives back.
    std::uint64_t allocated = 0;
    if (status.allocatedGB < 0 && !status.attached && ImageAllocatedBytes(image, allocated))
        status.allocatedGB = static_cast<double>(allocated) / 1073741824.0;
    // Bound but not mounted (an open or close that stopped half-way) is not
    // closed: the image is still held.
    PrintStatus(
        {
            {"state", status.open ? "open" : status.attached ? "attached" : "closed"},
            {"image", status.attached || Exists(image) ? image : ""},
            {"device", status.device},
            {"mountpoint", status.mountPoint},
            {"size_gb", std::to_string(sizeGB), StatusField::Number},
            {"free_gb", status.open ? Gb(status.freeGB) : "", StatusField::Number},
            {"host_free_gb", Gb(hostFree), StatusField::Number},
            {"encrypted", encrypted ? "yes" : "no", StatusField::YesNo},
            {"allocated_gb", Gb(status.allocatedGB), StatusField::Number},
            {"used_gb", Gb(status.usedGB), StatusField::Number},
        },
        opt.Has(kJson));
    return kExitOk;
}

// compact: the open vault gives the space of its deleted files back to the
// host disk.
int CmdCompact(TerminalDialogue& ui, IKestBackend& backend)
{
    KestStatus before;
    backend.Status(before);
    KestError why;
    std::uint64_t trimmed = 0;
    if (!backend.Compact(trimmed, why)) {
        ui.ShowMessage(why.reason == KestReason::NotOpen ? Tr(texts::kNotOpenToCompact) : Tr(texts::kCompactFailed));
        if (why.reason != KestReason::NotOpen)
            ui.ExplainFailure(ReasonText(why));
        return kExitFailed;
    }
    KestStatus after;
    backend.Status(after);
    std::cout << "allocated_gb: " << Gb(after.allocatedGB) << "\n";
    std::cout << "freed_gb: "
              << Gb(before.allocatedGB >= 0 && after.allocatedGB >= 0 ? std::max(0.0, before.allocatedGB - after.allocatedGB)
                                                                     : -1)
              << std::endl;
    ui.ShowMessage(Tr(texts::kCompacted));
    return kExitOk;
}

// resize N [FOLDER]: the closed vault grows or shrinks to N GB.
int CmdResize(const Options& opt, VaultContext& ctx, TerminalDialogue& ui, IKestBackend& backend)
{
    long sizeGB = 0;
    ParseSize(opt.positional[0].c_str(), sizeGB);
    const std::string folder = FolderArgument(opt, 1);
    if (!Exists(folder + "/" + kImgFileName)) {
        ui.ShowMessage(Tr(kNoVault));
        ui.ExplainFailure(ReasonText(NoVaultIn(folder)));
        return kExitFailed;
    }
    KestCommands commands(ui, ctx, &backend);
    if (!commands.Resize(folder, static_cast<unsigned>(sizeGB)))
        return kExitFailed;
    std::cout << "size_gb: " << sizeGB << std::endl;
    return kExitOk;
}

std::string CheckResizeArgs(const std::vector<std::string>& args)
{
    long sizeGB = 0;
    if (!ParseSize(args[0].c_str(), sizeGB) || sizeGB < 1 || sizeGB > 1024)
        return Tr("resize 需要 1 到 1024 之间的整数 (GB)");
    return {};
}

// backup-header / restore-header FILE [FOLDER]: the closed encrypted vault's
// LUKS2 header.
int CmdHeader(const Options& opt, TerminalDialogue& ui, IKestBackend& backend)
{
    const std::string file = Absolute(opt.positional[0]);
    const std::string folder = FolderArgument(opt, 1);
    KestError why;
    const bool backup = opt.command == "backup-header";
    int ok = backup ? backend.BackupHeader(folder, file, why) : backend.RestoreHeader(folder, file, why);
    if (!ok) {
        ui.ShowMessage(backup ? Tr(texts::kHeaderBackupFailed) : Tr(texts::kHeaderRestoreFailed));
        ui.ExplainFailure(ReasonText(why));
        return kExitFailed;
    }
    ui.ShowResult(backup ? Tr(texts::kHeaderBackedUp) : Tr(texts::kHeaderRestored));
    return kExitOk;
}

// The auto-close settings and start at login: files of the user's own,
// written as the user. No drive, no helper.
const char* const kSwitchKeys[] = {"lock", "sleep", "logout", "idle", "start_at_login"};

const char* OnOff(bool on) { return on ? "on" : "off"; }

// Empty when `config KEY VALUE` (or plain `config`) can be carried out, else
// what is wrong with it.
std::string CheckConfigArgs(const std::vector<std::string>& args)
{
    if (args.empty())
        return {};
    if (args.size() != 2)
        return Tr("config 需要 KEY 和 VALUE 两个参数，或者不带参数");
    const std::string& key = args[0];
    const std::string& value = args[1];
    if (key == "idle_minutes") {
        long minutes = 0;
        if (!ParseSize(value.c_str(), minutes) || minutes < 1 || minutes > static_cast<long>(kMaxIdleMinutes))
            return Tr("idle_minutes 需要 1 到 ") + std::to_string(kMaxIdleMinutes) + Tr(" 之间的整数");
        return {};
    }
    for (const char* known : kSwitchKeys) {
        if (key == known)
            return value == "on" || value == "off" ? std::string() : key + Tr(" 的值只能是 on 或 off");
    }
    return Tr("未知设置 ") + key;
}

// The desktop program that start_at_login starts: the installed one unless
// ORVKEST_DESKTOP_PROGRAM names another.
std::string DesktopProgram()
{
    const char* program = ::getenv("ORVKEST_DESKTOP_PROGRAM");
    return program && *program ? program : ORVKEST_DESKTOP_PROGRAM_PATH;
}

int CmdConfig(const Options& opt, TerminalDialogue& ui)
{
    AutoCloseSettings settings;
    KestError why;
    if (!LoadAutoCloseSettings(settings, &why)) {
        ui.ShowMessage(Tr(texts::kSettingsReadFailed));
        ui.ExplainFailure(ReasonText(why));
        return kExitFailed;
    }
    if (!opt.positional.empty()) {
        const std::string& key = opt.positional[0];
        const bool on = opt.positional[1] == "on";
        int saved = 0;
        if (key == "start_at_login") {
            saved = SetStartAtLogin(on, DesktopProgram(), &why);
        } else {
            if (key == "lock")
                settings.onLock = on;
            else if (key == "sleep")
                settings.onSleep = on;
            else if (key == "logout")
                settings.onLogout = on;
            else if (key == "idle")
                settings.onIdle = on;
            else // idle_minutes, checked before
                settings.idleMinutes = static_cast<unsigned>(std::stoul(opt.positional[1]));
            saved = SaveAutoCloseSettings(settings, &why);
        }
        if (!saved) {
            ui.ShowMessage(Tr(texts::kSettingsSaveFailed));
            ui.ExplainFailure(ReasonText(why));
            return kExitFailed;
        }
    }
    std::cout << "lock: " << OnOff(settings.onLock) << "\n";
    std::cout << "sleep: " << OnOff(settings.onSleep) << "\n";
    std::cout << "logout: " << OnOff(settings.onLogout) << "\n";
    std::cout << "idle: " << OnOff(settings.onIdle) << "\n";
    std::cout << "idle_minutes: " << settings.idleMinutes << "\n";
    std::cout << "start_at_login: " << OnOff(StartAtLoginEnabled()) << std::endl;
    return kExitOk;
}

// Which drive work a command does: none, only looking, or changing it.
enum class DriveUse { None, Reads, Changes };

// One run of a command: what its function is given.
struct Invocation {
    const Options& opt;
    VaultContext& ctx;
    TerminalDialogue& ui;
    IKestBackend* backend; // the drive's; nullptr for a command with DriveUse::None
};

struct Command {
    const char* name;
    unsigned options;   // the Option bits it takes
    size_t minArgs = 0; // how many words may follow it
    size_t maxArgs = 0;
    const char* wrongUse; // said when the words do not fit, or for an option it does not take
                          // that has no text of its own (--password-stdin)
    std::string (*checkArgs)(const std::vector<std::string>&) = nullptr; // what else is wrong with the words
    DriveUse drive;
    const char* usage; // one line: how it is called
    const char* help;  // what it does, line by line
    int (*run)(const Invocation&);
};

constexpr size_t kAnyNumber = SIZE_MAX;

// The commands, in the order --help lists them.
const Command kCommands[] = {
    {.name = "open",
     .options = kSize | kYes | kEncrypt | kTrim | kPasswordStdin,
     .maxArgs = 1,
     .wrongUse = N_("open 只接受一个目录"),
     .drive = DriveUse::Changes,
     .usage = "open [FOLDER] [--size N [--encrypt [--trim]]] [--yes] [--password-stdin]",
     .help = N_("打开 FOLDER 中的凯斯匣 MyKest.KST，挂载到驱动器目录（默认 /media/B）。\n"
             "FOLDER 默认为上次打开的凯斯匣所在目录，否则为用户主目录。\n"
             "目录中没有凯斯匣时，--size N 创建 N GB (1-1024) 的新凯斯匣并打开，\n"
             "初始密码为 580417；--yes 回答首次打开的确认问题。\n"
             "--encrypt 创建加密的凯斯匣（LUKS2，需要内核的 dm-crypt）：先输入两次它的密码。\n"
             "--trim 让加密的凯斯匣在关闭时也归还已删除文件的空间；能看到凯斯匣文件的人\n"
             "会因此看出卷中哪些块是空的（默认不归还）。\n"
             "只有本程序在 Linux 上能打开加密的凯斯匣；密码遗忘后无法找回。\n"
             "目录不存在、不是目录、大小超出范围、没有输入密码或密码不可能属于任何凯斯匣时，\n"
             "说明原因并保持已打开的凯斯匣不变。成功时在标准输出打印挂载目录。\n"),
     .run = [](const Invocation& in) { return CmdOpen(in.opt, in.ctx, in.ui, *in.backend); }},
    {.name = "close",
     .options = kAskToQuit,
     .wrongUse = N_("close 不接受参数"),
     .drive = DriveUse::Changes,
     .usage = "close [--ask-programs-to-quit]",
     .help = N_("关闭凯斯匣（卸载并分离）。有程序仍在使用其中的文件时不关闭，并列出这些程序。\n"
             "--ask-programs-to-quit 请这些程序退出（只向你自己的这些进程发送 SIGTERM，\n"
             "从不强行结束），最多等待 5 秒后再关闭；仍有程序未退出时不关闭，列出它们，退出状态为 1。\n"
             "成功时在标准输出打印“已关闭：”和凯斯匣文件，没有打开的凯斯匣时打印“没有打开的凯斯匣”。\n"),
     .run = [](const Invocation& in) { return CmdClose(in.ctx, in.ui, *in.backend); }},
    {.name = "passwd",
     .options = kPasswordStdin,
     .wrongUse = N_("passwd 不接受参数"),
     .drive = DriveUse::Changes,
     .usage = "passwd [--password-stdin]",
     .help = N_("修改已打开的凯斯匣的密码：依次输入原密码、新密码、确认密码。\n"),
     .run = [](const Invocation& in) { return CmdPasswd(in.ctx, in.ui, *in.backend); }},
    {.name = "check",
     .options = kPasswordStdin | kDeep,
     .maxArgs = 1,
     .wrongUse = N_("check 只接受一个目录"),
     .drive = DriveUse::None, // CmdCheckOrRepair starts the drive itself
     .usage = "check [--deep] [FOLDER] [--password-stdin]",
     .help = N_("检查已关闭的凯斯匣的卷是否一致（只读；检查期间暂时恢复引导扇区）。一致时退出状态为 0。\n"
             "加密的凯斯匣需要输入密码，在解锁的卷上检查。\n"
             "--deep 在卷一致时再以只读方式挂载它，以你的身份读取每个文件夹和文件，\n"
             "列出无法读取的路径；全部可读时退出状态为 0。链接和特殊文件只计数，不打开。\n"),
     .run = [](const Invocation& in) { return CmdCheckOrRepair(in.opt, in.ctx, in.ui); }},
    {.name = "repair",
     .options = kPasswordStdin,
     .maxArgs = 1,
     .wrongUse = N_("repair 只接受一个目录"),
     .drive = DriveUse::None, // as check
     .usage = "repair [FOLDER] [--password-stdin]",
     .help = N_("用凯斯匣密码修复已关闭的凯斯匣的卷（ntfsfix）。不改变密码，不格式化。\n"),
     .run = [](const Invocation& in) { return CmdCheckOrRepair(in.opt, in.ctx, in.ui); }},
    {.name = "resize",
     .options = kYes | kPasswordStdin,
     .minArgs = 1,
     .maxArgs = 2,
     .wrongUse = N_("resize 需要大小 N (GB)，可选 FOLDER"),
     .checkArgs = CheckResizeArgs,
     .drive = DriveUse::Changes,
     .usage = "resize N [FOLDER] [--yes] [--password-stdin]",
     .help = N_("把已关闭的凯斯匣调整为 N GB (1-1024)：先输入它的密码。增大时扩展凯斯匣文件和其中的卷；\n"
             "缩小时最多缩到卷中数据所需的大小。磁盘剩余空间不够增大后的凯斯匣时先询问，--yes 回答是。\n"
             "成功时在标准输出打印 size_gb: N。\n"),
     .run = [](const Invocation& in) { return CmdResize(in.opt, in.ctx, in.ui, *in.backend); }},
    {.name = "backup-header",
     .options = 0,
     .minArgs = 1,
     .maxArgs = 2,
     .wrongUse = N_("backup-header 需要 FILE，可选 FOLDER"),
     .drive = DriveUse::Changes,
     .usage = "backup-header FILE [FOLDER]",
     .help = N_("把已关闭的加密凯斯匣的加密头（LUKS2 头和密钥槽）备份到新文件 FILE（不覆盖已有文件）。\n"
             "加密头损坏会使其中的全部文件无法读取：请把备份保存在凯斯匣以外的地方。\n"),
     .run = [](const Invocation& in) { return CmdHeader(in.opt, in.ui, *in.backend); }},
    {.name = "restore-header",
     .options = 0,
     .minArgs = 1,
     .maxArgs = 2,
     .wrongUse = N_("restore-header 需要 FILE，可选 FOLDER"),
     .drive = DriveUse::Changes,
     .usage = "restore-header FILE [FOLDER]",
     .help = N_("用备份文件 FILE 恢复已关闭的加密凯斯匣的加密头（只接受这个凯斯匣自己的备份）。\n"
             "恢复后，备份时的密码可以打开凯斯匣。\n"),
     .run = [](const Invocation& in) { return CmdHeader(in.opt, in.ui, *in.backend); }},
    {.name = "status",
     .options = kJson,
     .wrongUse = N_("status 不接受参数"),
     .drive = DriveUse::Reads,
     .usage = "status [--json]",
     .help = N_("每行一个 key: value：state (open/attached/closed), image, device, mountpoint, size_gb, free_gb,\n"
             "host_free_gb（凯斯匣文件所在磁盘的可用空间），encrypted (yes/no)，\n"
             "allocated_gb（凯斯匣文件实际占用的磁盘空间），used_gb（卷中文件占用的空间，打开时）。\n"
             "--json 以一个 JSON 对象打印同样的内容（不知道的数值为 null）。普通用户不需要管理员权限助手。\n"),
     .run = [](const Invocation& in) { return CmdStatus(in.opt, in.ctx, *in.backend); }},
    {.name = "compact",
     .options = 0,
     .wrongUse = N_("compact 不接受参数"),
     .drive = DriveUse::Changes,
     .usage = "compact",
     .help = N_("把已打开的凯斯匣中已删除文件的空间归还给存放凯斯匣文件的磁盘（修剪卷）。\n"
             "每次关闭凯斯匣时也会这样做。打印 allocated_gb（之后的占用）和 freed_gb（归还的空间）。\n"),
     .run = [](const Invocation& in) { return CmdCompact(in.ui, *in.backend); }},
    {.name = "config",
     .options = 0,
     .maxArgs = kAnyNumber, // counted by CheckConfigArgs
     .wrongUse = N_("config 不需要密码"),
     .checkArgs = CheckConfigArgs,
     .drive = DriveUse::None, // the user's own files, written as the user
     .usage = "config [KEY VALUE]",
     .help = N_("自动关闭凯斯匣的设置和登录时启动。不带参数时每行打印一个 key: value：\n"
             "lock（锁屏时关闭）、sleep（休眠或待机前关闭）、logout（注销或关机时关闭）、\n"
             "idle（空闲 idle_minutes 分钟后关闭）、idle_minutes、start_at_login（登录时启动桌面程序）。\n"
             "KEY VALUE 修改其中一项：开关为 on 或 off；idle_minutes 为 1 到 1440 的分钟数\n"
             "（只改分钟数，不打开 idle）。设置保存在 $XDG_CONFIG_HOME/orvkest/autoclose.conf\n"
             "（默认 ~/.config/orvkest/autoclose.conf），登录时启动写入 ~/.config/autostart/orvkest.desktop。\n"
             "以当前用户身份运行，不需要管理员权限。\n"),
     .run = [](const Invocation& in) { return CmdConfig(in.opt, in.ui); }},
};

void PrintHelp()
{
    std::cout << Tr(kHelpHead);
    for (const Command& command : kCommands) {
        std::cout << "  " << command.usage << "\n";
        std::string_view lines = Tr(command.help);
        for (size_t end; (end = lines.find('\n')) != std::string_view::npos; lines.remove_prefix(end + 1))
            std::cout << "      " << lines.substr(0, end) << "\n";
    }
    std::cout << Tr(kHelpTail);
}

const Command* FindCommand(const std::string& name)
{
    for (const Command& command : kCommands) {
        if (name == command.name)
            return &command;
    }
    return nullptr;
}

// The option that `arg` is, nullptr for none; `attached` is then the value
// written into it (--name=VALUE), if it is.
const OptionEntry* FindOption(const std::string& arg, const char*& attached)
{
    for (const OptionEntry& entry : kOptionTable) {
        const std::string name = entry.name;
        if (arg == name || (entry.shortName && arg == entry.shortName))
            return &entry;
        if (entry.value && arg.rfind(name + "=", 0) == 0) {
            attached = arg.c_str() + name.size() + 1;
            return &entry;
        }
    }
    return nullptr;
}

// Reads the command line into `opt`. Returns the exit status when the run
// ends here: the help shown, or a usage error.
std::optional<int> ReadCommandLine(int argc, char** argv, Options& opt)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h" || a == "help") {
            PrintHelp();
            return kExitOk;
        }
        if (a == "--version") {
            std::cout << "orvkest-cli " << ORVKEST_VERSION << std::endl;
            return kExitOk;
        }
        if (a.size() <= 1 || a[0] != '-') {
            if (opt.command.empty())
                opt.command = a;
            else
                opt.positional.push_back(a);
            continue;
        }
        const char* value = nullptr;
        const OptionEntry* entry = FindOption(a, value);
        if (!entry)
            return Usage(Tr("未知选项 ") + a);
        if (entry->value) {
            if (!value && i + 1 < argc)
                value = argv[++i];
            if (!ParseSize(value, opt.*entry->value))
                return Usage(entry->badValue);
        }
        opt.given |= entry->bit;
    }
    return std::nullopt;
}

// What is wrong with running `command` (nullptr: there is none of that name)
// as `opt` asks; empty when nothing is.
std::string WrongUse(const Options& opt, const Command* command)
{
    if (opt.command.empty())
        return Tr("缺少命令");
    const unsigned takes = command ? command->options : 0;
    for (const OptionEntry& entry : kOptionTable) {
        if (!opt.Has(entry.bit))
            continue;
        if (!(takes & entry.bit)) {
            if (entry.onlyFor)
                return entry.onlyFor;
        } else if (entry.needs && !opt.Has(entry.needs)) {
            return entry.withoutNeeded;
        }
    }
    if (!command)
        return Tr("未知命令 ") + opt.command;
    const size_t words = opt.positional.size();
    if ((opt.given & ~takes) || words < command->minArgs || words > command->maxArgs)
        return command->wrongUse;
    return command->checkArgs ? command->checkArgs(opt.positional) : std::string();
}

} // namespace

int main(int argc, char** argv)
{
    // Passwords pass through this process: no core file may keep them.
    os::ProtectSecretsOfProcess();
    Options opt;
    if (std::optional<int> ended = ReadCommandLine(argc, argv, opt))
        return *ended;
    const Command* command = FindCommand(opt.command);
    const std::string wrong = WrongUse(opt, command);
    if (!wrong.empty())
        return Usage(wrong);

    VaultContext& ctx = GetVaultContext();
    TerminalDialogue ui(opt.Has(kPasswordStdin), opt.Has(kYes), opt.Has(kAskToQuit));
    if (command->drive == DriveUse::None)
        return command->run({opt, ctx, ui, nullptr});
    Drive drive;
    if (!drive.Start(ui, command->drive == DriveUse::Changes))
        return kExitFailed;
    return command->run({opt, ctx, ui, &drive.backend()});
}
