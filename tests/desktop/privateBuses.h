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
    enum Service { None = 0, Notifications = 1, SilentNotifications = 2, Logind = 4, Avahi = 8 };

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
    // What the Avahi stand-in publishes now: "name|type|port|interface|protocol|txt..." each.
    QStringList avahiServices() const;
    // For buses started without Avahi: the stand-in comes, once it owns its name, and goes, as
    // a machine starts and stops avahi-daemon.
    bool startAvahi();
    void stopAvahi();

    // How many method calls named member the bus has carried, as its monitor saw them.
    int callCount(desktopBus::Bus which, const QString &member) const;

    // Waits until a call posted on bus now, after all that was posted before it, has been
    // answered by service and seen by the monitor. A service answers in order, so by then every
    // earlier reply from it has come back, and every earlier call is in the monitor's log.
    bool settle(desktopBus &bus, desktopBus::Bus which, const QString &service,
                const QString &path) const;

private:
    QProcess script;
    QProcess avahi;
    QTemporaryDir scratch;
    QString dir;
    QString sessionAddress;
    QString sessionName;
    QString systemName;
};
