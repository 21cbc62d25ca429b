<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>CAboutDlg</name>
    <message>
        <location filename="../CAboutDlg.cpp" line="+13"/>
        <source>关于 OrvKest</source>
        <translation>About OrvKest</translation>
    </message>
    <message>
        <location line="+12"/>
        <source>OrvKest，1.0 版</source>
        <translation>OrvKest, version 1.0</translation>
    </message>
    <message>
        <location line="+4"/>
        <source>版权所有 (C) 2026 OrvKest 开发者</source>
        <translation>Copyright (C) 2026 the OrvKest developers</translation>
    </message>
    <message>
        <location line="+4"/>
        <source>确定</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>CModifyPwdDlg</name>
    <message>
        <location filename="../CModifyPwdDlg.cpp" line="+31"/>
        <source>修改凯斯匣密码</source>
        <translation>Change Vault Password</translation>
    </message>
    <message>
        <location line="+7"/>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <location line="+3"/>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <location line="+3"/>
        <source>原密码：</source>
        <translation>Old password:</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>新密码：</source>
        <translation>New password:</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>确认密码：</source>
        <translation>Confirm password:</translation>
    </message>
    <message>
        <location line="+7"/>
        <source>当前凯斯匣：</source>
        <translation>Current vault:</translation>
    </message>
</context>
<context>
    <name>CNewPwdDlg</name>
    <message>
        <location filename="../CNewPwdDlg.cpp" line="+62"/>
        <source>新密码：</source>
        <translation>New password:</translation>
    </message>
    <message>
        <location line="+2"/>
        <source>确认密码：</source>
        <translation>Confirm password:</translation>
    </message>
    <message>
        <location line="+2"/>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <location line="+3"/>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>COrvKestDlg</name>
    <message>
        <location filename="../../app/COrvKestDlg.cpp" line="+55"/>
        <source>功能概述：</source>
        <translation>Overview:</translation>
    </message>
    <message>
        <location line="+1"/>
        <source><byte value="xd"/>
1.私密凯斯匣，用来存放自己的私密文件。</source>
        <translation><byte value="xd"/>
1. Private Vault keeps your private files.</translation>
    </message>
    <message>
        <location line="+1"/>
        <source><byte value="xd"/>
2.凯斯匣打开时，在我的电脑里出现“私密凯斯匣B盘”，此时它与其它C盘、D盘一样的作用，可以从里面读取或存储各种文件。</source>
        <translation><byte value="xd"/>
2. While the vault is open, the drive “Private Vault B:” appears on the computer. It works like any other drive (C:, D:): you can read files from it and store any files on it.</translation>
    </message>
    <message>
        <location line="+1"/>
        <source><byte value="xd"/>
3.凯斯匣关闭后，“私密凯斯匣”磁盘从我的电脑里消失，此时任何人无法操作和查看凯斯匣里的文件。</source>
        <translation><byte value="xd"/>
3. Once the vault is closed, the “Private Vault” drive disappears from the computer, and nobody can use or see the files in the vault.</translation>
    </message>
    <message>
        <location line="+2"/>
        <source><byte value="xd"/>
使用帮助：</source>
        <translation><byte value="xd"/>
How to use:</translation>
    </message>
    <message>
        <location line="+1"/>
        <source><byte value="xd"/>
1.打开凯斯匣，指打开指定目录下的凯斯匣，如果该目录下凯斯匣不存在，则创建指定大小的新凯斯匣，新建凯斯匣初始密码为580417。</source>
        <translation><byte value="xd"/>
1. Open Vault opens the vault in the chosen folder. If the folder holds no vault, a new vault of the given size is created there; the initial password of a new vault is 580417.</translation>
    </message>
    <message>
        <location line="+1"/>
        <source><byte value="xd"/>
2.按快捷键(Ctrl+Shift+字母O)，输入密码后，打开凯斯匣。</source>
        <translation><byte value="xd"/>
2. Press the hotkey (Ctrl+Shift+letter O) and enter the password to open the vault.</translation>
    </message>
    <message>
        <location line="+1"/>
        <source><byte value="xd"/>
