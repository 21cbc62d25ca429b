// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Opening a hyperlink's target on the desktop: the desktop's opener first,
// then the program registered for web pages, started directly. Results follow
// the old shell convention: above 32 means started, 32 or below is an error
// code that OpenErrorText turns into words.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace hyperlink {

// Error codes a failed open can give.
inline constexpr int kOutOfResources = 0;
inline constexpr int kFileNotFound = 2;      // SE_ERR_FNF
inline constexpr int kPathNotFound = 3;      // SE_ERR_PNF
inline constexpr int kAccessDenied = 5;      // SE_ERR_ACCESSDENIED
inline constexpr int kOutOfMemory = 8;       // SE_ERR_OOM
inline constexpr int kBadFormat = 11;        // ERROR_BAD_FORMAT
inline constexpr int kShare = 26;            // SE_ERR_SHARE
inline constexpr int kAssocIncomplete = 27;  // SE_ERR_ASSOCINCOMPLETE
inline constexpr int kNoAssoc = 31;          // SE_ERR_NOASSOC
inline constexpr int kStarted = 33;          // any value above 32 means success

// The size of the buffer in which the handler's command line is built.
inline constexpr size_t kCommandBufSize = 520;

// "Unable to open hyperlink:\n\n" and the text for `code`.
std::string OpenErrorText(int code);

// The error code for a failed start with `err` (an errno value).
int ErrnoToOpenCode(int err);

// Builds the command line that opens `target` with the registered command
// `registered` (a desktop entry's Exec line). A quoted field code ("%u",
// "%U", "%f", "%F" or "%1" in double quotes) is dropped with everything after
// it; else the command is cut at a bare field code; then a space and the
// target are appended. Writes at most `cap` bytes, the terminating zero
// included; returns 0 (and writes an empty string) when it does not fit.
int BuildHandlerCommand(const char* registered, const char* target, char* out, size_t cap);

// Splits a command line by the desktop entry quoting rules: blanks separate,
// double quotes group, a backslash in quotes escapes the next character.
// False for an unterminated quote or an empty line.
bool SplitCommandLine(const std::string& line, std::vector<std::string>& argv);

// The Exec line of the program registered for text/html: mimeapps.list of
// the user running the program (XDG_CONFIG_HOME, XDG_CONFIG_DIRS, XDG_DATA_HOME,
// XDG_DATA_DIRS, in that order), then defaults.list. 1 when found.
int FindWebPageHandler(std::string& execLine);

// Starts argv (argv[0] a path or a name looked up in PATH) without waiting for
// it, as the user running the program and with its environment. Returns
// kStarted or the error code of the failed start.
using LinkLauncher = std::function<int(const std::vector<std::string>& argv)>;
int Launch(const std::vector<std::string>& argv);
// Replaces the launcher (tests); an empty one restores the real one.
void SetLinkLauncher(LinkLauncher launcher);

// The whole open: xdg-open, else the web-page handler. Returns the last code.
int OpenTarget(const std::string& target);

} // namespace hyperlink
