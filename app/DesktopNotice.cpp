// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/DesktopNotice.h"

#include "app/AppId.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QVariantMap>

#include <utility>

void ShowDesktopNotice(const QString& title, const QString& body, QObject* context,
                       std::function<void(const QString& body)> fallback)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus no notification service can be reached, so the fallback gets the body
    // at once.
    if (!bus.isConnected()) {
        if (fallback)
            fallback(body);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QString::fromLatin1(kAppId));
    // Program names are the programs' own: never markup.
    call << QStringLiteral("OrvKest") << 0u << QStringLiteral("orvkest") << title << body.toHtmlEscaped()
         << QStringList() << hints << -1;
    // The watcher is parented to `context`, so it dies with it, and the 5000 ms timeout bounds the
    // wait.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [body, fallback = std::move(fallback)](QDBusPendingCallWatcher* w) {
                         QDBusPendingReply<uint> reply = *w;
                         w->deleteLater();
                         // A timeout or an absent service arrives as an error reply, which sends
                         // the body to the fallback.
                         if (reply.isError() && fallback)
                             fallback(body);
                     });
}
