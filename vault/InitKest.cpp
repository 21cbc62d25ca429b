#include "vault/Kest.h"

#include "vault/KestImage.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

void KestFaultPoint(const char* step)
{
    const char* at = ::getenv("ORVKEST_FAULT_AT");
    if (at && std::strcmp(at, step) == 0)
        ::raise(SIGKILL);
}

int InitKest(VaultContext& ctx, const char* folder, int sizeGB)
{
    char szFullPathName[260];
    if (!TakeImgFolder(ctx, "InitKest", folder, szFullPathName))
        return 0;
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "szFullPathName=[%s]\r\n", szFullPathName);
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "InitKest;img是否存在\r\n");
    struct stat st {};
    if (::lstat(szFullPathName, &st) != 0) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "InitKest:创建img\r\n");
        if (!CreateImgFile(ctx, szFullPathName, static_cast<float>(sizeGB)))
            return 0;

        char scrambled[128] = {};
        std::strncpy(scrambled, kInitialPassword, sizeof scrambled - 1);
        ScramblePassword(scrambled);
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "InitKest:用户传入的凯斯匣密码=[%s]\r\n", kPwdMask);
        char szKsPwd[64] = {};
        std::memcpy(szKsPwd, scrambled, sizeof szKsPwd - 1);
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "InitKest:szKsPwd=[%s]\r\n", kPwdMask);

        unsigned char KestHeadBuf[kHeaderSize] = {};
        if (!ReadKSTHeadByFile(szFullPathName, KestHeadBuf)) {
            KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "InitKest:ReadKSTHeadByFile fail\r\n");
            return 0;
        }
        std::memcpy(KestHeadBuf + PWD_OFFSET, szKsPwd, kPwdFieldSize);
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "InitKest:KestHeadBuf[PWD_OFFSET]=[%s]\r\n", kPwdMask);
        if (!WriteKSTHeadByFile(szFullPathName, KestHeadBuf))
            return 0;
    }
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "InitKest:映像文件已经创建\r\n");
    return 1;
}
