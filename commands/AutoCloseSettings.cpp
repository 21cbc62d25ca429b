// SPDX-License-Identifier: GPL-3.0-or-later
#include "commands/AutoCloseSettings.h"

#include "os/UniqueFd.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>
#include <vector>

namespace {

// Both files are a few hundred bytes; anything much larger is not ours.
constexpr size_t kMaxFileBytes = 64 * 1024;

std::string WithoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string HomeOfRealUser()
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir ||
        found->pw_dir[0] != '/')
        return {};
    return found->pw_dir;
}

// The user's config folder as the XDG base directory rules name it; a
// relative XDG_CONFIG_HOME or HOME counts as unset.
std::string ConfigHome()
{
    const char* config = ::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/')
        return WithoutTrailingSlashes(config);
    const char* home = ::getenv("HOME");
    std::string dir = home && home[0] == '/' ? std::string(home) : HomeOfRealUser();
    if (dir.empty())
        return {};
    dir = WithoutTrailingSlashes(dir);
    return (dir == "/" ? std::string() : dir) + "/.config";
}

int FailErrno(KestError* why, int err, const std::string& path)
{
    switch (err) {
    case EACCES:
    case EPERM:
        return Fail(why, KestReason::AccessDenied, err, path);
    case ENOENT:
    case ENOTDIR:
        return Fail(why, KestReason::NoFolder, err, path);
    case ELOOP:
    case EISDIR:
    case ENXIO:
        return Fail(why, KestReason::UnsafeSettingsFile, err, path);
    default:
        return Fail(why, KestReason::IoError, err, path);
    }
}

// Reads a small file that must be the user's own regular file. 1 with its
// text, or with `missing` set when there is none; 0 with why when it is
// refused or unreadable.
int ReadOwnFile(const std::string& path, std::string& text, bool& missing, KestError* why)
{
    text.clear();
    missing = false;
    if (path.empty())
        return Fail(why, KestReason::NoFolder, ENOENT, "~/.config");
    // O_NONBLOCK: a FIFO in place of the file opens at once instead of
    // waiting for a writer, and is refused below. O_NOFOLLOW: a link in its
    // place is refused, never followed. O_NOCTTY: a terminal cannot become ours.
    os::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT) {
            missing = true;
            return 1;
        }
        return FailErrno(why, errno, path);
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return FailErrno(why, errno, path);
    // Another user's file, or one that others may write, could switch the
    // closing off behind the user's back.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & S_IWOTH))
        return Fail(why, KestReason::UnsafeSettingsFile, 0, path);
    if (st.st_size > static_cast<off_t>(kMaxFileBytes))
        return Fail(why, KestReason::SettingsTooLarge, 0, path);
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(file.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return FailErrno(why, errno, path);
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > kMaxFileBytes) // grew since fstat
            return Fail(why, KestReason::SettingsTooLarge, 0, path);
    }
    return 1;
}

// Makes the folders of `dir` that are missing, each with mode 0700.
int MakeFolders(const std::string& dir, KestError* why)
{
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        const std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) == 0)
            continue;
        const int err = errno;
        struct stat st {};
        if (::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return FailErrno(why, err == EEXIST ? ENOTDIR : err, part);
    }
    return 1;
}

