// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/LinkOpener.h"

#include "os/Process.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace hyperlink {
namespace {

LinkLauncher& LauncherHook()
{
    // Empty until SetLinkLauncher installs one; Launch tests it before every start.
    static LinkLauncher hook;
    return hook;
}

std::string Env(const char* name)
{
    const char* v = ::getenv(name);
    // An unset variable and one set to the empty string are treated alike, so callers fall back to
    // their defaults for both.
    return v && *v ? v : "";
}

std::vector<std::string> SplitList(const std::string& text, char sep)
{
    std::vector<std::string> items;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, sep)) {
        // Empty items are dropped: "a::b:" gives a and b, and an empty text gives no items at all.
        if (!item.empty())
            items.push_back(item);
    }
    return items;
}

std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r");
    size_t e = s.find_last_not_of(" \t\r");
    // If b is npos the text is all blanks and e is npos too, so one test covers both. "  x \r"
    // gives "x".
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The value of `key` in `section` of an ini-style file such as mimeapps.list
// or a desktop entry; empty when absent.
std::string IniValue(const std::string& path, const std::string& section, const std::string& key)
{
    std::ifstream in(path);
    std::string line;
    bool inSection = false;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            // A header switches inSection on or off, so a matching key in any other section is
            // ignored. An unreadable file ends the loop at once and gives empty.
            inSection = line == "[" + section + "]";
            continue;
        }
        size_t eq = line.find('=');
        // The key is compared after trimming, so "text/html = a.desktop" matches. Only the first
        // '=' splits, so the value may hold more. The first match in the section wins.
        if (inSection && eq != std::string::npos && Trim(line.substr(0, eq)) == key)
            return Trim(line.substr(eq + 1));
    }
    return "";
}

bool IsFile(const std::string& path)
{
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts; folders and missing paths
    // do not.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The home folder of the user running the program: HOME, else the user's
// entry in the password database.
std::string Home()
{
    std::string home = Env("HOME");
    if (!home.empty())
        return home;
    // If getpwuid_r fails or finds no entry, the home is empty, and ConfigHome and DataHome then
    // rely on their variables alone.
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir)
        return pw.pw_dir;
    return "";
}

std::string ConfigHome(const std::string& home)
{
    std::string dir = Env("XDG_CONFIG_HOME");
    return dir.empty() && !home.empty() ? home + "/.config" : dir;
}

std::string DataHome(const std::string& home)
{
    std::string dir = Env("XDG_DATA_HOME");
    return dir.empty() && !home.empty() ? home + "/.local/share" : dir;
}

std::vector<std::string> DataDirs(const std::string& userHome)
{
    std::vector<std::string> dirs;
    std::string home = DataHome(userHome);
    if (!home.empty())
        dirs.push_back(home);
    std::string env = Env("XDG_DATA_DIRS");
    // The defaults apply when the variable is unset or empty. The user's data home comes first, so
    // its entries win in FindDesktopEntry.
    for (const auto& d : SplitList(env.empty() ? "/usr/local/share:/usr/share" : env, ':'))
        dirs.push_back(d);
    return dirs;
}

// The desktop entry file for an id such as "firefox-esr.desktop".
std::string FindDesktopEntry(const std::vector<std::string>& dataDirs, const std::string& id)
{
    // An id containing '/' never matches: only plain file names are looked up in each applications
    // folder.
    if (id.find('/') != std::string::npos)
        return "";
    // The first folder holding the entry wins, in DataDirs order.
    for (const auto& dir : dataDirs) {
        std::string path = dir + "/applications/" + id;
        if (IsFile(path))
            return path;
    }
    return "";
}

int RealLaunch(const std::vector<std::string>& argv)
{
    // An empty argv or program name reports file-not-found without trying to start anything.
    if (argv.empty() || argv[0].empty())
        return kFileNotFound;

    // Started and let go: the program is never waited for, and outlives us.
    // It runs as we do, with our environment (session bus, display).
    os::LaunchOptions options;
    options.detached = true;
    options.stderrFd = 2; // a browser's complaints stay where ours go
    options.workingDirectory = "/";
    int err = 0;
    os::LaunchProgram(argv, options, &err);
    // Only a nonzero err counts as failure; its errno becomes an open error code.
    return err == 0 ? kStarted : ErrnoToOpenCode(err);
}

