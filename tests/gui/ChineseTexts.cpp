// SPDX-License-Identifier: GPL-3.0-or-later
// The dialog tests check the program's Chinese texts: they run in the C
// locale whatever the developer's own language, set before main(), before
// Qt or the program has read the environment or translated anything.

#include <cstdlib>

namespace {

const bool kChinese = [] {
    ::setenv("LANG", "C.UTF-8", 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::unsetenv("LANGUAGE");
    return true;
}();

} // namespace
