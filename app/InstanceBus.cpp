// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/InstanceBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QThread>
#include <QTimer>

#include <cstdio>

bool AskRunningCopyToShow(int waitMs)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    const QString token = qEnvironmentVariable("XDG_ACTIVATION_TOKEN");
    QDeadlineTimer deadline(waitMs);
    for (;;) {
        QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kInstanceService),
                                                           QString::fromLatin1(kInstancePath),
                                                           QString::fromLatin1(kInstanceService), QStringLiteral("Show"));
        call << token;
        const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
        if (reply.type() == QDBusMessage::ReplyMessage)
            return true;
        // The running copy may hold the lock already but not the name yet.
        if (deadline.hasExpired())
            return false;
        QThread::msleep(100);
    }
}

bool InstanceService::Publish()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "orvkest: no session bus: a second start cannot bring this window back\n");
        return false;
    }
    if (!bus.registerObject(QString::fromLatin1(kInstancePath), this, QDBusConnection::ExportScriptableSlots) ||
        !bus.registerService(QString::fromLatin1(kInstanceService))) {
        std::fprintf(stderr, "orvkest: the name %s on the session bus is taken: %s\n", kInstanceService,
                     qPrintable(bus.lastError().message()));
        return false;
    }
    return true;
}

void InstanceService::Show(const QString& activationToken)
{
    // Qt's Wayland platform takes the token from the environment when a
    // window next asks for the focus.
    if (!activationToken.isEmpty())
        qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
    // The caller gets its answer first: what follows may ask a password.
    QTimer::singleShot(0, this, &InstanceService::showRequested);
}