struct FieldCode {
    const char* text;
    size_t len;
};
constexpr FieldCode kQuotedCodes[] = {{"\"%1\"", 4}, {"\"%u\"", 4}, {"\"%U\"", 4}, {"\"%f\"", 4}, {"\"%F\"", 4}};
constexpr FieldCode kBareCodes[] = {{"%1", 2}, {"%u", 2}, {"%U", 2}, {"%f", 2}, {"%F", 2}};

// The earliest occurrence of any of the codes, or npos. The search runs on
// bytes: in UTF-8 (and in GBK) '%' and '"' never occur inside a character.
template <size_t N>
size_t FindFirst(const std::string& s, const FieldCode (&codes)[N])
{
    size_t best = std::string::npos;
    for (const auto& c : codes)
        best = std::min(best, s.find(std::string(c.text, c.len)));
    return best;
}

} // namespace

std::string OpenErrorText(int code)
{
    const char* text = nullptr;
    switch (code) {
    case 0: text = "The operating system is out\nof memory or resources."; break;
    case 2: text = "The specified file was not found."; break;
    case 3: text = "The specified path was not found."; break;
    case 5: text = "The operating system denied\naccess to the specified file."; break;
    case 8: text = "There was not enough memory to complete the operation."; break;
    case 11: text = "The .EXE file is invalid\n(non-Win32 .EXE or error in .EXE image)."; break;
    case 26: text = "A sharing violation occurred. "; break;
    case 27: text = "The filename association is\nincomplete or invalid."; break;
    case 28: text = "The DDE transaction could not\nbe completed because the request timed out."; break;
    case 29: text = "The DDE transaction failed."; break;
    case 30:
        text = "The DDE transaction could not\nbe completed because other DDE transactions\nwere being processed.";
        break;
    case 31: text = "There is no application associated\nwith the given filename extension."; break;
    case 32: text = "The specified dynamic-link library was not found."; break;
    default: break;
    }
    std::string out = "Unable to open hyperlink:\n\n";
    if (text)
        return out + text;
    // A code without a text, such as 40, gives "Unknown Error (40) occurred." after the heading.
    char buf[64];
    std::snprintf(buf, sizeof buf, "Unknown Error (%d) occurred.", code);
    return out + buf;
}

int ErrnoToOpenCode(int err)
{
    switch (err) {
    case ENOENT: return kFileNotFound;
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG: return kPathNotFound;
    case EACCES:
    case EPERM: return kAccessDenied;
    case ENOMEM:
    case E2BIG: return kOutOfMemory;
    case ENOEXEC:
    case ELIBBAD: return kBadFormat;
    case ETXTBSY: return kShare;
    case ELIBACC: return 32; // a shared library of the program is missing
    case EAGAIN:
    case EMFILE:
    case ENFILE: return kOutOfResources;
    // Every errno without a closer match becomes the association code, so every result here is 32
    // or below and never reads as started.
    default: return kAssocIncomplete;
    }
}

int BuildHandlerCommand(const char* registered, const char* target, char* out, size_t cap)
{
    // With no room at all nothing is written, not even the terminating zero.
    if (cap == 0)
        return 0;
    out[0] = '\0';
    std::string cmd = registered ? registered : "";
    // Quoted codes are tried first so the opening quote goes with the code: "app \"%u\"" becomes
    // "app ", not "app \"". The doubled space left after the target is appended is harmless, since
    // SplitCommandLine treats runs of blanks as one separator.
    size_t cut = FindFirst(cmd, kQuotedCodes);
    if (cut == std::string::npos)
        cut = FindFirst(cmd, kBareCodes);
    // Everything after the code goes too: "app %U --new" becomes "app ", then "app  target".
    if (cut != std::string::npos)
        cmd.resize(cut);
    cmd += ' ';
    cmd += target ? target : "";
    // Room is needed for the zero: with cap 520 a 519-byte command fits and a 520-byte one does
    // not, leaving out as the empty string written above.
    if (cmd.size() + 1 > cap)
        return 0;
    std::memcpy(out, cmd.c_str(), cmd.size() + 1);
    return 1;
}

