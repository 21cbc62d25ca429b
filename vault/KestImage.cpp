#include "vault/KestImage.h"

#include "os/DesktopUser.h"
#include "os/Loop.h"
#include "os/Mapping.h"
#include "os/UniqueFd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

int BuildImgPath(char* out, size_t cap, const char* folder)
{
    int n = std::snprintf(out, cap, "%s/%s", folder ? folder : "", kImgFileName);
    return n >= 0 && static_cast<size_t>(n) < cap;
}

int TakeImgFolder(VaultContext& ctx, const char* who, const char* folder, char* szFullPathName)
{
    if (!folder || std::strlen(folder) >= sizeof ctx.szImgFolder || !BuildImgPath(szFullPathName, 260, folder)) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "%s:path too long\r\n", who);
        return 0;
    }
    std::strcpy(ctx.szImgFolder, folder);
    return 1;
}

namespace {

// File managers (GNOME Files, Dolphin) hide the names listed one per line in
// the folder's ".hidden" file. Adds `name` there once; failure is harmless.
void HideInFolder(const std::string& path)
{
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string listPath = folder + "/.hidden";

    std::string content;
    {
        std::ifstream in(listPath, std::ios::binary);
        if (in)
            content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos)
            end = content.size();
        if (content.compare(pos, end - pos, name) == 0)
            return;
        pos = end + 1;
    }
    os::UniqueFd fd(::open(listPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd)
        return;
    std::string add;
    if (!content.empty() && content.back() != '\n')
        add += '\n';
    add += name;
    add += '\n';
    ssize_t ignored = ::write(fd.get(), add.data(), add.size());
    (void)ignored;
}

enum class Direction { Read, Write };

// One algorithm, two directions: map the first block of the image and copy at
// most 512 bytes.
int TransferHeader(const char* name, const char* path, unsigned char* buf, Direction dir)
{
    char line[1024];
    if (!path) {
        KestTrace(line, sizeof line, "%s:CreateFile=[%s] err=[%d]\r\n", name, "", EINVAL);
        return 0;
    }
    os::UniqueFd fd(::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY));
    int err = fd ? 0 : errno;
    struct stat st {};
    if (!err && ::fstat(fd.get(), &st) != 0)
        err = errno;
    if (!err && !S_ISREG(st.st_mode))
        err = EINVAL;
    // Exclusive use: nobody else may hold the image while its header changes.
    if (!err && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        err = errno;
    // A loop device reads the image through its own cache; a header written
    // behind its back would be lost or half seen.
    if (!err && os::FindLoopByBacking(st.st_dev, st.st_ino))
        err = EBUSY;
    if (err) {
        KestTrace(line, sizeof line, "%s:CreateFile=[%s] err=[%d]\r\n", name, path, err);
        return 0;
    }
    if (st.st_size <= 0) {
        KestTrace(line, sizeof line, "%s:CreateFileMapping=[%s] err=[%d]\r\n", name, path, EINVAL);
        return 0;
    }
    const size_t granularity = 65536;
    size_t dwBlockBytes = static_cast<uint64_t>(st.st_size) >= granularity ? granularity : static_cast<size_t>(st.st_size);
    os::Mapping view = os::Mapping::Map(fd.get(), dwBlockBytes);
    if (!view.valid()) {
        KestTrace(line, sizeof line, "%s:MapViewOfFile=[%s] err=[%d]\r\n", name, path, errno);
        return 0;
    }
    size_t i = 0;
    for (; i < dwBlockBytes && i < kHeaderSize; ++i) {
        if (dir == Direction::Read)
            buf[i] = view.data()[i];
        else
            view.data()[i] = buf[i];
    }
    if (dir == Direction::Write) {
        KestTrace(line, sizeof line, "%s:dwBlockBytes=[%d] dwBufSize=[%d] i=[%d]\r\n", name,
                  static_cast<int>(dwBlockBytes), static_cast<int>(kHeaderSize), static_cast<int>(i));
        // The header carries the password: it must be on disk before we say so.
        if (!view.sync() || ::fsync(fd.get()) != 0) {
            KestTrace(line, sizeof line, "%s:FlushViewOfFile=[%s] err=[%d]\r\n", name, path, errno);
            return 0;
        }
    }
    return 1;
}

} // namespace

