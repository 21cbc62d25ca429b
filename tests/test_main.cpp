// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    // Run by root through sudo or pkexec, the engine would act for the user
    // who asked; the tests make their own folders as root and name a user
    // only where they mean one.
    for (const char* name : {"SUDO_UID", "SUDO_GID", "PKEXEC_UID"})
        ::unsetenv(name);
    // The tests compare the program's texts as written, in Chinese: the
    // language a C locale gets. A test of another language sets its own.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"})
        ::unsetenv(name);
    ::setenv("LANG", "C.UTF-8", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
