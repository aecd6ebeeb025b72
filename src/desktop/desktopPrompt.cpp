// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktop/desktopPrompt.h"

#include "desktop/desktopBus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QHash>
#include <QSet>
#include <QVariantMap>

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString objectPath = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");

} // namespace

// The service's signals, on the bus thread.
class desktopPrompt::Listener : public QObject {
    Q_OBJECT
public:
    // Parented to the bus thread's owner, so it is deleted with owner when the thread ends.
    Listener(std::shared_ptr<State> state, QObject *owner)
        : QObject(owner), state(std::move(state)) {}

public slots:
    void actionInvoked(uint id, const QString &action);
    void notificationClosed(uint id, uint reason);

private:
    std::shared_ptr<State> state;
};

struct desktopPrompt::State {
    // QPointer turns null when the prompt is destroyed. tell checks it before every call.
    QPointer<desktopPrompt> front; // dereferenced on the application's thread only
    Listener *listener = nullptr;
    // The bubbles on screen, both ways.
    QHash<uint, quint64> tickets;
    QHash<quint64, uint> ids;
    // Asked, but the service has not yet said the bubble's id.
    QSet<quint64> asking;
    QSet<quint64> withdrawn;
    // Set once the prompt is destroyed. Pending replies then close any bubble instead of recording
    // it.
    bool gone = false;

    // Runs on the application's thread, unless the front has gone.
    template <typename F> void tell(F what) {
        // Queued onto the application object, so the signal is emitted on its thread, and not at
        // all if the front has gone by then.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [front = front, what] {
                if (front) {
                    what(*front);
                }
            },
            Qt::QueuedConnection);
    }
    // Removes the bubble from both maps. A later signal for the same id then finds nothing.
    void forget(uint id) { ids.remove(tickets.take(id)); }
};

void desktopPrompt::Listener::actionInvoked(uint id, const QString &action) {
    // The service's signals cover every application's bubbles. Ids not in tickets belong to others
    // or were already settled.
    if (!state->tickets.contains(id)) {
        return;
    }
    const quint64 ticket = state->tickets.value(id);
    // Forgotten before telling, so the close that usually follows an action does not also report a
    // dismissal.
    state->forget(id);
    state->tell([ticket, action](desktopPrompt &front) { emit front.answered(ticket, action); });
}

void desktopPrompt::Listener::notificationClosed(uint id, uint) {
    if (!state->tickets.contains(id)) {
        return;
    }
    const quint64 ticket = state->tickets.value(id);
    state->forget(id);
    state->tell([ticket](desktopPrompt &front) { emit front.dismissed(ticket); });
}

desktopPrompt::desktopPrompt(desktopBus &bus, QObject *parent)
    : QObject(parent), bus(&bus), state(std::make_shared<State>()) {
    state->front = this;
}

desktopPrompt::~desktopPrompt() {
    // With the bus gone, nothing can be posted or closed.
    if (!bus) {
        return;
    }
    // What is still on screen asks nobody any more.
    bus->post(
        desktopBus::Bus::Session, [state = state](const QDBusConnection &connection, QObject *) {
            // Bubbles still being asked are closed by their Notify reply handler, which sees gone.
            state->gone = true;
            for (auto it = state->tickets.cbegin(); it != state->tickets.cend(); ++it) {
                connection.send(QDBusMessage::createMethodCall(service, objectPath, interface,
                                                               QStringLiteral("CloseNotification"))
                                << it.key());
            }
            state->tickets.clear();
            state->ids.clear();
        });
}

