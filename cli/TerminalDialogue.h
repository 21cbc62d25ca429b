// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The commands' dialogue on a terminal: messages on standard error, passwords
// from the terminal without echo or, on request, from standard input.

#include "commands/KestCommands.h"
#include "os/Translation.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class TerminalDialogue : public IKestDialogue {
public:
    // `askToQuit`: a close refused by programs holding files asks them to
    // quit (--ask-programs-to-quit) instead of only naming them.
    TerminalDialogue(bool passwordFromStdin, bool assumeYes, bool askToQuit = false)
        : passwordFromStdin_(passwordFromStdin), assumeYes_(assumeYes), askToQuit_(askToQuit)
    {
    }
    ~TerminalDialogue() override;
    TerminalDialogue(const TerminalDialogue&) = delete;
    TerminalDialogue& operator=(const TerminalDialogue&) = delete;

    // The password typed before the command began, when one was given
    // (PresetPassword), else one read now.
    std::string AskPassword() override;
    // The answer to the next password question: read before anything of
    // the drive changed, so that input that can open nothing closes nothing.
    void PresetPassword(const std::string& typed) { preset_ = typed; hasPreset_ = true; }
    // Nothing typed at all (standard input ended) counts as dismissed.
    bool AskNewPassword(std::string& password, std::string& confirm) override
    {
        password = ReadSecret(os::Tr("新密码："));
        confirm = ReadSecret(os::Tr("确认密码："));
        return !password.empty() || !confirm.empty();
    }
    void ShowMessage(const std::string& text) override;
    void ExplainFailure(const std::string& text) override;
    void VaultCreated(const std::string& text) override;
    void ShowResult(const std::string& text) override;
    bool AskYesNo(const std::string& text, const std::string& caption) override;
    bool OfferAskToQuit(const std::string& busyText) override;
    void MoveFocus(KestField field) override;
    // Long work (a creation, a repair, a resize) turns a spinner on standard
    // error while it lasts, when that is a terminal; nothing otherwise.
    void BeginLongWork() override;
    void EndLongWork() override;

    // Reads one secret line after `prompt`; empty on end of input.
    std::string ReadSecret(const char* prompt);

private:
    bool passwordFromStdin_;
    bool assumeYes_;
    bool askToQuit_;
    std::string preset_;
    bool hasPreset_ = false;
    std::mutex spinLock_;
    std::condition_variable spinStop_;
    bool spinning_ = false;
    std::thread spinner_;
};
