// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArrayList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class desktopBus;

// Makes a service on this machine known on the local network through Avahi's D-Bus API on the
// system bus (DNS-SD), so browsers and scanners find it, also after avahi-daemon restarts.
// Withdrawn when this object goes, and by Avahi itself when the program's bus connection ends.
class networkAdvert : public QObject {
    Q_OBJECT
public:
    struct Service {
        QString name; // shown to people; Avahi's alternative is taken when it is in use
        QString type; // e.g. "_http._tcp"
        quint16 port = 0;
        int interfaceIndex = -1; // -1: every interface Avahi serves
        int protocol = -1;       // -1: IPv4 and IPv6; 0: IPv4 only; 1: IPv6 only
        QByteArrayList txt;      // "key=value" entries
    };

    // Returns at once; nothing happens without a system bus or without Avahi on it. Make it on
    // the application's thread. bus may go before this object.
    networkAdvert(desktopBus &bus, Service service, QObject *parent = nullptr);
    ~networkAdvert() override;

signals:
    // Once Avahi has taken the service under name.
    void published(const QString &name);
    // When Avahi refused or lost it, or left the bus. Whenever Avahi comes back to the bus, the
    // service is published anew.
    void failed(const QString &why);

private:
    class Group;
    struct Handle;
    QPointer<desktopBus> bus;
    // Shared with the bus thread, which alone touches it.
    std::shared_ptr<Handle> handle;
};