bool SplitCommandLine(const std::string& line, std::vector<std::string>& argv)
{
    argv.clear();
    std::string cur;
    bool inArg = false;
    bool quoted = false;
    // quoted means inside double quotes; inArg means a word has begun, so a lone "" still yields
    // an empty argument.
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quoted) {
            // Outside quotes a backslash is an ordinary character. Inside, it takes the next
            // character literally; a backslash that ends the line is kept as it is.
            if (c == '\\' && i + 1 < line.size()) {
                cur += line[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                cur += c;
            }
        } else if (c == ' ' || c == '\t') {
            if (inArg) {
                argv.push_back(cur);
                cur.clear();
                inArg = false;
            }
        } else if (c == '"') {
            quoted = true;
            inArg = true;
        } else {
            cur += c;
            inArg = true;
        }
    }
    if (quoted)
        return false;
    if (inArg)
        argv.push_back(cur);
    // A line of blanks only gives no arguments and counts as failure.
    return !argv.empty();
}

int FindWebPageHandler(std::string& execLine)
{
    execLine.clear();
    const std::string home = Home();
    std::vector<std::string> dataDirs = DataDirs(home);

    // The lists in order of precedence: the user's config, the system config folders, then
    // mimeapps.list and defaults.list in each data folder. The first list with a usable entry
    // decides.
    std::vector<std::string> lists;
    std::string configHome = ConfigHome(home);
    if (!configHome.empty())
        lists.push_back(configHome + "/mimeapps.list");
    std::string configDirs = Env("XDG_CONFIG_DIRS");
    for (const auto& d : SplitList(configDirs.empty() ? "/etc/xdg" : configDirs, ':'))
        lists.push_back(d + "/mimeapps.list");
    for (const auto& d : dataDirs)
        lists.push_back(d + "/applications/mimeapps.list");
    for (const auto& d : dataDirs)
        lists.push_back(d + "/applications/defaults.list");

    for (const auto& list : lists) {
        std::string ids = IniValue(list, "Default Applications", "text/html");
        // Several ids may be listed. An id whose desktop entry is missing or has no Exec is
        // skipped, and the next one is tried.
        for (const auto& id : SplitList(ids, ';')) {
            std::string entry = FindDesktopEntry(dataDirs, id);
            if (entry.empty())
                continue;
            std::string exec = IniValue(entry, "Desktop Entry", "Exec");
            if (!exec.empty()) {
                execLine = exec;
                return 1;
            }
        }
    }
    return 0;
}

int Launch(const std::vector<std::string>& argv)
{
    // A hook, when set, replaces every start, the xdg-open attempt included.
    if (LauncherHook())
        return LauncherHook()(argv);
    return RealLaunch(argv);
}

void SetLinkLauncher(LinkLauncher launcher)
{
    LauncherHook() = std::move(launcher);
}

int OpenTarget(const std::string& target)
{
    int result = Launch({"xdg-open", target});
    // Any result above 32 ends the open; otherwise the registered handler is tried.
    if (result > 32)
        return result;

    std::string exec;
    // Each fallback step that cannot proceed returns xdg-open's error code rather than one of its
    // own.
    if (!FindWebPageHandler(exec))
        return result;
    // kCommandBufSize bytes on the stack; a longer command is refused by BuildHandlerCommand.
    char cmd[kCommandBufSize];
    if (!BuildHandlerCommand(exec.c_str(), target.c_str(), cmd, sizeof cmd))
        return result;
    std::vector<std::string> argv;
    if (!SplitCommandLine(cmd, argv))
        return result;
    return Launch(argv);
}

} // namespace hyperlink
