// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/COrvKestApp.h"
#include "os/Secret.h"
#include "os/Translation.h"

#include <cstdio>
#include <cstring>

namespace {

const char kUsage[] =
    N_("用法: orvkest [--help] [--version]\n"
    "\n"
    "OrvKest 私密凯斯匣的桌面程序：托盘图标、配置对话框、密码对话框和全局快捷键\n"
    "（Ctrl+Shift+O 打开凯斯匣，Ctrl+Shift+C 关闭凯斯匣）。每个用户只运行一份；\n"
    "再次启动时显示正在运行的那一份的配置对话框。命令行前端是 orvkest-cli。\n");

} // namespace

int main(int argc, char** argv)
{
    // Asked of the program, not of the desktop: answered before Qt starts.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("orvkest %s\n", ORVKEST_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(os::Tr(kUsage), stdout);
            return 0;
        }
    }
    // Passwords pass through this process: no core file may keep them. It
    // becomes undumpable when it first asks for one, once the desktop portal
    // has seen it: the portal reads the caller's /proc folder to know it.
    os::ForbidCoreFiles();
    COrvKestApp theApp;
    return theApp.InitInstance(argc, argv);
}
