// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The two kinds of vault (VaultVolume.h says what each step does).

#include "vault/VaultVolume.h"

// The plain kind. It overrides every pure virtual of VaultVolume, so it can be instantiated, and
// final stops any other class from deriving from it.
class PlainVolume final : public VaultVolume {
public:
    // kind() is the only member defined inline. Every other override is defined in a source file,
    // and override makes the compiler check each signature against the base.
    VaultKind kind() const override { return VaultKind::Plain; }
    int Create(VaultContext& ctx, const char* folder, const NewVaultPlan& plan, const char* password,
               KestError* why) const override;
    int Unlock(VaultContext& ctx, const PinnedImage& image, const char* password, OpeningVault& open,
               KestError* why) const override;
    int Format(VaultContext& ctx, const PinnedImage& image, OpeningVault& open, KestError* why) const override;
    int Seal(VaultContext& ctx, OpeningVault& open, KestError* why) const override;
    void Abandon(VaultContext& ctx, const PinnedImage& image, const OpeningVault& open) const override;
    // It keeps the base's full parameter list even though a plain vault's check needs no password.
    // Unlike CheckVault, `deep` has no default here, so a caller using this class directly must
    // pass it.
    int Check(VaultContext& ctx, const char* folder, const char* password, bool repair, int& clean,
              std::string* report, KestError* why, DeepReadResult* deep) const override;
    int Resize(VaultContext& ctx, const PinnedImage& image, const unsigned char* header, const char* password,
               uint64_t bytes, KestError* why) const override;
    int CheckPassword(const std::string& loopNode, std::string_view password, KestError* why) const override;
    PasswordChangeResult ChangePassword(const std::string& loopNode, std::string_view oldPassword,
                                        std::string_view newPassword, KestError* why) const override;
};

// The encrypted kind, with the same ten overrides as PlainVolume. Its Create and its Check both
// need the password that a plain vault can do without.
class EncryptedVolume final : public VaultVolume {
public:
    // Like PlainVolume, this is a fixed answer and reads nothing from the image.
    VaultKind kind() const override { return VaultKind::Encrypted; }
    int Create(VaultContext& ctx, const char* folder, const NewVaultPlan& plan, const char* password,
               KestError* why) const override;
    int Unlock(VaultContext& ctx, const PinnedImage& image, const char* password, OpeningVault& open,
               KestError* why) const override;
    int Format(VaultContext& ctx, const PinnedImage& image, OpeningVault& open, KestError* why) const override;
    int Seal(VaultContext& ctx, OpeningVault& open, KestError* why) const override;
    void Abandon(VaultContext& ctx, const PinnedImage& image, const OpeningVault& open) const override;
    int Check(VaultContext& ctx, const char* folder, const char* password, bool repair, int& clean,
              std::string* report, KestError* why, DeepReadResult* deep) const override;
    int Resize(VaultContext& ctx, const PinnedImage& image, const unsigned char* header, const char* password,
               uint64_t bytes, KestError* why) const override;
    // Both password calls take the drive's loop node rather than a folder or image. They therefore
    // apply only to an open vault whose loop device is bound.
    int CheckPassword(const std::string& loopNode, std::string_view password, KestError* why) const override;
    PasswordChangeResult ChangePassword(const std::string& loopNode, std::string_view oldPassword,
                                        std::string_view newPassword, KestError* why) const override;
};