int CreateImgFile(VaultContext& ctx, const char* path, float sizeGB)
{
    // Sizes the caller could never pass (the command allows 1 to 1024) are
    // refused rather than converted with undefined results.
    if (!(sizeGB >= 0.0f && sizeGB < 4194304.0f))
        return 0;
    // The size as two 32-bit halves, truncating: N*2^30 for whole N.
    uint32_t high = static_cast<uint32_t>(sizeGB * 0.25f);
    uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(static_cast<uint32_t>(sizeGB)) << 30);
    ctx.dwImgSizeLow = low;
    ctx.dwImgSizeHigh = high;
    if (!path)
        return 0;
    os::UniqueFd fd(::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
    if (fd) {
        // A new image belongs to the desktop user, like the files inside it:
        // theirs to back up or move, nobody else's to read.
        os::DesktopUser user = os::GetDesktopUser();
        if (::geteuid() == 0 && ::fchown(fd.get(), user.uid, user.gid) != 0) {
            // stays root's: still private, only harder to back up
        }
    } else if (errno == EEXIST) {
        fd.reset(::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY));
    }
    if (!fd)
        return 0;
    uint64_t size = sizeGB >= 2.0f ? (static_cast<uint64_t>(high) << 32) | low : low;
    // ftruncate allocates nothing: the image stays sparse. Failure is not
    // reported, as with the hiding below.
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        // keep going: the caller learns of a short image when it opens it
    }
    fd.reset();
    HideInFolder(path);
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "CreateImgFile suc\r\n");
    return 1;
}

int ReadKSTHeadByFile(const char* path, unsigned char* buf)
{
    return TransferHeader("ReadKSTHeadByFile", path, buf, Direction::Read);
}

int WriteKSTHeadByFile(const char* path, const unsigned char* buf)
{
    return TransferHeader("WriteKSTHeadByFile", path, const_cast<unsigned char*>(buf), Direction::Write);
}

void ScramblePassword(char* text)
{
    if (!text)
        return;
    for (; *text; ++text)
        *text = static_cast<char>(*text ^ 7);
}

namespace {

void ToggleHeader(unsigned char* header, const char* oem)
{
    for (size_t i : {0u, 1u, 2u, 510u, 511u})
        header[i] ^= 3;
    std::memcpy(header + 3, oem, 4);
}

} // namespace

void RevealHeader(unsigned char* header) { ToggleHeader(header, "NTFS"); }

void DisguiseHeader(unsigned char* header) { ToggleHeader(header, "OVKS"); }

HeaderForm ClassifyHeader(const unsigned char* header)
{
    if (std::memcmp(header + 3, "OVKS", 4) == 0)
        return HeaderForm::Disguised;
    if (std::memcmp(header + 3, "NTFS", 4) == 0)
        return HeaderForm::Revealed;
    for (size_t i = 0; i < kHeaderSize; ++i) {
        if (i == PWD_OFFSET)
            i += kPwdFieldSize;
        if (i < kHeaderSize && header[i] != 0)
            return HeaderForm::Unknown;
    }
    return HeaderForm::New;
}

bool HeaderEqualsBackup(const char* path, const unsigned char* header)
{
    os::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(2 * kHeaderSize))
        return false;
    unsigned char backup[kHeaderSize];
    if (::pread(fd.get(), backup, sizeof backup, st.st_size - static_cast<off_t>(kHeaderSize)) != static_cast<ssize_t>(kHeaderSize))
        return false;
    return std::memcmp(backup, header, kHeaderSize) == 0;
}
