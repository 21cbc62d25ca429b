// SPDX-License-Identifier: GPL-3.0-or-later
#include "image/KestImage.h"

#include "os/DesktopUser.h"
#include "os/Loop.h"
#include "os/UniqueFd.h"
#include "os/UserRights.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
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

// Reads of a file in the user's folder are bounded: it may be anything.
constexpr size_t kHiddenListMax = 1 << 20;

// File managers (GNOME Files, Dolphin) hide the names listed one per line in
// the folder's ".hidden" file. Adds `name` there once; failure is harmless.
// Runs with the user's rights; only a regular file is read or written, and a
// FIFO or device under that name is never waited on.
void HideInFolder(int dirFd, const char* name)
{
    os::UniqueFd fd(::openat(dirFd, ".hidden", O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                             0644));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kHiddenListMax)
        return;
    std::string content(static_cast<size_t>(st.st_size), '\0');
    ssize_t n = ::pread(fd.get(), content.data(), content.size(), 0);
    content.resize(n > 0 ? static_cast<size_t>(n) : 0);
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos)
            end = content.size();
        if (content.compare(pos, end - pos, name) == 0)
            return;
        pos = end + 1;
    }
    std::string add;
    if (!content.empty() && content.back() != '\n')
        add += '\n';
    add += name;
    add += '\n';
    ssize_t ignored = ::write(fd.get(), add.data(), add.size());
    (void)ignored;
}

// Splits "<folder>/<name>".
void SplitPath(const char* path, std::string& folder, std::string& name)
{
    std::string p(path);
    size_t slash = p.rfind('/');
    folder = slash == std::string::npos ? "." : p.substr(0, slash == 0 ? 1 : slash);
    name = slash == std::string::npos ? p : p.substr(slash + 1);
}

// Opens a file of the user's folder as the user: never through a link at its
// last step, never waiting on a FIFO or device.
os::UniqueFd OpenAsUser(int dirFd, const char* name, int flags, mode_t mode = 0)
{
    os::ActAsDesktopUser as;
    if (!as.ok()) {
        errno = EPERM;
        return {};
    }
    return os::UniqueFd(::openat(dirFd, name, flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, mode));
}

os::UniqueFd OpenFolderAsUser(const char* folder)
{
    os::ActAsDesktopUser as;
    if (!as.ok()) {
        errno = EPERM;
        return {};
    }
    return os::UniqueFd(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

void ClearNonBlock(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Opens an existing image for its header: a regular file, locked for us
// alone, held by no loop device. 0 with errno otherwise.
int OpenImageExclusive(int dirFd, const char* name, os::UniqueFd& out, struct stat& st)
{
    os::UniqueFd fd = OpenAsUser(dirFd, name, O_RDWR);
    if (!fd || ::fstat(fd.get(), &st) != 0)
        return 0;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return 0;
    }
    ClearNonBlock(fd.get());
    // Exclusive use: nobody else may hold the image while its header changes.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return 0;
    // A loop device reads the image through its own cache; a header written
    // behind its back would be lost or half seen.
    if (os::FindLoopByBacking(st.st_dev, st.st_ino)) {
        errno = EBUSY;
        return 0;
    }
    out = std::move(fd);
    return 1;
}

enum class Direction { Read, Write };

// One algorithm, two directions: at most 512 bytes of the image's first
// block, read or written with pread and pwrite. Never through a shared
// mapping: the image is the user's, and a file shrunk under a mapping raises
// SIGBUS in whoever touches it, root's helper included.
int TransferHeader(const char* name, int fd, const char* path, unsigned char* buf, Direction dir)
{
    char line[1024];
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        KestTrace(line, sizeof line, "%s:CreateFile=[%s] err=[%d]\r\n", name, path, errno);
        return 0;
    }
    if (st.st_size <= 0) {
        KestTrace(line, sizeof line, "%s:CreateFileMapping=[%s] err=[%d]\r\n", name, path, EINVAL);
        return 0;
    }
    const size_t granularity = 65536;
    size_t dwBlockBytes = static_cast<uint64_t>(st.st_size) >= granularity ? granularity : static_cast<size_t>(st.st_size);
    const size_t want = std::min(dwBlockBytes, kHeaderSize);
    size_t i = 0;
    while (i < want) {
        ssize_t n = dir == Direction::Read ? ::pread(fd, buf + i, want - i, static_cast<off_t>(i))
                                           : ::pwrite(fd, buf + i, want - i, static_cast<off_t>(i));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A short file (shrunk meanwhile) or a failed transfer.
            KestTrace(line, sizeof line, "%s:MapViewOfFile=[%s] err=[%d]\r\n", name, path, n < 0 ? errno : EIO);
            if (n == 0)
                errno = EIO;
            return 0;
        }
        i += static_cast<size_t>(n);
    }
    if (dir == Direction::Write) {
        KestTrace(line, sizeof line, "%s:dwBlockBytes=[%d] dwBufSize=[%d] i=[%d]\r\n", name,
                  static_cast<int>(dwBlockBytes), static_cast<int>(kHeaderSize), static_cast<int>(i));
        // The header carries the password: it must be on disk before we say so.
        if (::fsync(fd) != 0) {
            KestTrace(line, sizeof line, "%s:FlushViewOfFile=[%s] err=[%d]\r\n", name, path, errno);
            return 0;
        }
    }
    return 1;
}

