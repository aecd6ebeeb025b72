// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktop/sleepGuard.h"

#include "desktop/desktopBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QDebug>

#include <atomic>

namespace {

// Process-wide, so the missing-inhibitor message is logged once for every guard together.
std::atomic_bool failureReported{false};

} // namespace

struct sleepGuard::State : std::enable_shared_from_this<State> {
    bool wanted = false;
    // Set while an Inhibit call is pending, so a hold during it does not ask a second time.
    bool asking = false;
    // logind keeps the lock while this descriptor is open: it closes when the last holder of
    // this state, the guard or an outstanding reply, lets go.
    QDBusUnixFileDescriptor lock;

    void update(const QDBusConnection &connection, QObject *owner);
};

void sleepGuard::State::update(const QDBusConnection &connection, QObject *owner) {
    if (!wanted) {
        // Assigning an empty descriptor drops this state's copy of the lock.
        lock = QDBusUnixFileDescriptor();
        return;
    }
    // Already held or already being asked for: repeated holds never make a second lock.
    if (asking || lock.isValid())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    // The arguments are what to block, who, why, and the mode. "block" keeps sleep off until the
    // descriptor closes.
    call << QStringLiteral("sleep") << QStringLiteral("usbprint")
         << QStringLiteral("Sending a print job to the printer") << QStringLiteral("block");
    asking = true;
    auto *watcher = new QDBusPendingCallWatcher(connection.asyncCall(call), owner);
    // The reply may come after a release, or after the guard has gone.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, owner,
                     [self = shared_from_this(), watcher] {
                         const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *watcher;
                         watcher->deleteLater();
                         self->asking = false;
                         if (reply.isError()) {
                             if (!failureReported.exchange(true))
                                 qDebug().noquote() << "No sleep inhibitor:" << reply.error().name()
                                                    << reply.error().message();
                         } else if (self->wanted) {
                             self->lock = reply.value();
                         }
                     });
}

sleepGuard::sleepGuard(desktopBus &bus, QObject *parent)
    : QObject(parent), bus(&bus), state(std::make_shared<State>()) {}

void sleepGuard::hold() {
    post(true);
}

void sleepGuard::release() {
    post(false);
}

void sleepGuard::post(bool wanted) {
    if (!bus)
        return;
    bus->post(desktopBus::Bus::System,
              [state = state, wanted](const QDBusConnection &connection, QObject *owner) {
                  // The last call wins: hold, release, hold in a row leaves wanted true, and a
                  // pending ask then keeps its lock.
                  state->wanted = wanted;
                  state->update(connection, owner);
              });
}
