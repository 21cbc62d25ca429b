// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The two ends of the conversation with the root helper: the helper's loop
// that answers requests with a backend of its own, and the front ends'
// backend that asks it.

#include "commands/HelperProtocol.h"
#include "commands/KestBackend.h"
#include "os/Process.h"
#include "os/UniqueFd.h"

#include <memory>
#include <string>
#include <vector>

// Answers requests on `fd` (a stream socket) with `backend` until the other
// side closes it. Trusts nothing: a malformed or oversized message ends the
// conversation; a request with a field out of range is refused. 0 when the
// other side ended it, 1 when a malformed message did.
int ServeHelper(int fd, IKestBackend& backend);

// The drive work done by the root helper.
// Why a helper started through pkexec that ended with `exitStatus` never
// answered: the user dismissed the question, there is no system bus or no
// polkit to ask, or the answer was no.
std::string WhyHelperDidNotStart(int exitStatus);

class HelperBackend : public IKestBackend {
public:
    // Starts `command` (e.g. {"pkexec", helper}) with its standard input and
    // output on a socket pair, and checks that it answers. Empty, with the
    // reason in `why`, when it cannot be started or does not answer (pkexec
    // refused, the user dismissed the authentication).
    static std::unique_ptr<HelperBackend> Start(const std::vector<std::string>& command, KestError& why);
    // Talks over an existing channel (tests).
    explicit HelperBackend(os::UniqueFd channel, os::ChildProcess child = {});
    ~HelperBackend() override;

    DetachResult Detach(KestError& why) override;
    int Open(const std::string& folder, const std::string& gbkPassword, const NewVaultPlan& plan,
             KestError& why) override;
    int CheckPassword(const std::string& gbk, KestError& why) override;
    PasswordChangeResult ChangePassword(const std::string& oldGbk, const std::string& newGbk, KestError& why) override;
    DetachResult Close(KestError& why) override;
    int Compact(uint64_t& trimmed, KestError& why) override;
    int Status(KestStatus& status) override;
    int Check(const std::string& folder, const std::string& gbkPassword, bool repair, bool deep, CheckOutcome& outcome,
              KestError& why) override;
    int Resize(const std::string& folder, const std::string& gbkPassword, unsigned sizeGB, KestError& why) override;
    int BackupHeader(const std::string& folder, const std::string& file, KestError& why) override;
    int RestoreHeader(const std::string& folder, const std::string& file, KestError& why) override;
    pid_t pid() const { return child_.pid(); }
    // Lets the helper go and waits for it: its exit status.
    int End();
    // False once the channel broke (the helper ended): start a new one.
    bool alive() const { return channel_.valid(); }

private:
    // Sends `request` and waits for the reply; on a broken channel the reply
    // is rc -1 with NoHelper.
    HelperMessage Ask(const HelperMessage& request, KestError& why);

    os::UniqueFd channel_;
    os::ChildProcess child_;
};

// The helper program to start: ORVKEST_HELPER, else the installed one.
std::string HelperProgramPath();

// The command that starts the helper as root for this user: pkexec and the
// helper, or the helper alone when we are root already.
std::vector<std::string> HelperCommand();
