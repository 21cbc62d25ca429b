// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A closed plain vault's sector 0 as the steps that change its volume
// (repair, resize) use it: the password it keeps, and its closed form.

#include "image/KestImage.h"

#include <string.h>

#include <cstddef>

// Wipes a buffer that held a password when the scope ends.
struct WipeBytes {
    unsigned char* p;
    size_t n;
    ~WipeBytes() { ::explicit_bzero(p, n); }
};

// The password field that `header` keeps, into `stored` (kPwdFieldSize
// bytes): a volume fresh from the formatter, before the first open copied
// the password in, keeps the initial one. True when `password` is it.
bool StoredPasswordIs(const unsigned char* header, const char* password, unsigned char* stored);

// Puts the closed form back: the field holds `stored`, sector 0 disguised.
// A header that is not revealed is left as it is.
int CloseHeader(const PinnedImage& image, const unsigned char* stored);
