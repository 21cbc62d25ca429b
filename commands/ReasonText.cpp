// SPDX-License-Identifier: GPL-3.0-or-later
#include "commands/KestTexts.h"
#include "os/Translation.h"

#include "os/FileLock.h"
#include "drive/Drive.h"

#include <cstring>

using os::Tr;

// Builds the holders list for messages. Each holder becomes its command, the translated " (进程 "
// marker, its pid and a closing parenthesis. For holders a (pid 10) and b (pid 20) the text is "a
// (进程 10)、b (进程 20)". An empty vector gives an empty string, which the callers below check for
// before using this.
std::string HoldersText(const std::vector<BusyHolder>& holders)
{
    std::string text;
    for (const auto& h : holders) {
        // The separator goes before each entry but the first. Whether an entry is first is read
        // from the text built so far, which is never empty after an entry, since every entry holds
        // at least the marker.
        if (!text.empty())
            text += Tr("、");
        text += h.command + Tr(" (进程 ") + std::to_string(h.pid) + ")";
    }
    return text;
}

namespace {

// Adds the detail after a translated full-width colon only when there is one, so a reason without
// detail reads as its bare sentence and never ends in a dangling colon.
std::string WithDetail(const char* text, const std::string& detail)
{
    return detail.empty() ? std::string(text) : std::string(text) + Tr("：") + detail;
}

} // namespace