bool WriteAll(int fd, const std::string& text)
{
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// A temporary file in a folder, removed unless it was put in place.
class TempFile {
public:
    TempFile(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
    ~TempFile()
    {
        if (!name_.empty())
            ::unlinkat(folder_, name_.c_str(), 0);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    void Keep() { name_.clear(); }

private:
    int folder_;
    std::string name_;
};

// Replaces `path` with `text` so that a crash or a full disk leaves either
// the old file or the new one, never a torn one.
int WriteFileAtomically(const std::string& path, const std::string& text, mode_t mode, KestError* why)
{
    const size_t slash = path.rfind('/');
    if (path.empty() || slash == std::string::npos || slash + 1 == path.size())
        return Fail(why, KestReason::NoFolder, ENOENT, path.empty() ? "~/.config" : path);
    const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    if (!MakeFolders(dir, why))
        return 0;
    os::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return FailErrno(why, errno, dir);

    // A name of its own for every writer: the desktop program and the
    // command line may save at the same moment.
    static std::atomic<unsigned> serial{0};
    std::string tempName;
    os::UniqueFd file;
    for (int attempt = 0; attempt < 100 && !file; ++attempt) {
        tempName = "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(serial++) + ".tmp";
        file.reset(::openat(folder.get(), tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!file && errno != EEXIST)
            return FailErrno(why, errno, dir);
    }
    if (!file)
        return Fail(why, KestReason::IoError, EEXIST, dir);
    TempFile temp(folder.get(), tempName);
    if (!WriteAll(file.get(), text) || ::fsync(file.get()) != 0)
        return FailErrno(why, errno, path);
    if (::close(file.release()) != 0)
        return FailErrno(why, errno, path);
    if (::renameat(folder.get(), tempName.c_str(), folder.get(), name.c_str()) != 0)
        return FailErrno(why, errno, path);
    temp.Keep();
    // The rename itself is durable only once the folder is.
    if (::fsync(folder.get()) != 0 && errno != EINVAL)
        return FailErrno(why, errno, dir);
    return 1;
}

std::string_view Trim(std::string_view s)
{
    const char* blanks = " \t\r\f\v";
    size_t first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Calls `pair` with the key and value of each `key=value` line; blank lines
// and comment lines (# or ;) are skipped, and so are lines without '='.
// `group` gets each "[Group]" line.
template <typename PairFunc, typename GroupFunc>
void ForEachLine(const std::string& text, PairFunc pair, GroupFunc group)
{
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = Trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line.front() == '[' && line.back() == ']') {
            group(line);
            continue;
        }
        size_t eq = line.find('=');
        if (eq != std::string_view::npos)
            pair(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
    }
}

std::string Lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// true/false as the file writes them; on/off, yes/no and 1/0 as a person
// might type them.
void ParseBool(std::string_view text, bool& out)
{
    const std::string v = Lower(text);
    if (v == "true" || v == "on" || v == "yes" || v == "1")
        out = true;
    else if (v == "false" || v == "off" || v == "no" || v == "0")
        out = false;
}

void ParseMinutes(std::string_view text, unsigned& out)
{
    if (text.empty() || text.size() > 5)
        return;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value >= 1 && value <= kMaxIdleMinutes)
        out = value;
}

void ParseSettings(const std::string& text, AutoCloseSettings& s)
{
    ForEachLine(
        text,
        [&](std::string_view key, std::string_view value) {
            if (key == "lock")
                ParseBool(value, s.onLock);
            else if (key == "sleep")
                ParseBool(value, s.onSleep);
            else if (key == "logout")
                ParseBool(value, s.onLogout);
            else if (key == "idle")
                ParseBool(value, s.onIdle);
            else if (key == "idle_minutes")
                ParseMinutes(value, s.idleMinutes);
        },
        [](std::string_view) {});
}

const char* TrueFalse(bool on) { return on ? "true" : "false"; }

std::string FormatSettings(const AutoCloseSettings& s)
{
    std::string text =
        "# OrvKest：何时自动关闭打开的凯斯匣。可以直接修改本文件，也可以用 orvkest-cli config。\n"
        "# lock 锁屏时，sleep 休眠或待机前，logout 注销或关机时，idle 空闲 idle_minutes 分钟后\n"
        "# （1 到 1440）；值为 true 或 false。以 # 开头的行是注释。\n";
    text += std::string("lock=") + TrueFalse(s.onLock) + "\n";
    text += std::string("sleep=") + TrueFalse(s.onSleep) + "\n";
    text += std::string("logout=") + TrueFalse(s.onLogout) + "\n";
    text += std::string("idle=") + TrueFalse(s.onIdle) + "\n";
    text += "idle_minutes=" + std::to_string(s.idleMinutes) + "\n";
    return text;
}

// A value of the desktop entry format's string type: a backslash is
// written as two.
std::string EntryString(const std::string& value)
{
    std::string out;
    for (char c : value) {
        if (c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

// The program as the one quoted argument of an Exec key: inside the quotes
// '"', '`', '$' and '\' take a backslash, '%' is doubled (a field code
// otherwise), and the string escapes apply on top.
std::string ExecArgument(const std::string& program)
{
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return EntryString(quoted);
}

std::string DesktopEntry(const std::string& program)
{
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=OrvKest\n"
           "Name[zh_CN]=私密凯斯匣\n"
           "Comment=Keep private files in a password-protected vault\n"
           "Comment[zh_CN]=用来存放自己的私密文件\n"
           "Exec=" + ExecArgument(program) + "\n"
           // Once the program is removed, the session skips the entry.
           "TryExec=" + EntryString(program) + "\n"
           "Icon=orvkest\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool UsableProgram(const std::string& program)
{
    if (program.empty() || program[0] != '/')
        return false;
    for (unsigned char c : program)
        if (c < 0x20 || c == 0x7f) // would end or break the entry's line
            return false;
    struct stat st {};
    return ::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(program.c_str(), X_OK) == 0;
}

int RemoveEntry(const std::string& path, KestError* why)
{
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return 1;
        return FailErrno(why, errno, path);
    }
    const std::string dir = path.substr(0, path.rfind('/'));
    os::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder && ::fsync(folder.get()) != 0 && errno != EINVAL)
        return FailErrno(why, errno, dir);
    return 1;
}

} // namespace

std::string AutoCloseSettingsPath()
{
    const std::string config = ConfigHome();
    return config.empty() ? std::string() : config + "/orvkest/autoclose.conf";
}

int LoadAutoCloseSettings(AutoCloseSettings& settings, KestError* why)
{
    settings = AutoCloseSettings{};
    std::string text;
    bool missing = false;
    if (!ReadOwnFile(AutoCloseSettingsPath(), text, missing, why))
        return 0;
    ParseSettings(text, settings);
    return 1;
}

int SaveAutoCloseSettings(const AutoCloseSettings& settings, KestError* why)
{
    if (settings.idleMinutes < 1 || settings.idleMinutes > kMaxIdleMinutes)
        return Fail(why, KestReason::BadSettingValue, EINVAL, "idle_minutes=" + std::to_string(settings.idleMinutes));
    return WriteFileAtomically(AutoCloseSettingsPath(), FormatSettings(settings), 0600, why);
}

std::string AutostartEntryPath()
{
    const std::string config = ConfigHome();
    return config.empty() ? std::string() : config + "/autostart/orvkest.desktop";
}

bool StartAtLoginEnabled()
{
    std::string text;
    bool missing = false;
    if (!ReadOwnFile(AutostartEntryPath(), text, missing, nullptr) || missing)
        return false;
    bool inEntry = false, enabled = true;
    ForEachLine(
        text,
        [&](std::string_view key, std::string_view value) {
            if (!inEntry)
                return;
            if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false"))
                enabled = false;
        },
        [&](std::string_view group) { inEntry = group == "[Desktop Entry]"; });
    return enabled;
}

int SetStartAtLogin(bool on, const std::string& program, KestError* why)
{
    const std::string path = AutostartEntryPath();
    if (path.empty())
        return Fail(why, KestReason::NoFolder, ENOENT, "~/.config");
    if (!on)
        return RemoveEntry(path, why);
    if (!UsableProgram(program))
        return Fail(why, KestReason::NoDesktopProgram, 0, program);
    return WriteFileAtomically(path, DesktopEntry(program), 0644, why);
}