3.按快捷键(Ctrl+Shift+字母C)，关闭凯斯匣。</source>
        <translation><byte value="xd"/>
3. Press the hotkey (Ctrl+Shift+letter C) to close the vault.</translation>
    </message>
    <message>
        <location line="+2"/>
        <source><byte value="xd"/>
名词解释：</source>
        <translation><byte value="xd"/>
Terms:</translation>
    </message>
    <message>
        <location line="+1"/>
        <source><byte value="xd"/>
1.凯斯匣最大容量：指凯斯匣最多存储文件的总的大小，容量越大，存放的文件越多。</source>
        <translation><byte value="xd"/>
1. Capacity: the largest total size of the files the vault can store. The larger it is, the more files the vault holds.</translation>
    </message>
    <message>
        <location line="+1"/>
        <source><byte value="xd"/>
2.凯斯匣存放位置：指凯斯匣本身放在电脑里的目录路径。</source>
        <translation><byte value="xd"/>
2. Location: the path of the folder on the computer where the vault itself is kept.</translation>
    </message>
    <message>
        <location line="+2"/>
        <source><byte value="xd"/>
郑重承诺：</source>
        <translation><byte value="xd"/>
Our promise:</translation>
    </message>
    <message>
        <location line="+1"/>
        <source><byte value="xd"/>
只要凯斯匣存在，则凯斯匣里的文件永远不会丢失。</source>
        <translation><byte value="xd"/>
As long as the vault exists, the files in it are never lost.</translation>
    </message>
    <message>
        <location line="+4"/>
        <source>请输入一个正整数。</source>
        <translation>Please enter a positive whole number.</translation>
    </message>
    <message>
        <location line="+2"/>
        <source>正在创建凯斯匣，请稍候……</source>
        <translation>Creating the vault, please wait…</translation>
    </message>
    <message>
        <location line="+2"/>
        <source>正在调整凯斯匣的大小，请稍候……</source>
        <translation>Resizing the vault, please wait…</translation>
    </message>
    <message>
        <location line="+2"/>
        <source>当前桌面不支持全局快捷键，请从托盘图标的菜单打开或关闭凯斯匣。</source>
        <translation>This desktop does not support global hotkeys. Open or close the vault from the tray icon&apos;s menu.</translation>
    </message>
    <message>
        <location line="+2"/>
        <source>快捷键已被其他程序占用：%1。请从托盘图标的菜单打开或关闭凯斯匣。</source>
        <translation>Hotkeys already taken by other programs: %1. Open or close the vault from the tray icon&apos;s menu.</translation>
    </message>
    <message>
        <location line="+3"/>
        <source>桌面为凯斯匣设定的快捷键：打开凯斯匣 %1，关闭凯斯匣 %2。</source>
        <translation>Hotkeys the desktop set for the vault: Open Vault %1, Close Vault %2.</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>未设定</source>
        <translation>not set</translation>
    </message>
    <message>
        <location line="+2"/>
        <source>桌面没有为凯斯匣设定全局快捷键，请从托盘图标的菜单打开或关闭凯斯匣。</source>
        <translation>The desktop set no global hotkeys for the vault. Open or close the vault from the tray icon&apos;s menu.</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>GNOME 只有在启用 AppIndicator 扩展后才显示托盘图标：请安装 gnome-shell-extension-appindicator 软件包，然后在“扩展”程序中启用 AppIndicator and KStatusNotifierItem Support，并重新登录。在此之前，从应用程序菜单再次启动私密凯斯匣即可打开配置窗口。</source>
        <translation>GNOME shows tray icons only with the AppIndicator extension: install the gnome-shell-extension-appindicator package, then enable AppIndicator and KStatusNotifierItem Support in the Extensions program and log in again. Until then, starting OrvKest again from the applications menu opens the configuration window.</translation>
    </message>
    <message>
        <location line="+6"/>
        <source>当前桌面不提供全局快捷键：Ctrl+Shift+O 和 Ctrl+Shift+C 只在凯斯匣的窗口处于前台时有效，请从托盘图标的菜单打开或关闭凯斯匣。</source>
        <translation>This desktop offers no global hotkeys: Ctrl+Shift+O and Ctrl+Shift+C work only while a window of the vault is in front. Open or close the vault from the tray icon&apos;s menu.</translation>
    </message>
    <message>
        <location line="+72"/>
        <source>凯斯匣配置</source>
        <translation>Vault Configuration</translation>
    </message>
    <message>
        <location line="+7"/>
        <source>凯斯匣最大容量：</source>
        <translation>Capacity:</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>凯斯匣存放位置：</source>
        <translation>Location:</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>(单位：GB)</source>
        <translation>(in GB)</translation>
    </message>
    <message>
        <location line="+8"/>
        <source>浏览</source>
        <translation>Browse</translation>
    </message>
    <message>
        <location line="+1"/>
        <location line="+467"/>
        <source>打开凯斯匣</source>
        <translation>Open Vault</translation>
    </message>
    <message>
        <location line="-466"/>
        <source>凯斯匣密码</source>
        <translation>Password…</translation>
    </message>
    <message>
        <location line="+4"/>
        <source>调整大小</source>
        <translation>Resize</translation>
    </message>
    <message>
        <location line="+40"/>
        <source>公司</source>
        <translation>Company</translation>
    </message>
    <message>
        <location line="+5"/>
        <source>网址</source>
        <translation>Website</translation>
    </message>
    <message>
        <location line="+48"/>
        <source>关于 OrvKest(&amp;A)...</source>
        <translation>&amp;About OrvKest…</translation>
    </message>
    <message>
        <location line="+124"/>
        <source>请选择凯斯匣存放的目录：</source>
        <translation>Choose the folder to keep the vault in:</translation>
    </message>
    <message>
        <location line="+245"/>
        <source>关闭凯斯匣</source>
        <translation>Close Vault</translation>
    </message>
    <message>
        <location filename="../../app/COrvKestDlg.h" line="+43"/>
        <source>OrvKest 开源项目</source>
        <translation>The OrvKest open-source project</translation>
    </message>
