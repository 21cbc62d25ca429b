// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The drive work done in this process, which must be root's: the command
// line run by root, and the root helper, use it; the desktop program never
// links it.

#include "commands/KestBackend.h"

class LocalBackend : public IKestBackend {
public:
    explicit LocalBackend(VaultContext& ctx = GetVaultContext()) : ctx_(ctx) {}
    DetachResult Detach(KestError& why) override;
    int Open(const std::string& folder, const std::string& gbkPassword, const NewVaultPlan& plan,
             KestError& why) override;
    int CheckPassword(const std::string& gbk, KestError& why) override;
    PasswordChangeResult ChangePassword(const std::string& oldGbk, const std::string& newGbk, KestError& why) override;
    DetachResult Close(KestError& why) override;
    int Compact(uint64_t& trimmed, KestError& why) override;
    int Status(KestStatus& status) override;
    int Check(const std::string& folder, const std::string& gbkPassword, bool repair, bool deep,
              CheckOutcome& outcome, KestError& why) override;
    int Resize(const std::string& folder, const std::string& gbkPassword, unsigned sizeGB, KestError& why) override;
    int BackupHeader(const std::string& folder, const std::string& file, KestError& why) override;
    int RestoreHeader(const std::string& folder, const std::string& file, KestError& why) override;

private:
    VaultContext& ctx_;
};

