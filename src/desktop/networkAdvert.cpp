// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktop/networkAdvert.h"

#include "desktop/desktopBus.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>

#include <functional>

namespace {

const QString avahi = QStringLiteral("org.freedesktop.Avahi");
const QString serverInterface = QStringLiteral("org.freedesktop.Avahi.Server");
const QString groupInterface = QStringLiteral("org.freedesktop.Avahi.EntryGroup");
const QString collision = QStringLiteral("org.freedesktop.Avahi.CollisionError");

// The entry group's states, as Avahi numbers them.
enum { established = 2, collided = 3, failure = 4 };

// Each rename takes Avahi's next alternative ("name #2", "name #3"...); this many means
// something else is wrong.
constexpr int renameLimit = 12;

} // namespace

// One entry group on the bus thread, from its making to its withdrawal.
class networkAdvert::Group : public QObject {
    Q_OBJECT
public:
    // front is carried only into queued calls to the application's thread, never dereferenced
    // here.
    Group(const QDBusConnection &connection, Service service, QPointer<networkAdvert> front,
          QObject *owner)
        : QObject(owner), connection(connection), service(std::move(service)),
          front(std::move(front)) {}

    // Publishes now, and again whenever Avahi comes back to the bus.
    void start();
    // Frees the group without waiting for Avahi, then goes.
    void withdraw();

private slots:
    void stateChanged(int state, const QString &error);

private:
    using Then = std::function<void(const QDBusMessage &reply)>;
    void ask(const QString &path, const QString &interface, const QString &member,
             const QVariantList &arguments, Then then);
    void publish();
    void forget();
    void add();
    void rename();
    void tell(bool published, const QString &text);

    QDBusConnection connection;
    const Service service;
    QPointer<networkAdvert> front; // dereferenced on the application's thread only
    QString name;                  // the service's, or Avahi's alternative to it
    // Avahi's object path of the entry group. It is empty while none is held, which tells the
    // handlers whether there is anything to disconnect or free.
    QString path;
    QDBusServiceWatcher *presence = nullptr;
    // Renames since the last publish; publish() sets it back to 0.
    int renames = 0;
    // Counts Avahi's comings: a reply from an Avahi that has since gone is dropped.
    int generation = 0;
    bool over = false; // told of a failure, or withdrawn
};

// Shared between the constructor's and destructor's posted work. gone stops a start that runs
// after the withdrawal, and the QPointer is null once the Group has deleted itself.
struct networkAdvert::Handle {
    QPointer<Group> group;
    bool gone = false;
};

void networkAdvert::Group::ask(const QString &objectPath, const QString &interface,
                               const QString &member, const QVariantList &arguments, Then then) {
    QDBusMessage call = QDBusMessage::createMethodCall(avahi, objectPath, interface, member);
    call.setArguments(arguments);
    auto *watcher = new QDBusPendingCallWatcher(connection.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, watcher, then, asked = generation] {
                watcher->deleteLater();
                if (!over && asked == generation)
                    then(watcher->reply());
            });
}

void networkAdvert::Group::start() {
    // A restarted avahi-daemon knows nothing of what was published before.
    presence =
        new QDBusServiceWatcher(avahi, connection, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(presence, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &owner) {
                // An empty new owner means Avahi has left the bus.
                if (owner.isEmpty()) {
                    // A call still outstanding fails and tells by itself.
                    if (path.isEmpty())
                        return;
                    forget();
                    // A failure already told is not told twice.
                    if (!over)
                        tell(false, QStringLiteral("Avahi has left the system bus"));
                    return;
                }
                // A new Avahi: the old path and any pending replies belong to the old daemon. over
                // is cleared so a group that had failed gets a fresh try.
                forget();
                over = false;
                publish();
            });
    publish();
}

void networkAdvert::Group::forget() {
    // Bumping the count turns every reply still pending into a stale one.
    ++generation;
    if (!path.isEmpty())
        connection.disconnect(avahi, path, groupInterface, QStringLiteral("StateChanged"), this,
                              SLOT(stateChanged(int, QString)));
    path.clear();
}

void networkAdvert::Group::publish() {
    // Each publish starts again from the service's own name, with the full rename budget.
    name = service.name;
    renames = 0;
    ask(QStringLiteral("/"), serverInterface, QStringLiteral("EntryGroupNew"), {},
        [this](const QDBusMessage &reply) {
            if (reply.type() == QDBusMessage::ErrorMessage) {
                tell(false, reply.errorMessage());
                return;
            }
            // EntryGroupNew answers with the new group's object path.
            path = reply.arguments().value(0).value<QDBusObjectPath>().path();
            // Before the first commit, so no change of state is missed.
            connection.connect(avahi, path, groupInterface, QStringLiteral("StateChanged"), this,
                               SLOT(stateChanged(int, QString)));
            add();
        });
}

