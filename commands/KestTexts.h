// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The program's messages, UTF-8, in Chinese: os::Tr() gives them in the
// user's language where they are shown.

#include "os/Translation.h"

namespace texts {

inline constexpr const char* kAlreadyOpen = N_("凯斯匣已经打开!");
inline constexpr const char* kMissingVault = N_("凯斯匣不存在，请在凯斯匣配置界面中点击“打开凯斯匣”按钮来创建新文件!");
inline constexpr const char* kWrongPassword = N_("凯斯匣密码错误!");
inline constexpr const char* kReadPasswordError = N_("读取凯斯匣密码错误!");
inline constexpr const char* kOpenFailed = N_("凯斯匣打开失败!");
inline constexpr const char* kBadSize = N_("凯斯匣大小不合适!");
inline constexpr const char* kNoFolder = N_("凯斯匣路径不存在!");
inline constexpr const char* kFirstOpenQuestion = N_("首次打开凯斯匣可能需要稍长时间，继续吗？");
inline constexpr const char* kNotice = N_("提示");
inline constexpr const char* kCreateFailed = N_("凯斯匣创建失败!");
inline constexpr const char* kOpenFirst = N_("请先打开凯斯匣后，再修改密码");
inline constexpr const char* kEnterOldPwd = N_("请输入原密码!");
inline constexpr const char* kEnterNewPwd = N_("请输入新密码!");
inline constexpr const char* kEnterConfirmPwd = N_("请输入确认密码!");
inline constexpr const char* kPwdMismatch = N_("两次密码输入不一致!");
inline constexpr const char* kPwdTooLong = N_("密码太长!");
// Why a new password cannot be stored: the reason line beside the message.
inline constexpr const char* kPwdNotStorable =
    N_("凯斯匣只能保存 GBK 中的可打印字符：表情符号、制表符等控制字符和无效的 UTF-8 都不能用在密码中");
inline constexpr const char* kPwdLimit = N_("密码最多 32 字节（GBK 编码：一个汉字占 2 字节）");
inline constexpr const char* kOldPwdWrong = N_("原密码错误!");
inline constexpr const char* kWritePasswordError = N_("写取凯斯匣密码错误!");
inline constexpr const char* kPwdChanged = N_("凯斯匣密码修改成功!");
inline constexpr const char* kServiceFailed = N_("系统核心服务启动失败!");
// A close refused because programs still hold files on the drive; the
// programs' names follow.
inline constexpr const char* kBusyPrefix = N_("凯斯匣正在使用中，无法关闭!请先关闭以下程序：");
// The busy message's choice that asks those programs to quit.
inline constexpr const char* kAskToQuit = N_("请这些程序退出");
// Said while the programs are asked and given a few seconds to end.
inline constexpr const char* kAskingToQuit = N_("正在请这些程序退出……");
// Programs of the busy message that were not asked: another user's, or no
// longer the process that held the files. Their names follow.
inline constexpr const char* kNotAskedPrefix = N_("以下程序属于其他用户，或已不是原来的进程，没有请它们退出：");

// Another command (another program, or another user's) has the drive and
// did not let go in time.
inline constexpr const char* kDriveBusy = N_("凯斯匣正被另一个程序操作，请稍后再试!");
inline constexpr const char* kCloseFailed = N_("凯斯匣关闭失败!");
// Follows the reason when a close could not flush the vault into its image.
inline constexpr const char* kNotFlushed = N_("凯斯匣仍然打开，其中的数据尚未全部写入凯斯匣文件");
// The drive holds another user's open vault: one drive per machine.
inline constexpr const char* kDriveOtherUser = N_("凯斯匣驱动器正被另一个用户使用，请稍后再试!");

// Asked before a vault is created that could outgrow its disk: the
// capacity and the free space, in GB.
inline constexpr const char* kLittleSpaceQuestion =
    N_("凯斯匣最大容量 %u GB，但该位置只剩 %s GB 可用空间。存满之前磁盘就会用完，届时新写入的文件无法保存。继续吗？");

// Encrypted vaults: the choice where a vault is created, the one line that
// says what it means, the question before the creation (which also tells
// once of the header backup), and the refusal where the kernel cannot.
inline constexpr const char* kEncryptChoice = N_("加密凯斯匣");
inline constexpr const char* kEncryptMeaning = N_("只有本程序在 Linux 上能打开加密的凯斯匣；密码遗忘后无法找回。");
inline constexpr const char* kEncryptQuestion =
    N_("将创建加密的凯斯匣：只有本程序在 Linux 上能打开它；密码遗忘后无法找回。\n"
    "加密头损坏会使其中的全部文件无法读取：创建后请用 orvkest-cli backup-header FILE "
    "备份加密头，并把备份保存在凯斯匣以外的地方。\n首次打开可能需要稍长时间，继续吗？");
inline constexpr const char* kEncryptUnavailable = N_("本机不能创建加密的凯斯匣!");
inline constexpr const char* kNewVaultPassword = N_("设置加密凯斯匣的密码");
inline constexpr const char* kHeaderBackedUp = N_("加密头已备份。");
inline constexpr const char* kHeaderBackupFailed = N_("加密头备份失败!");
inline constexpr const char* kHeaderRestored = N_("加密头已恢复。");
inline constexpr const char* kHeaderRestoreFailed = N_("加密头恢复失败!");
// A new encrypted vault may give the space of deleted files back to the
// disk: the choice, and the one line that says what it reveals.
inline constexpr const char* kTrimChoice = N_("归还已删除的空间");
inline constexpr const char* kTrimMeaning = N_("归还空间后，能看到凯斯匣文件的人会看出卷中哪些块是空的；不选时空间不归还。");
// What the configuration dialog's resize button does.
inline constexpr const char* kResizeMeaning =
    N_("把已关闭的凯斯匣调整为左边填写的大小（GB）：需要它的密码；缩小时最多缩到其中数据所需的大小。");

// Check and repair of a closed vault's volume.
inline constexpr const char* kCheckClean = N_("凯斯匣检查完毕，没有发现问题。");
inline constexpr const char* kCheckProblems = N_("凯斯匣的卷不一致，需要修复。");
inline constexpr const char* kCheckFailed = N_("凯斯匣检查失败!");
inline constexpr const char* kRepairQuestion =
    N_("凯斯匣的卷不一致，无法打开。现在修复吗？（修复不改变密码，也不会格式化）");
inline constexpr const char* kRepairDone = N_("凯斯匣修复完成!");
// compact (the command line).
inline constexpr const char* kCompacted = N_("已把凯斯匣中已删除文件的空间归还给磁盘");
inline constexpr const char* kCompactFailed = N_("凯斯匣的空间未能归还");
inline constexpr const char* kNotOpenToCompact = N_("凯斯匣没有打开：只有打开的凯斯匣能归还空间");
inline constexpr const char* kResized = N_("凯斯匣的大小已调整为 %u GB");
inline constexpr const char* kResizeFailed = N_("凯斯匣大小调整失败!");
inline constexpr const char* kRepairFailed = N_("凯斯匣修复失败!");

// The vault closed by itself, or would not; %1 is why (one of the causes
// below), %2 the programs that hold files there, or what went wrong.
inline constexpr const char* kAutoClosed = N_("凯斯匣已自动关闭（%1）。");
inline constexpr const char* kAutoCloseBusy =
    N_("凯斯匣未能自动关闭（%1）：以下程序正在使用其中的文件：%2。这些程序退出后或屏幕解锁时将再次尝试关闭。");
inline constexpr const char* kAutoCloseFailed = N_("凯斯匣未能自动关闭（%1）：%2。");
inline constexpr const char* kCauseLock = N_("屏幕已锁定");
inline constexpr const char* kCauseSleep = N_("电脑即将休眠或待机");
inline constexpr const char* kCauseLogout = N_("会话即将结束或电脑即将关机");
inline constexpr const char* kCauseIdle = N_("已有 %1 分钟无人使用");
// A close the user asked for, refused: the programs follow.
inline constexpr const char* kCloseRefusedNotice = N_("凯斯匣未能关闭：以下程序正在使用其中的文件：%1。");

// The auto-close settings and the start-at-login entry.
inline constexpr const char* kSettingsReadFailed = N_("读取凯斯匣设置失败!");
inline constexpr const char* kSettingsSaveFailed = N_("凯斯匣设置保存失败!");

} // namespace texts

#include "context/KestError.h"

#include <string>

// The programs that hold files, as messages name them: "name (进程 PID)",
// joined by "、".
std::string HoldersText(const std::vector<BusyHolder>& holders);

// Why a command failed, in words: one place for every reason. Empty for
// KestReason::None.
std::string ReasonText(const KestError& why);
