// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/KestIcon.h"

QIcon KestIcon()
{
    // Built on the first call only (static initialisation is thread-safe); later calls return the
    // stored icon.
    static const QIcon icon = [] {
        QIcon i;
        for (int size : {16, 24, 32, 48, 64, 128, 256})
            i.addFile(QStringLiteral(":/orvkest/icons/%1x%1/orvkest.png").arg(size), QSize(size, size));
        return i;
    }();
    return icon;
}
