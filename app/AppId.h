// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The program's application id: the name of its menu entry
// (org.orvkest.OrvKest.desktop), its Wayland app_id, the id it registers with
// the desktop portal and its name on the session bus. Desktops check it as a
// D-Bus style name: GNOME discards shortcut requests of an id without a dot.
inline constexpr const char* kAppId = "org.orvkest.OrvKest";
