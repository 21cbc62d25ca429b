#include "vdisk/VDisk.h"

#include "os/Process.h"
#include "vdisk/Drive.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

int FormatVirtualDisk(VaultContext& ctx)
{
    os::LoopInfo vault;
    std::string mkntfs = os::FindProgram("mkntfs");
    std::vector<std::string> argv{mkntfs.empty() ? std::string("mkntfs") : mkntfs, "-Q", "-p", "0", "-H", "0", "-S", "0",
                                  "-L", kVolumeLabel};
    bool attached = FindVaultAttachment(&vault);
    if (attached)
        argv.push_back(vault.node);
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "strBatName=[%s] szCmd=[%s]\r\n", argv[0].c_str(), os::JoinArgs(argv).c_str());
    if (!attached) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "FormatVirtualDisk:no vault device error=[%d]\r\n", ENXIO);
        return 0;
    }
    // Never format over anything: a signature of any kind means data.
    std::string found;
    Signature sig = ProbeSignature(vault.node, &found);
    if (sig != Signature::None) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "FormatVirtualDisk:refused, device=[%s] holds=[%s]\r\n",
                  vault.node.c_str(), sig == Signature::Error ? "(probe failed)" : found.empty() ? "(ambivalent)" : found.c_str());
        return 0;
    }
    if (mkntfs.empty()) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "FormatVirtualDisk:mkntfs not found error=[%d]\r\n", ENOENT);
        return 0;
    }
    int err = 0;
    int status = os::RunProgram(argv, &err);
    if (status < 0) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "FormatVirtualDisk:start failed error=[%d]\r\n", err);
        return 0;
    }
    if (status != 0)
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "FormatVirtualDisk:mkntfs status=[%d]\r\n", status);
    else
        MountVaultVolume(ctx);
    return 1;
}

int IsNtfsVolume(const char* path)
{
    std::string root = DriveName();
    if (!path || std::strlen(path) < 3)
        return 0;
    // Only the drive's root is asked, whatever lies below it in `path`.
    std::string p(path);
    std::string mp = MountPoint();
    if (p != mp && p.compare(0, root.size(), root) != 0)
        return 0;
    MountEntry top;
    if (!TopMountAt(mp, &top))
        return 0;
    if (strcasecmp(top.fsType.c_str(), "ntfs3") == 0 || strcasecmp(top.fsType.c_str(), "ntfs") == 0)
        return 1;
    if (top.fsType != "fuseblk")
        return 0;
    // fuseblk serves other file systems too: it counts when its device is
    // the vault's, or carries NTFS.
    os::LoopInfo vault;
    if (FindVaultAttachment(&vault) && IsVaultMounted(vault))
        return 1;
    return ProbeSignature(top.source) == Signature::Ntfs;
}
