// SPDX-License-Identifier: GPL-3.0-or-later
#include "vdisk/VDisk.h"

#include "os/Process.h"
#include "vdisk/CryptVolume.h"
#include "drive/Drive.h"

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// Formats the device the vault is attached to now. Without an attachment the node is empty and
// FormatVaultDevice refuses with ENXIO; -1 skips the image data check.
int FormatVirtualDisk(VaultContext& ctx)
{
    os::LoopInfo vault;
    bool attached = FindVaultAttachment(&vault);
    return FormatVaultDevice(ctx, attached ? VaultVolumeNode(vault) : std::string(), -1);
}

namespace {

// True when the image holds data past its first block: a new image holds
// nothing but its header there (it is sparse), a volume always does.
bool HoldsData(int imageFd, uint64_t dataFrom)
{
    struct stat st {};
    // A failed fstat counts as data, so an image that cannot be inspected is never formatted.
    if (::fstat(imageFd, &st) != 0)
        return true;
    // With dataFrom 0 the check starts past the first block: for st_blksize 512 that is offset
    // 4096, for 8192 it is 8192.
    off_t from = dataFrom ? static_cast<off_t>(dataFrom) : std::max<off_t>(st.st_blksize, 4096);
    if (from >= st.st_size)
        return false;
    // SEEK_DATA finds the next allocated byte at or after `from`; only ENXIO proves everything
    // from there to the end is a hole, and any other failure counts as data.
    off_t at = ::lseek(imageFd, from, SEEK_DATA);
    return !(at < 0 && errno == ENXIO);
}

} // namespace

int FormatVaultDevice(VaultContext& ctx, const std::string& node, int imageFd, KestError* why, uint64_t dataFrom)
{
    std::string mkntfs = os::FindProgram("mkntfs");
    std::vector<std::string> argv{mkntfs.empty() ? std::string("mkntfs") : mkntfs, "-Q", "-p", "0", "-H", "0", "-S", "0",
                                  "-L", kVolumeLabel};
    if (!node.empty())
        argv.push_back(node);
    // The command is logged even when mkntfs was not found, with the bare name in argv[0], so the
    // trace shows what would have run.
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "strBatName=[%s] szCmd=[%s]\r\n", argv[0].c_str(), os::JoinArgs(argv).c_str());
    if (node.empty()) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "FormatVirtualDisk:no vault device error=[%d]\r\n", ENXIO);
        return Fail(why, KestReason::StillAttached, ENXIO);
    }
    // Never format over anything: a signature of any kind means data, and so
    // does anything written past the header.
    std::string found;
    Signature sig = ProbeSignature(node, &found);
    if (sig != Signature::None) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "FormatVirtualDisk:refused, device=[%s] holds=[%s]\r\n",
                  node.c_str(), sig == Signature::Error ? "(probe failed)" : found.empty() ? "(ambivalent)" : found.c_str());
        return Fail(why, KestReason::NotFormattable, 0, found);
    }
    // The signature probe runs first, so when both checks would refuse, the reason names what the
    // probe found.
    if (imageFd >= 0 && HoldsData(imageFd, dataFrom)) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "FormatVirtualDisk:refused, device=[%s] holds=[data]\r\n", node.c_str());
        return Fail(why, KestReason::NotFormattable, 0, "data");
    }
    if (mkntfs.empty()) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "FormatVirtualDisk:mkntfs not found error=[%d]\r\n", ENOENT);
        return Fail(why, KestReason::NoMkntfs, ENOENT);
    }
    int err = 0;
    int status = os::RunProgram(argv, &err);
    if (status < 0) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "FormatVirtualDisk:start failed error=[%d]\r\n", err);
        return Fail(why, KestReason::NoMkntfs, err);
    }
    // A nonzero mkntfs status is only logged and the result is still 1; the volume is mounted only
    // after status 0.
    if (status != 0)
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "FormatVirtualDisk:mkntfs status=[%d]\r\n", status);
    else
        MountVaultDevice(ctx, node, why);
    return 1;
}

