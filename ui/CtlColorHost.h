// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A dialog that colours its controls: a control registered with its host
// picks its own colours first, then asks the host, which may override them
// (the host has the last word).

class QPalette;
class QWidget;

class ICtlColorHost {
public:
    virtual ~ICtlColorHost() = default;
    // Called while `control`, a static-like control, paints, after it has put
    // its own colours into `pal`.
    virtual void OnCtlColor(QWidget* control, QPalette& pal) = 0;
};
