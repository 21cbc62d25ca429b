// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The one process-wide record of the vault, and the trace lines that every
// engine routine writes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

// The vault image's file name in its folder.
inline constexpr const char* kImgFileName = "MyKest.KST";

struct VaultContext {
    char szImgFolder[260];   // folder that holds MyKest.KST
    uint32_t dwImgSizeLow;   // size of the image created last, low half
    uint32_t dwImgSizeHigh;  // and high half
    char szLogBuf[4096];     // trace lines are formatted here
    uint32_t bMounted;       // nonzero after a fully successful open
};

// The one context of the process; zeroed on first use.
VaultContext& GetVaultContext();

// Shown in place of any password, scrambled or not, in a trace line.
inline constexpr const char* kPwdMask = "******";

// Formats one trace line into `buf` (never more than `cap` bytes) and hands it
// to the trace sink.
void KestTrace(char* buf, size_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Where trace lines go. The default sink sends each line to syslog at debug
// priority, and also to standard error when ORVKEST_TRACE=stderr.
using TraceSink = std::function<void(std::string_view line)>;
void SetTraceSink(TraceSink sink); // an empty sink restores the default
