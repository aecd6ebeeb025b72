// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QThread>

#include <functional>
#include <memory>

class QDBusConnection;

// The thread that owns the program's D-Bus connections. Services post their work here, so a
// missing, slow or hung bus never holds up the caller. Each bus is looked for once, on first use;
// one that is absent or does not answer is left alone for the life of this object.
class desktopBus : public QObject {
    Q_OBJECT
public:
    enum class Bus { Session, System };
    // Runs on the bus thread. owner lives there until this object goes: parent reply watchers
    // to it, so a reply still outstanding then is dropped with them.
    using Work = std::function<void(const QDBusConnection &connection, QObject *owner)>;

    // Make it after the application object, as Qt DBus wants.
    explicit desktopBus(QObject *parent = nullptr);
    // Ends the thread without waiting for any reply.
    ~desktopBus() override;

    // Returns at once, from any thread. work runs on the bus thread once the bus answers, in the
    // order posted, and never when the bus is absent.
    void post(Bus bus, Work work);

private:
    struct Link;
    void run(Link &link, Work work);
    void open(Link &link);
    void opened(Link &link, const QString &entry, QString why);

    QThread thread;
    QObject *owner;
    // Touched only on the bus thread.
    std::unique_ptr<Link> links[2];
};
