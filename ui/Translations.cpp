// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/Translations.h"

#include "os/Translation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QString>
#include <QTranslator>

bool InstallTranslations(QCoreApplication& app)
{
    // The translator's parent is `app`, so once installed it lives and is freed with the
    // application.
    auto* translator = new QTranslator(&app);
    // The English case loads the program's catalog from resources; any other language loads Qt's
    // Chinese catalog from Qt's translations folder.
    const bool loaded = os::UserLanguage() == os::TextLanguage::English
                            ? translator->load(QStringLiteral(":/orvkest/translations/orvkest_en.qm"))
                            : translator->load(QStringLiteral("qtbase_zh_CN"),
                                               QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    if (!loaded) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    return true;
}
