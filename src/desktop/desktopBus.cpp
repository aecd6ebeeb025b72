// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktop/desktopBus.h"

#include "desktop/busProbe.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDebug>
#include <QFileInfo>
#include <QUrl>
#include <QVector>

#include <atomic>

namespace {

// Long enough for a daemon on a loaded machine, short enough that a dead one costs nothing.
constexpr int probeTimeoutMs = 5000;

// Once per bus for the process, however often it is looked for.
std::atomic_bool absenceReported[2];

const char *busName(desktopBus::Bus bus) {
    return bus == desktopBus::Bus::Session ? "session" : "system";
}

// Where libdbus would look.
QString busAddress(desktopBus::Bus bus) {
    // The system bus falls back to the well-known socket path when the variable is unset.
    if (bus == desktopBus::Bus::System) {
        const QString address = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
        return address.isEmpty() ? QStringLiteral("unix:path=/var/run/dbus/system_bus_socket")
                                 : address;
    }
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!address.isEmpty())
        return address;
    // The session bus falls back to $XDG_RUNTIME_DIR/bus only if that socket exists. Otherwise the
    // address is empty, and open marks the bus absent without probing.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString socket = runtime + QStringLiteral("/bus");
    if (runtime.isEmpty() || !QFileInfo::exists(socket))
        return QString();
    // Address values escape all but a few bytes.
    return QStringLiteral("unix:path=") +
           QString::fromLatin1(QUrl::toPercentEncoding(socket, "/\\*", "~"));
}

} // namespace

// Per-bus state: Unknown until first use, Opening while the probe runs, then Open or Absent for
// good. waiting holds the work posted while the bus was not yet open.
struct desktopBus::Link {
    enum class State { Unknown, Opening, Open, Absent };
    Bus bus;
    State state = State::Unknown;
    QString name;
    // A connection with an empty name, which is never connected, stands in until the bus opens.
    QDBusConnection connection{QString()};
    QVector<Work> waiting;
};

// owner has no parent, so it can be moved to the bus thread. Probes, watchers and listeners are
// parented to it.
desktopBus::desktopBus(QObject *parent) : QObject(parent), owner(new QObject) {
    for (Bus bus : {Bus::Session, Bus::System}) {
        auto &link = links[int(bus)];
        link = std::make_unique<Link>();
        link->bus = bus;
        // The connection name includes this object's address, so two desktopBus objects in one
        // process never share a named Qt connection.
        link->name = QStringLiteral("usbprint-%1-%2")
                         .arg(QLatin1String(busName(bus)))
                         .arg(quintptr(this), 0, 16);
    }
    owner->moveToThread(&thread);
    // Runs on the bus thread once its loop has ended: watchers and probes go there.
    connect(
        &thread, &QThread::finished, this,
        [this] {
            // DirectConnection makes this run on the bus thread itself, after its loop ends and
            // before wait returns. Deleting owner there drops outstanding reply watchers and
            // probes on the thread they live on.
            delete owner;
            owner = nullptr;
            for (auto &link : links) {
                link->waiting.clear();
                if (link->state == Link::State::Open) {
                    // The stored copy is released before disconnectFromBus, so no reference keeps
                    // the named connection alive.
                    link->connection = QDBusConnection(QString());
                    QDBusConnection::disconnectFromBus(link->name);
                }
            }
        },
        Qt::DirectConnection);
    thread.setObjectName(QStringLiteral("desktopBus"));
    thread.start();
}

desktopBus::~desktopBus() {
    // The finished handler above runs before wait returns, so links and owner are gone from the
    // thread before members are destroyed.
    thread.quit();
    thread.wait();
}

void desktopBus::post(Bus bus, Work work) {
    Link *link = links[int(bus)].get();
    // Queued onto owner, so run executes on the bus thread in posting order. link stays valid
    // because links live as long as this object.
    QMetaObject::invokeMethod(
        owner, [this, link, work = std::move(work)]() mutable { run(*link, std::move(work)); },
        Qt::QueuedConnection);
}

void desktopBus::run(Link &link, Work work) {
    switch (link.state) {
    case Link::State::Open:
        work(link.connection, owner);
        break;
    case Link::State::Absent:
        break;
    // While the probe runs, work waits and runs in order once the bus opens.
    case Link::State::Opening:
        link.waiting.append(std::move(work));
        break;
    case Link::State::Unknown:
        link.waiting.append(std::move(work));
        // The first work for a bus triggers the single lookup for that bus.
        open(link);
        break;
    }
}

void desktopBus::open(Link &link) {
    // Set before probing, so work posted meanwhile queues instead of starting a second probe.
    link.state = Link::State::Opening;
    const QString address = busAddress(link.bus);
    if (address.isEmpty()) {
        opened(link, QString(), QStringLiteral("no address known"));
        return;
    }
    auto *probe = new busProbe(address, probeTimeoutMs, owner);
    connect(probe, &busProbe::finished, owner,
            [this, &link, probe](const QString &entry, const QString &why) {
                probe->deleteLater();
                opened(link, entry, why);
            });
    probe->start();
}

void desktopBus::opened(Link &link, const QString &entry, QString why) {
    if (!entry.isEmpty()) {
        // The daemon answered just now, so this connects at once.
        link.connection = QDBusConnection::connectToBus(entry, link.name);
        if (link.connection.isConnected()) {
            link.state = Link::State::Open;
            // The queue is moved out before running, so waiting is empty while each work item
            // runs.
            const QVector<Work> waiting = std::move(link.waiting);
            link.waiting.clear();
            for (const Work &work : waiting)
                work(link.connection, owner);
            return;
        }
        // A daemon that answered the probe but refused Qt's connection still marks the bus absent.
        // The named connection is dropped so it is not left registered.
        why = entry + QStringLiteral(": ") + link.connection.lastError().message();
        link.connection = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus(link.name);
    }
    link.state = Link::State::Absent;
    // Work queued for an absent bus is discarded and never runs.
    link.waiting.clear();
    // exchange returns the old flag, so only the first absence of each bus in the process is
    // logged, whatever the instance.
    if (!absenceReported[int(link.bus)].exchange(true))
        qDebug().noquote() << "No D-Bus" << busName(link.bus)
                           << "bus, the desktop services on it stay off:" << why;
}
