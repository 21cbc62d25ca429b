// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/TerminalDialogue.h"
#include "os/Translation.h"

#include "commands/KestTexts.h"
#include "os/UniqueFd.h"

#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>

using os::Tr;

namespace {

// A line of at most kMaxLine bytes (the rest is read and dropped). The
// buffer never grows, so no copy of a password is left behind in memory
// that was given back.
constexpr size_t kMaxLine = 1024;

std::string ReadLine(int fd)
{
    std::string line;
    line.reserve(kMaxLine);
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') {
        if (line.size() < kMaxLine)
            line += c;
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// Restores the terminal's echo whatever way the read ends.
class EchoOff {
public:
    explicit EchoOff(int fd) : fd_(fd)
    {
        if (::tcgetattr(fd_, &saved_) == 0) {
            struct termios t = saved_;
            t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            active_ = ::tcsetattr(fd_, TCSAFLUSH, &t) == 0;
        }
    }
    ~EchoOff()
    {
        if (active_)
            ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int fd_;
    struct termios saved_ {};
    bool active_ = false;
};

} // namespace

std::string TerminalDialogue::ReadSecret(const char* prompt)
{
    if (passwordFromStdin_)
        return ReadLine(STDIN_FILENO);
    os::UniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!tty) {
        std::cerr << Tr("没有终端可以输入密码，请用 --password-stdin") << std::endl;
        return {};
    }
    // The spinner gives the terminal to the prompt, and goes on after it.
    const bool spinning = spinner_.joinable();
    EndLongWork();
    std::string p(prompt);
    ssize_t ignored = ::write(tty.get(), p.data(), p.size());
    std::string line;
    {
        EchoOff quiet(tty.get());
        line = ReadLine(tty.get());
    }
    ignored = ::write(tty.get(), "\n", 1);
    (void)ignored;
    if (spinning)
        BeginLongWork();
    return line;
}

std::string TerminalDialogue::AskPassword()
{
    if (!hasPreset_)
        return ReadSecret(Tr("凯斯匣密码："));
    hasPreset_ = false;
    std::string typed = preset_;
    ::explicit_bzero(preset_.data(), preset_.size());
    preset_.clear();
    return typed;
}

TerminalDialogue::~TerminalDialogue()
{
    EndLongWork();
    ::explicit_bzero(preset_.data(), preset_.size());
}

void TerminalDialogue::BeginLongWork()
{
    if (spinner_.joinable() || !::isatty(STDERR_FILENO))
        return;
    spinning_ = true;
    spinner_ = std::thread([this] {
        static const char* const kFrames[] = {"|", "/", "-", "\\"};
        std::unique_lock<std::mutex> lock(spinLock_);
        for (size_t i = 0; spinning_; ++i) {
            std::string line = std::string("\r") + kFrames[i % 4] + Tr(" 请稍候……");
            ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
            (void)ignored;
            spinStop_.wait_for(lock, std::chrono::milliseconds(120), [this] { return !spinning_; });
        }
        // The line is the spinner's alone: it goes again.
        const char clear[] = "\r\033[K";
        ssize_t ignored = ::write(STDERR_FILENO, clear, sizeof clear - 1);
        (void)ignored;
    });
}

void TerminalDialogue::EndLongWork()
{
    if (!spinner_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(spinLock_);
        spinning_ = false;
    }
    spinStop_.notify_all();
    spinner_.join();
}

// Whatever the terminal is told ends the spinner's line first.
void TerminalDialogue::ShowMessage(const std::string& text)
{
    EndLongWork();
    std::cerr << text << std::endl;
}

// After a creation the dialogs say the vault is open ("凯斯匣已经打开!"),
// which a terminal also says when an open is refused: here it says what
// happened.
void TerminalDialogue::VaultCreated(const std::string&) { ShowMessage(Tr("新的凯斯匣已创建并打开")); }

void TerminalDialogue::ShowResult(const std::string& text)
{
    EndLongWork();
    std::cout << text << std::endl;
}

void TerminalDialogue::ExplainFailure(const std::string& text)
{
    EndLongWork();
    std::cerr << Tr("（") << text << Tr("）") << std::endl;
}

bool TerminalDialogue::AskYesNo(const std::string& text, const std::string& caption)
{
    EndLongWork();
    std::cerr << caption << Tr("：") << text << std::endl;
    if (assumeYes_)
        return true;
    os::UniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!tty) {
        std::cerr << Tr("（没有终端可以回答；用 --yes 表示同意）") << std::endl;
        return false;
    }
    const char ask[] = "(y/N) ";
    ssize_t ignored = ::write(tty.get(), ask, sizeof ask - 1);
    (void)ignored;
    std::string answer = ReadLine(tty.get());
    return answer == "y" || answer == "Y" || answer == "yes";
}

bool TerminalDialogue::OfferAskToQuit(const std::string& busyText)
{
    ShowMessage(busyText);
    if (askToQuit_)
        ShowMessage(Tr(texts::kAskingToQuit));
    return askToQuit_;
}

void TerminalDialogue::MoveFocus(KestField field)
{
    // A dialog would put the cursor into the field; here it is named.
    EndLongWork();
    switch (field) {
    case KestField::Capacity:
        std::cerr << Tr("请检查：凯斯匣最大容量 (--size)") << std::endl;
        break;
    case KestField::Location:
        std::cerr << Tr("请检查：凯斯匣存放位置") << std::endl;
        break;
    default:
        break;
    }
}