// Turns each KestReason into one translated sentence. Reasons that carry context pass why.detail,
// why.holders or why.err into it; the others ignore those fields even when they are set.
std::string ReasonText(const KestError& why)
{
    switch (why.reason) {
    case KestReason::None:
        return {};
    case KestReason::WrongPassword:
        return Tr("密码不正确");
    case KestReason::NoVault:
        return WithDetail(Tr("目录中没有凯斯匣文件"), why.detail);
    case KestReason::NoFolder:
        return WithDetail(Tr("目录不存在"), why.detail);
    case KestReason::PathTooLong:
        return Tr("路径太长");
    case KestReason::NotAFile:
        return WithDetail(Tr("凯斯匣文件不是普通文件（符号链接、管道或设备），已拒绝"), why.detail);
    case KestReason::AccessDenied:
        return WithDetail(Tr("没有读写权限"), why.detail);
    case KestReason::InUse:
        return WithDetail(Tr("凯斯匣文件正被其他程序使用"), why.detail);
    case KestReason::ForeignMount:
        // The mount point is spliced in before WithDetail, which takes a C string. The temporary
        // string lasts to the end of the full expression, so its pointer stays valid while
        // WithDetail copies it.
        return WithDetail((Tr("驱动器目录 ") + MountPoint() + Tr(" 上已挂载了其他文件系统")).c_str(), why.detail);
    case KestReason::DriveTaken:
        return WithDetail(Tr("驱动器已被另一个凯斯匣占用"), why.detail);
    case KestReason::NoLoopDriver:
        return Tr("无法使用 loop 设备（需要 root 权限和 loop 驱动）");
    case KestReason::NoFuse:
        return Tr("没有 /dev/fuse");
    case KestReason::NoNtfs3g:
        return Tr("找不到 ntfs-3g");
    case KestReason::NoMkntfs:
        return Tr("找不到 mkntfs");
    case KestReason::MountFailed:
        return Tr("NTFS 卷无法挂载（卷可能不一致）");
    case KestReason::NotFormattable:
        return Tr("凯斯匣中已有数据，但不是可挂载的 NTFS 卷：为保护数据，没有格式化");
    case KestReason::DamagedHeader:
        return Tr("凯斯匣文件头已损坏");
    case KestReason::Busy:
        // The kernel may hold the volume for a moment with no program to
        // name: then it says only that the volume is still busy.
        return why.holders.empty() ? std::string(Tr("凯斯匣仍在使用中，请稍后再试"))
                                   : Tr("以下程序仍在使用其中的文件：") + HoldersText(why.holders);
    // Has the same shape as Busy. With no holders the sentence simply stops; otherwise the
    // programs holding the command lock follow the colon.
    case KestReason::LockTimeout:
        return why.holders.empty() ? std::string(Tr("另一个凯斯匣命令仍在进行"))
                                   : Tr("另一个凯斯匣命令仍在进行：") + HoldersText(why.holders);
    case KestReason::UnsafeLockDir:
        return WithDetail(Tr("锁目录不安全（其他用户可写）或无法创建"), why.detail);
    case KestReason::DiskFull:
        return Tr("存放凯斯匣的磁盘已满，请腾出空间后再试");
    case KestReason::IoError:
        // An err of zero means no system error code was kept, so the detail is empty and only the
        // generic words remain. Otherwise strerror supplies the system's own text for that code.
        return WithDetail(Tr("读写错误"), why.err ? std::strerror(why.err) : std::string());
    case KestReason::NotOpen:
        return Tr("凯斯匣没有打开");
    case KestReason::StillAttached:
        return WithDetail(Tr("凯斯匣的设备未能释放"), why.detail);
    case KestReason::NoNtfsfix:
        return Tr("找不到 ntfsfix");
    case KestReason::RepairFailed:
        return Tr("ntfsfix 无法修复该卷");
    case KestReason::OtherUsersDrive:
        return WithDetail(Tr("驱动器正被另一个用户的凯斯匣使用"), why.detail);
    case KestReason::NoHelper:
        return WithDetail(Tr("无法启动或联系管理员权限助手"), why.detail);
    case KestReason::BadRequest:
        return WithDetail(Tr("管理员权限助手拒绝了请求"), why.detail);
    case KestReason::UnsafeSettingsFile:
        return WithDetail(Tr("设置文件不是当前用户自己的普通文件（符号链接、管道、设备、目录、其他用户的或其他用户可写的文件），已拒绝"),
                          why.detail);
    case KestReason::SettingsTooLarge:
        return WithDetail(Tr("设置文件太大，已拒绝"), why.detail);
    case KestReason::BadSettingValue:
        return WithDetail(Tr("设置值超出范围"), why.detail);
    case KestReason::NoDesktopProgram:
        return WithDetail(Tr("找不到桌面程序（需要可执行文件的绝对路径）"), why.detail);
    case KestReason::NoDmCrypt:
        return WithDetail(Tr("本机内核不支持加密凯斯匣（没有 dm-crypt）"), why.detail);
    case KestReason::NotEncrypted:
        return Tr("该凯斯匣未加密，没有加密头");
    case KestReason::BadHeaderBackup:
        return WithDetail(Tr("该文件不是这个凯斯匣的加密头备份"), why.detail);
    case KestReason::EncryptedVault:
        return Tr("这是加密的凯斯匣：需要它的密码，并由管理员权限助手解锁");
    case KestReason::TrimRefused:
        // Like IoError, the kernel's error code becomes the detail only when it is nonzero.
        return WithDetail(Tr("凯斯匣的卷不接受修剪，空间无法归还"), why.err ? std::strerror(why.err) : std::string());
    case KestReason::VaultIsOpen:
        return Tr("凯斯匣正在打开：请先关闭它");
    case KestReason::SizeOutOfRange:
        return Tr("凯斯匣的大小应为 1 到 1024 GB");
    case KestReason::ShrinkBelowData:
        return WithDetail(Tr("凯斯匣中的数据需要更多空间，无法缩小到这个大小；最小可缩小到（GB）"), why.detail);
    case KestReason::ResizeFailed:
        return WithDetail(Tr("ntfsresize 无法调整卷的大小"), why.detail);
    case KestReason::FileExists:
        return WithDetail(Tr("文件已存在，不会覆盖"), why.detail);
    }
    // Reached only for a value outside the listed cases, such as one cast from an integer. It
    // gives the same empty text as None.
    return {};
}