int TransferHeaderByPath(const char* name, const char* path, unsigned char* buf, Direction dir)
{
    char line[1024];
    if (!path) {
        KestTrace(line, sizeof line, "%s:CreateFile=[%s] err=[%d]\r\n", name, "", EINVAL);
        return 0;
    }
    std::string folder, file;
    SplitPath(path, folder, file);
    os::UniqueFd dirFd = OpenFolderAsUser(folder.c_str());
    os::UniqueFd fd;
    struct stat st {};
    if (!dirFd || !OpenImageExclusive(dirFd.get(), file.c_str(), fd, st)) {
        KestTrace(line, sizeof line, "%s:CreateFile=[%s] err=[%d]\r\n", name, path, errno);
        return 0;
    }
    return TransferHeader(name, fd.get(), path, buf, dir);
}

// Creates the image in the folder as the user: a new file only (a name that
// exists, link or not, is never followed or truncated), unless `reuse` allows
// an existing regular file.
int CreateImgAt(VaultContext& ctx, int dirFd, const char* name, float sizeGB, bool reuse, os::UniqueFd* out)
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
    if (dirFd < 0)
        return 0;
    // Created by the desktop user, like the files inside it: theirs to back
    // up or move, nobody else's to read.
    os::UniqueFd fd = OpenAsUser(dirFd, name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!fd && errno == EEXIST && reuse)
        fd = OpenAsUser(dirFd, name, O_RDWR);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    ClearNonBlock(fd.get());
    uint64_t size = sizeGB >= 2.0f ? (static_cast<uint64_t>(high) << 32) | low : low;
    // ftruncate allocates nothing: the image stays sparse. Failure is not
    // reported, as with the hiding below.
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        // keep going: the caller learns of a short image when it opens it
    }
    {
        os::ActAsDesktopUser as;
        if (as.ok())
            HideInFolder(dirFd, name);
    }
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "CreateImgFile suc\r\n");
    if (out)
        *out = std::move(fd);
    return 1;
}

} // namespace

int CreateImgFile(VaultContext& ctx, const char* path, float sizeGB)
{
    std::string folder, name;
    if (path)
        SplitPath(path, folder, name);
    os::UniqueFd dirFd;
    if (path && sizeGB >= 0.0f && sizeGB < 4194304.0f)
        dirFd = OpenFolderAsUser(folder.c_str());
    return CreateImgAt(ctx, dirFd.get(), name.c_str(), sizeGB, true, nullptr);
}

int CreateImgFileIn(VaultContext& ctx, const PinnedFolder& folder, float sizeGB, os::UniqueFd& image)
{
    return CreateImgAt(ctx, folder.dir.get(), kImgFileName, sizeGB, false, &image);
}

int PinFolder(const char* folder, PinnedFolder& out, KestError* why)
{
    out.dir = OpenFolderAsUser(folder);
    if (!out.dir) {
        const int err = errno;
        return Fail(why, ReasonOfErrno(err, KestReason::NoFolder, KestReason::AccessDenied), err, folder);
    }
    out.path = folder;
    return 1;
}