void networkAdvert::Group::add() {
    // TXT entries go as an array of byte arrays. An empty txt list still makes a valid, empty
    // array.
    QDBusArgument txt;
    txt.beginArray(qMetaTypeId<QByteArray>());
    for (const QByteArray &entry : service.txt)
        txt << entry;
    txt.endArray();
    // No flags, the default domain and this machine's own host name.
    const QVariantList arguments{service.interfaceIndex,
                                 service.protocol,
                                 0u,
                                 name,
                                 service.type,
                                 QString(),
                                 QString(),
                                 QVariant::fromValue(service.port), // "q" on the bus
                                 QVariant::fromValue(txt)};
    ask(path, groupInterface, QStringLiteral("AddService"), arguments,
        [this](const QDBusMessage &reply) {
            if (reply.type() == QDBusMessage::ErrorMessage) {
                // A name already taken on this machine is handled like a clash on the network, by
                // renaming.
                reply.errorName() == collision ? rename() : tell(false, reply.errorMessage());
                return;
            }
            // A good Commit reply tells nothing. Success comes later, when StateChanged reports
            // the group established.
            ask(path, groupInterface, QStringLiteral("Commit"), {},
                [this](const QDBusMessage &committed) {
                    if (committed.type() == QDBusMessage::ErrorMessage)
                        tell(false, committed.errorMessage());
                });
        });
}

void networkAdvert::Group::rename() {
    // Pre-increment: renames 1 to 12 go ahead, and the 13th clash fails with the limit in the
    // text.
    if (++renames > renameLimit) {
        tell(false, QStringLiteral("no free name after %1 tries").arg(renameLimit));
        return;
    }
    // The alternative is asked for the current name, so each rename steps on from the last one.
    ask(QStringLiteral("/"), serverInterface, QStringLiteral("GetAlternativeServiceName"), {name},
        [this](const QDBusMessage &reply) {
            if (reply.type() == QDBusMessage::ErrorMessage) {
                tell(false, reply.errorMessage());
                return;
            }
            name = reply.arguments().value(0).toString();
            // Reset empties the group on the same path, so AddService can run again under the new
            // name.
            ask(path, groupInterface, QStringLiteral("Reset"), {},
                [this](const QDBusMessage &reset) {
                    if (reset.type() == QDBusMessage::ErrorMessage)
                        tell(false, reset.errorMessage());
                    else
                        add();
                });
        });
}

void networkAdvert::Group::stateChanged(int state, const QString &error) {
    // Late state changes after a failure or a withdrawal are ignored.
    if (over)
        return;
    switch (state) {
    case established:
        // A success does not set over, so a later collision or failure still counts, and a renamed
        // group can be told as published again.
        tell(true, name);
        break;
    case collided:
        // Someone else on the network has the name.
        rename();
        break;
    case failure:
        tell(false, error);
        break;
    default:
        break;
    }
}

void networkAdvert::Group::tell(bool published, const QString &text) {
    // Any failure sets over, which drops further replies and state changes until Avahi comes back.
    // A success never clears it.
    over = over || !published;
    // The call is queued on the application object, so front is checked and dereferenced on the
    // application's thread. Only front, not this, is captured, so the call does no harm after the
    // Group has gone.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [front = front, published, text] {
            if (!front)
                return;
            if (published)
                emit front->published(text);
            else
                emit front->failed(text);
        },
        Qt::QueuedConnection);
}

void networkAdvert::Group::withdraw() {
    over = true;
    // Avahi coming back now must not publish again.
    delete presence;
    presence = nullptr;
    // Free is only sent, not waited for, since the group deletes itself right after. Without a
    // path, Avahi holds nothing for it yet.
    if (!path.isEmpty()) {
        connection.send(
            QDBusMessage::createMethodCall(avahi, path, groupInterface, QStringLiteral("Free")));
    }
    deleteLater();
}

networkAdvert::networkAdvert(desktopBus &bus, Service service, QObject *parent)
    : QObject(parent), bus(&bus), handle(std::make_shared<Handle>()) {
    // The Group is made on the system connection's side. front is a QPointer, so signals queued
    // after this object has gone are dropped.
    bus.post(desktopBus::Bus::System,
             [handle = handle, service = std::move(service), front = QPointer<networkAdvert>(this)](
                 const QDBusConnection &connection, QObject *owner) {
                 if (handle->gone)
                     return;
                 handle->group = new Group(connection, service, front, owner);
                 handle->group->start();
             });
}

networkAdvert::~networkAdvert() {
    // Without the bus, no withdrawal can be posted.
    if (!bus)
        return;
    bus->post(desktopBus::Bus::System, [handle = handle](const QDBusConnection &, QObject *) {
        // Setting gone covers a start that has not run yet. A null group covers one that has
        // already deleted itself.
        handle->gone = true;
        if (handle->group)
            handle->group->withdraw();
    });
}

#include "networkAdvert.moc"
