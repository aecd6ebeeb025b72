// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "desktop/desktopBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantList>

// The buses of private-buses.sh for the length of a test, with the services asked for. The
// script goes when this object does, or when the test process dies: it ends when its stdin closes.
class privateBuses {
public:
    enum Service { None = 0, Notifications = 1, SilentNotifications = 2, Logind = 4 };

    // Starts the buses and points the code under test at them.
    explicit privateBuses(int services);
    ~privateBuses();

    bool started() const { return !sessionAddress.isEmpty(); }
    // The folder of the script's logs.
    QString folder() const { return dir; }

    // The test's own connections.
    QDBusConnection session() const { return QDBusConnection(sessionName); }
    QDBusConnection system() const { return QDBusConnection(systemName); }

    // The arguments of every Notify so far, containers unpacked (as to QStringList, a{sv} to
    // QVariantMap), each value of the type it had on the bus.
    QList<QVariantList> notifyCalls() const;
    // logind's inhibitors: "what|who|why|mode" each.
    QStringList inhibitors() const;

    // Waits until the reply to call, posted on bus after all that was posted before it, has come
    // back: the service answers in order, so every earlier reply from it has come too.
    static bool settle(desktopBus &bus, desktopBus::Bus which, const QDBusMessage &call);

private:
    QProcess script;
    QTemporaryDir scratch;
    QString dir;
    QString sessionAddress;
    QString sessionName;
    QString systemName;
};