void desktopPrompt::ask(quint64 ticket, const QString &summary, const QString &body,
                        const QStringList &actions) {
    if (!bus) {
        return;
    }
    bus->post(desktopBus::Bus::Session, [state = state, ticket, summary, body, actions](
                                            const QDBusConnection &connection, QObject *owner) {
        if (state->gone) {
            return;
        }
        // The listener and signal connections are made once, on the first ask, on the bus thread.
        if (!state->listener) {
            state->listener = new Listener(state, owner);
            QDBusConnection listening = connection;
            listening.connect(service, objectPath, interface, QStringLiteral("ActionInvoked"),
                              state->listener, SLOT(actionInvoked(uint, QString)));
            listening.connect(service, objectPath, interface, QStringLiteral("NotificationClosed"),
                              state->listener, SLOT(notificationClosed(uint, uint)));
        }
        state->asking.insert(ticket);
        // Asked each time: the service may have been replaced by one without buttons.
        auto *capabilities = new QDBusPendingCallWatcher(
            connection.asyncCall(QDBusMessage::createMethodCall(service, objectPath, interface,
                                                                QStringLiteral("GetCapabilities"))),
            owner);
        QObject::connect(
            capabilities, &QDBusPendingCallWatcher::finished, owner,
            [state, connection, owner, capabilities, ticket, summary, body, actions] {
                capabilities->deleteLater();
                const QDBusPendingReply<QStringList> reply = *capabilities;
                // withdrawn.remove returns true when a withdrawal was pending and consumes it.
                // Without the "actions" capability no bubble is shown, and the ticket never gets
                // an answer.
                if (state->gone || state->withdrawn.remove(ticket) || reply.isError() ||
                    !reply.value().contains(QStringLiteral("actions"))) {
                    state->asking.remove(ticket);
                    return;
                }
                QDBusMessage notify = QDBusMessage::createMethodCall(service, objectPath, interface,
                                                                     QStringLiteral("Notify"));
                const QVariantMap hints{
                    {QStringLiteral("desktop-entry"), QStringLiteral("usbprint")},
                    {QStringLiteral("urgency"), QVariant::fromValue(uchar(1))},
                };
                // Shown until answered or withdrawn: the caller withdraws it when it expires.
                notify << QStringLiteral("usbprint-serve") << uint(0) << QStringLiteral("usbprint")
                       << summary << body << actions << hints << int(0);
                auto *shown = new QDBusPendingCallWatcher(connection.asyncCall(notify), owner);
                QObject::connect(shown, &QDBusPendingCallWatcher::finished, owner,
                                 [state, connection, shown, ticket] {
                                     shown->deleteLater();
                                     // The ask is over whatever the reply. A failed Notify leaves
                                     // the ticket unknown, so a later withdraw does nothing.
                                     state->asking.remove(ticket);
                                     const QDBusPendingReply<uint> id = *shown;
                                     if (id.isError()) {
                                         return;
                                     }
                                     // The bubble appeared after a withdrawal or after the prompt
                                     // went, so it is closed at once and never recorded.
                                     if (state->gone || state->withdrawn.remove(ticket)) {
                                         connection.send(QDBusMessage::createMethodCall(
                                                             service, objectPath, interface,
                                                             QStringLiteral("CloseNotification"))
                                                         << id.value());
                                         return;
                                     }
                                     state->tickets.insert(id.value(), ticket);
                                     state->ids.insert(ticket, id.value());
                                 });
            });
    });
}

void desktopPrompt::withdraw(quint64 ticket) {
    if (!bus) {
        return;
    }
    bus->post(desktopBus::Bus::Session, [state = state, ticket](const QDBusConnection &connection,
                                                                QObject *) {
        // The id is not known yet, so the withdrawal is marked for the pending reply handler to
        // carry out.
        if (state->asking.contains(ticket)) {
            state->withdrawn.insert(ticket);
            return;
        }
        // The ticket was answered, dismissed, never shown or already withdrawn, so there is
        // nothing to close.
        if (!state->ids.contains(ticket)) {
            return;
        }
        const uint id = state->ids.value(ticket);
        // Forgotten before closing, so the NotificationClosed that follows emits no dismissed.
        state->forget(id);
        connection.send(QDBusMessage::createMethodCall(service, objectPath, interface,
                                                       QStringLiteral("CloseNotification"))
                        << id);
    });
}

#include "desktopPrompt.moc"
