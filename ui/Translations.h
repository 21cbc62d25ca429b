// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The desktop program's texts in the user's language. They are written in
// Chinese; where os::UserLanguage() says English, the program's English
// catalog (built into the program) translates them, and Qt's own texts stay
// English. In Chinese, Qt's own buttons (OK, Yes, No) are made Chinese too.

class QCoreApplication;

// Installs the translator of the user's language into `app`, before any
// window is made. Returns whether its catalog was loaded: without it the
// program's texts stay Chinese (and Qt's, for a Chinese user, English).
bool InstallTranslations(QCoreApplication& app);
