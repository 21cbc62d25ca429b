// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Whether the program runs without a real display.

// True on Qt's platforms without any screen (offscreen, minimal): no window
// is ever seen there, and there is no notification area to put an icon in.
bool NoRealDisplay();
