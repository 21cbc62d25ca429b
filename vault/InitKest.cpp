// SPDX-License-Identifier: GPL-3.0-or-later
#include "vault/Kest.h"

#include "image/KestImage.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Raises SIGKILL, which cannot be caught or handled, so no destructor, flush or cleanup runs: the
// process stops exactly as an outside kill would leave it. With the variable unset, or naming
// another step, it does nothing.
void KestFaultPoint(const char* step)
{
    const char* at = ::getenv("ORVKEST_FAULT_AT");
    if (at && std::strcmp(at, step) == 0)
        ::raise(SIGKILL);
}

int InitKest(VaultContext& ctx, const char* folder, int sizeGB) { return InitKest(ctx, folder, sizeGB, nullptr); }

int InitKest(VaultContext& ctx, const char* folder, int sizeGB, KestError* why)
{
    char szFullPathName[260];
    // The folder is recorded in ctx and the path built; a folder or path that would not fit is
    // refused rather than cut short.
    if (!TakeImgFolder(ctx, "InitKest", folder, szFullPathName))
        return Fail(why, KestReason::PathTooLong, ENAMETOOLONG);
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "szFullPathName=[%s]\r\n", szFullPathName);
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "InitKest;img是否存在\r\n");
    PinnedFolder pinned;
    // PinFolder gets `why` itself, so this failure returns 0 without a Fail of its own.
    if (!PinFolder(folder, pinned, why)) {
        // No folder, so no image: the creation is tried, and fails.
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "InitKest:创建img\r\n");
        return 0;
    }
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes any entry at that name, even a dangling link, count as existing:
    // that image is left alone and the call returns 1.
    if (::fstatat(pinned.dir.get(), kImgFileName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "InitKest:创建img\r\n");
        // A new file only: a name that appears meanwhile (a link, say) makes
        // the creation fail rather than be followed.
        PinnedImage image;
        image.path = szFullPathName;
        if (!CreateImgFileIn(ctx, pinned, static_cast<float>(sizeGB), image.fd))
            return FailErrno(why, errno, KestReason::IoError, szFullPathName);
        ::flock(image.fd.get(), LOCK_EX | LOCK_NB);

        char scrambled[128] = {};
        // strncpy into a zeroed buffer keeps its last byte zero, so ScramblePassword stops inside
        // it.
        std::strncpy(scrambled, kInitialPassword, sizeof scrambled - 1);
        ScramblePassword(scrambled);
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "InitKest:用户传入的凯斯匣密码=[%s]\r\n", kPwdMask);
        char szKsPwd[64] = {};
        // Copies 63 bytes and keeps the last one zero; a short password leaves zeros after it.
        std::memcpy(szKsPwd, scrambled, sizeof szKsPwd - 1);
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "InitKest:szKsPwd=[%s]\r\n", kPwdMask);

        unsigned char KestHeadBuf[kHeaderSize] = {};
        if (!ReadKSTHead(image, KestHeadBuf)) {
            KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "InitKest:ReadKSTHeadByFile fail\r\n");
            return Fail(why, KestReason::IoError, errno);
        }
        // Only the first kPwdFieldSize (32) bytes go in, at PWD_OFFSET, which fills bytes 424 to
        // 455.
        std::memcpy(KestHeadBuf + PWD_OFFSET, szKsPwd, kPwdFieldSize);
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "InitKest:KestHeadBuf[PWD_OFFSET]=[%s]\r\n", kPwdMask);
        if (!WriteKSTHead(image, KestHeadBuf))
            return FailErrno(why, errno);
    }
    // Also reached when the image already existed.
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "InitKest:映像文件已经创建\r\n");
    return 1;
}