int PinImage(const PinnedFolder& folder, PinnedImage& out, KestError* why)
{
    out.path = folder.path + "/" + kImgFileName;
    if (!OpenImageExclusive(folder.dir.get(), kImgFileName, out.fd, out.st)) {
        int err = errno;
        // Refused by the image's own checks: a link, a FIFO or device, a
        // folder (EINVAL: not a regular file); held by another program.
        KestReason r = ReasonOfErrno(err, KestReason::NoVault);
        if (err == ELOOP || err == EINVAL || err == ENXIO || err == EISDIR)
            r = KestReason::NotAFile;
        else if (err == EWOULDBLOCK || err == EBUSY)
            r = KestReason::InUse;
        char line[1024];
        KestTrace(line, sizeof line, "ReadKSTHeadByFile:CreateFile=[%s] err=[%d]\r\n", out.path.c_str(), err);
        out.fd.reset();
        return Fail(why, r, err, out.path);
    }
    return 1;
}

int ReadKSTHead(const PinnedImage& image, unsigned char* buf)
{
    return TransferHeader("ReadKSTHeadByFile", image.fd.get(), image.path.c_str(), buf, Direction::Read);
}

int PinVaultImage(const char* folder, PinnedFolder& pinnedFolder, PinnedImage& image, unsigned char* header,
                  KestError* why)
{
    if (!PinFolder(folder, pinnedFolder, why) || !PinImage(pinnedFolder, image, why))
        return 0;
    if (!ReadKSTHead(image, header))
        return Fail(why, KestReason::IoError, errno);
    return 1;
}

int WriteKSTHead(const PinnedImage& image, const unsigned char* buf)
{
    return TransferHeader("WriteKSTHeadByFile", image.fd.get(), image.path.c_str(), const_cast<unsigned char*>(buf),
                          Direction::Write);
}

int ReadKSTHeadByFile(const char* path, unsigned char* buf)
{
    return TransferHeaderByPath("ReadKSTHeadByFile", path, buf, Direction::Read);
}

int WriteKSTHeadByFile(const char* path, const unsigned char* buf)
{
    return TransferHeaderByPath("WriteKSTHeadByFile", path, const_cast<unsigned char*>(buf), Direction::Write);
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


bool PasswordFieldAsFormatted(const unsigned char* header)
{
    for (size_t i = 0; i < kPwdFieldSize; ++i) {
        if (header[PWD_OFFSET + i] != 0)
            return false;
    }
    return true;
}

int PasswordFieldOf(const char* password, unsigned char* field)
{
    std::memset(field, 0, kPwdFieldSize);
    size_t len = password ? ::strnlen(password, kPwdFieldSize + 1) : 0;
    if (len > kPwdFieldSize)
        return 0;
    for (size_t i = 0; i < len; ++i)
        field[i] = static_cast<unsigned char>(password[i] ^ 7);
    return 1;
}


void MakeEncryptedHeader(unsigned char* header)
{
    std::memset(header, 0, kHeaderSize);
    // What a closed plain vault shows in the bytes the disguise toggles.
    const unsigned char jump[3] = {0xEB, 0x52, 0x90};
    for (size_t i = 0; i < 3; ++i)
        header[i] = jump[i];
    header[510] = 0x55;
    header[511] = 0xAA;
    DisguiseHeader(header);
    std::memcpy(header + kEncryptedMarkOffset, kEncryptedMark, sizeof kEncryptedMark);
    // Descrambled, the field reads 0x01, 0x02, ... 0x1F, 0x01: control
    // characters only, none of them zero, so no typed password matches.
    for (size_t i = 0; i < kPwdFieldSize; ++i)
        header[PWD_OFFSET + i] = static_cast<unsigned char>((1 + i % 31) ^ 7);
}

bool IsEncryptedHeader(const unsigned char* header)
{
    return ClassifyHeader(header) == HeaderForm::Disguised &&
           std::memcmp(header + kEncryptedMarkOffset, kEncryptedMark, sizeof kEncryptedMark) == 0;
}
