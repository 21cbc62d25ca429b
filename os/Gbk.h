// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Conversion between the desktop's UTF-8 and code page 936 (GBK), the
// encoding in which passwords are measured, scrambled and stored.

#include <string>
#include <string_view>

namespace os {

// Converts UTF-8 text to GBK bytes. Returns 0 (and leaves `out` empty) when the
// text is not valid UTF-8 or holds a character that GBK cannot encode.
int Utf8ToGbk(std::string_view utf8, std::string& out);

// Converts GBK bytes to UTF-8. Returns 0 when the bytes are not valid GBK.
int GbkToUtf8(std::string_view gbk, std::string& out);

} // namespace os
