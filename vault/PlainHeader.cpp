// SPDX-License-Identifier: GPL-3.0-or-later
#include "vault/PlainHeader.h"

#include "vault/Kest.h"

#include <cstring>

// Fills `stored` for the caller, which later writes it back through CloseHeader, whether or not
// the password matches.
bool StoredPasswordIs(const unsigned char* header, const char* password, unsigned char* stored)
{
    unsigned char typed[kPwdFieldSize];
    WipeBytes wipeTyped{typed, sizeof typed};
    const bool fits = PasswordFieldOf(password, typed);
    std::memcpy(stored, header + PWD_OFFSET, kPwdFieldSize);
    // A revealed header whose field is still the one the formatter left takes the initial
    // password's field, so the initial password opens it.
    if (ClassifyHeader(header) == HeaderForm::Revealed && PasswordFieldAsFormatted(header))
        PasswordFieldOf(kInitialPassword, stored);
    // The whole field counts, also past a byte that scrambles to zero.
    return fits && std::memcmp(typed, stored, kPwdFieldSize) == 0;
}

int CloseHeader(const PinnedImage& image, const unsigned char* stored)
{
    unsigned char header[kHeaderSize];
    if (!ReadKSTHead(image, header))
        return 0;
    // Disguised, new or unknown headers are not touched and count as closed.
    if (ClassifyHeader(header) != HeaderForm::Revealed)
        return 1;
    std::memcpy(header + PWD_OFFSET, stored, kPwdFieldSize);
    DisguiseHeader(header);
    return WriteKSTHead(image, header);
}
