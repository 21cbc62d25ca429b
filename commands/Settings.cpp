// SPDX-License-Identifier: GPL-3.0-or-later
#include "commands/Settings.h"

#include "os/UniqueFd.h"
#include "context/VaultContext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The desktop program and the command line run by an ordinary user cannot
// write the machine's key: they keep their own in the user's config folder.
bool UsersOwnKey()
{
    const char* dir = ::getenv("ORVKEST_STATE_DIR");
    return !(dir && *dir) && ::geteuid() != 0;
}

std::string UsersConfigDir()
{
    const char* config = ::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/')
        return config;
    const char* home = ::getenv("HOME");
    return std::string(home && *home ? home : "/nonexistent") + "/.config";
}

// Creates the user's key folder (and its parents) when it is missing.
void MakeUsersKey()
{
    std::string path;
    const std::string key = SettingsKeyDir();
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = key.find('/', pos + 1);
        path = key.substr(0, pos);
        if (!path.empty() && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return;
    }
}

bool ValidName(const char* name)
{
    return name && *name && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

} // namespace

std::string SettingsKeyDir()
{
    if (UsersOwnKey())
        return UsersConfigDir() + "/orvkest/Orv.Kest";
    const char* dir = ::getenv("ORVKEST_STATE_DIR");
    return std::string(dir && *dir ? dir : ORVKEST_STATE_DIR_DEFAULT) + "/Orv.Kest";
}

namespace {

bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

int ReadRegString(const char* name, std::string& out)
{
    if (!ValidName(name))
        return 0;
    os::UniqueFd key(::open(SettingsKeyDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!key)
        return 0;
    os::UniqueFd value(::openat(key.get(), name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (!value || ::fstat(value.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(value.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return 0;
        if (n == 0)
            break;
        data.append(buf, static_cast<size_t>(n));
    }
    out.assign(data.c_str()); // up to the first zero byte
    return 1;
}

int WriteRegString(const char* name, const std::string& text)
{
    if (!ValidName(name))
        return 0;
    if (UsersOwnKey())
        MakeUsersKey();
    os::UniqueFd key(::open(SettingsKeyDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!key)
        return 0;
    // Write aside, make it durable, then swap it in: a crash leaves either the
    // old value or the new one, never a torn one.
    std::string temp = std::string(".") + name + ".new";
    os::UniqueFd file(::openat(key.get(), temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file)
        return 0;
    bool ok = WriteAll(file.get(), text.data(), text.size()) && ::fsync(file.get()) == 0;
    file.reset();
    if (!ok || ::renameat(key.get(), temp.c_str(), key.get(), name) != 0) {
        ::unlinkat(key.get(), temp.c_str(), 0);
        return 0;
    }
    ::fsync(key.get());
    return 1;
}

void ScrambleImgPath(char* text)
{
    if (!text)
        return;
    for (; *text; ++text)
        *text = static_cast<char>(*text ^ 0x01);
}

int SaveImgPath(const char* folder)
{
    char buf[128] = {};
    if (!folder)
        return 0;
    int n = std::snprintf(buf, sizeof buf, "%s/%s", folder, kImgFileName);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf)
        return 0; // a path cut short would name some other file
    ScrambleImgPath(buf);
    return WriteRegString("ImgPath", buf);
}

int LoadImgPath(char* out, size_t cap)
{
    std::string value;
    if (!out || cap == 0 || !ReadRegString("ImgPath", value) || value.size() >= cap)
        return 0;
    std::memcpy(out, value.c_str(), value.size() + 1);
    ScrambleImgPath(out);
    return 1;
}