</context>
<context>
    <name>CPwdDlg</name>
    <message>
        <location filename="../CPwdDlg.cpp" line="+18"/>
        <source>凯斯匣密码</source>
        <translation>Vault Password</translation>
    </message>
    <message>
        <location line="+5"/>
        <source>凯斯匣密码：</source>
        <translation>Password:</translation>
    </message>
</context>
<context>
    <name>KestMessageBox</name>
    <message>
        <location filename="../KestMessageBox.cpp" line="+56"/>
        <source>确定</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>SessionWatch</name>
    <message>
        <location filename="../../app/SessionWatch.cpp" line="+156"/>
        <source>关闭打开的凯斯匣</source>
        <translation>Close the open vault</translation>
    </message>
</context>
<context>
    <name>TrayIcon</name>
    <message>
        <location filename="../../app/TrayIcon.cpp" line="+10"/>
        <source>空闲 %1 分钟后关闭凯斯匣</source>
        <translation>Close Vault After %1 Minutes Idle</translation>
    </message>
    <message>
        <location line="+11"/>
        <source>凯斯匣配置</source>
        <translation>Vault Configuration</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>打开凯斯匣	(Ctrl+Shift+O)</source>
        <translation>Open Vault	(Ctrl+Shift+O)</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>关闭凯斯匣	(Ctrl+Shift+C)</source>
        <translation>Close Vault	(Ctrl+Shift+C)</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>退出</source>
        <translation>Quit</translation>
    </message>
    <message>
        <location line="+21"/>
        <source>锁屏时关闭凯斯匣</source>
        <translation>Close Vault When Screen Locks</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>休眠或待机前关闭凯斯匣</source>
        <translation>Close Vault Before Sleep or Hibernation</translation>
    </message>
    <message>
        <location line="+1"/>
        <source>注销或关机时关闭凯斯匣</source>
        <translation>Close Vault at Log Out or Shutdown</translation>
    </message>
    <message>
        <location line="+2"/>
        <source>登录时启动</source>
        <translation>Start at Login</translation>
    </message>
    <message>
        <location line="+15"/>
        <source>私密凯斯匣</source>
        <translation>Private Vault</translation>
    </message>
</context>
</TS>
