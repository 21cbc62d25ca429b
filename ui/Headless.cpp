// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/Headless.h"

#include <QGuiApplication>
#include <QString>

bool NoRealDisplay()
{
    const QString platform = QGuiApplication::platformName();
    // Any other platform name, including an unknown one, counts as a real display.
    return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}
