// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktop/desktopNotifier.h"

#include "desktop/desktopBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDebug>
#include <QQueue>
#include <QStringList>
#include <QVariantMap>

#include <atomic>

namespace {

// Set by the first failed Notify, so only one failure is logged per process.
std::atomic_bool failureReported{false};

QString categoryName(desktopNotifier::Category category) {
    switch (category) {
    case desktopNotifier::Category::TransferComplete:
        return QStringLiteral("transfer.complete");
    case desktopNotifier::Category::TransferError:
        return QStringLiteral("transfer.error");
    case desktopNotifier::Category::DeviceError:
        return QStringLiteral("device.error");
    }
    return QString();
}

} // namespace

// Lives on the bus thread. Reply handlers hold it by shared pointer, so it outlives the notifier.
struct desktopNotifier::State : std::enable_shared_from_this<State> {
    struct Bubble {
        quint64 job;
        QString summary;
        QString body;
        QVariantMap hints;
    };
    // One Notify in flight at a time, so a job's next bubble knows the id of its first.
    QQueue<Bubble> queue;
    bool sending = false;
    // The job and bubble id from the last successful Notify. A later bubble of the same job passes
    // that id as replaces_id.
    quint64 idJob = 0;
    uint id = 0;

    void sendNext(const QDBusConnection &connection, QObject *owner);
};

void desktopNotifier::State::sendNext(const QDBusConnection &connection, QObject *owner) {
    // sending keeps a second Notify from starting before the first returns its id. The reply
    // handler resumes the queue.
    if (sending || queue.isEmpty())
        return;
    const Bubble bubble = queue.dequeue();
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // Notify's arguments are: app name, replaces_id (0 opens a new bubble), icon, summary, body,
    // no actions, hints, and timeout -1 for the server's default.
    call << QStringLiteral("USB接続印刷") << uint(bubble.job == idJob ? id : 0)
         << QStringLiteral("usbprint") << bubble.summary << bubble.body << QStringList()
         << bubble.hints << int(-1);
    sending = true;
    auto *watcher = new QDBusPendingCallWatcher(connection.asyncCall(call), owner);
    // The reply may come after the notifier has gone.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, owner,
                     [self = shared_from_this(), connection, owner, watcher, job = bubble.job] {
                         const QDBusPendingReply<uint> reply = *watcher;
                         watcher->deleteLater();
                         self->sending = false;
                         // On error, idJob and id keep their old values, so the next bubble of the
                         // job replaces the last bubble that was shown.
                         if (reply.isError()) {
                             if (!failureReported.exchange(true))
                                 qDebug().noquote()
                                     << "No desktop notification:" << reply.error().name()
                                     << reply.error().message();
                         } else {
                             self->idJob = job;
                             self->id = reply.value();
                         }
                         // Moves on to the next queued bubble, whether or not this one succeeded.
                         self->sendNext(connection, owner);
                     });
}

desktopNotifier::desktopNotifier(desktopBus &bus, QObject *parent)
    : QObject(parent), bus(&bus), state(std::make_shared<State>()) {}

void desktopNotifier::beginJob() {
    // The new job number differs from idJob, so its first bubble is sent with replaces_id 0.
    ++job;
}

void desktopNotifier::notify(const QString &summary, const QString &body, Category category,
                             bool critical) {
    // QPointer is null once the bus object is destroyed, so nothing is posted after that.
    if (!bus)
        return;
    const QVariantMap hints{
        {QStringLiteral("desktop-entry"), QStringLiteral("usbprint")},
        {QStringLiteral("category"), categoryName(category)},
        {QStringLiteral("urgency"), QVariant::fromValue(uchar(critical ? 2 : 1))},
    };
    bus->post(desktopBus::Bus::Session,
              [state = state, bubble = State::Bubble{job, summary, body, hints}](
                  const QDBusConnection &connection, QObject *owner) {
                  // The queue is touched only here and in the reply handler, both on the bus
                  // thread.
                  state->queue.enqueue(bubble);
                  state->sendNext(connection, owner);
              });
}
