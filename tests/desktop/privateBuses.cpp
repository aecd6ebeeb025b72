// SPDX-License-Identifier: GPL-3.0-or-later
#include "privateBuses.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QFile>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

// Generous: python and two bus daemons on a loaded machine.
constexpr int startTimeoutMs = 60000;

// QtDBus delivers container arguments as a QDBusArgument inside the QVariant. String arrays ("as")
// and string-to-variant maps ("a{sv}") become a QStringList or QVariantMap so tests can compare
// plain values. Any other signature comes back still wrapped.
QVariant unpacked(const QVariant &value) {
    if (value.userType() != qMetaTypeId<QDBusArgument>())
        return value;
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentSignature() == QLatin1String("as"))
        return qdbus_cast<QStringList>(argument);
    if (argument.currentSignature() == QLatin1String("a{sv}"))
        return qdbus_cast<QVariantMap>(argument);
    return value;
}

} // namespace

// Each service bit adds one flag for the script. The command after "--" is cat, which reads until
// its input closes; the destructor closes the write channel before it waits.
privateBuses::privateBuses(int services) {
    QStringList arguments{QStringLiteral(PRIVATE_BUSES_SCRIPT)};
    if (services & Notifications)
        arguments << QStringLiteral("--notifications");
    if (services & SilentNotifications)
        arguments << QStringLiteral("--silent-notifications");
    if (services & Logind)
        arguments << QStringLiteral("--logind");
    if (services & Avahi)
        arguments << QStringLiteral("--avahi");
    const QString envFile = scratch.filePath(QStringLiteral("env"));
    arguments << QStringLiteral("--env-file") << envFile << QStringLiteral("--")
              << QStringLiteral("cat");
    // The script's output goes to the test's own output, so it shows up in the test log.
    script.setProcessChannelMode(QProcess::ForwardedChannels);
    script.start(QStringLiteral("bash"), arguments);

    // Polls every 50 ms for the env file. If the script exits first, or the file never appears,
    // the constructor returns with the connection names empty, and the destructor then skips the
    // disconnects.
    QDeadlineTimer deadline(startTimeoutMs);
    while (!QFile::exists(envFile) && !deadline.hasExpired())
        if (script.waitForFinished(50))
            return;
    QFile file(envFile);
    if (!file.open(QIODevice::ReadOnly))
        return;
    QString systemAddress;
    // The trailing empty line after the last newline has an empty name and is skipped. Every named
    // line is exported with qputenv, so code under test that reads the environment reaches the
    // private buses, not the real ones.
    for (const QByteArray &line : file.readAll().split('\n')) {
        const int eq = line.indexOf('=');
        const QByteArray name = line.left(eq), value = line.mid(eq + 1);
        if (name == "DBUS_SESSION_BUS_ADDRESS")
            sessionAddress = QString::fromUtf8(value);
        else if (name == "DBUS_SYSTEM_BUS_ADDRESS")
            systemAddress = QString::fromUtf8(value);
        else if (name == "PRIVATE_BUSES_DIR")
            dir = QString::fromUtf8(value);
        if (!name.isEmpty())
            qputenv(name.constData(), value);
    }
    // The connection names include dir, which keeps them apart from the default bus connections.
    sessionName = QStringLiteral("test-session-") + dir;
    systemName = QStringLiteral("test-system-") + dir;
    QDBusConnection::connectToBus(sessionAddress, sessionName);
    QDBusConnection::connectToBus(systemAddress, systemName);
}

privateBuses::~privateBuses() {
    if (avahi.state() != QProcess::NotRunning)
        stopAvahi();
    if (!sessionName.isEmpty()) {
        QDBusConnection::disconnectFromBus(sessionName);
        QDBusConnection::disconnectFromBus(systemName);
    }
    script.closeWriteChannel();
    if (!script.waitForFinished(30000)) {
        script.terminate();
        if (!script.waitForFinished(10000))
            script.kill();
        script.waitForFinished();
    }
}

// The notification mock is asked for its log of Notify calls. If that call fails, a warning is
// printed and an empty list is returned.
QList<QVariantList> privateBuses::notifyCalls() const {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("GetMethodCalls"));
    call << QStringLiteral("Notify");
    const QDBusMessage reply = session().call(call);
    QList<QVariantList> calls;
    if (reply.type() != QDBusMessage::ReplyMessage) {
        qWarning() << "GetMethodCalls:" << reply.errorMessage();
        return calls;
    }
    // a(tav): a time stamp and the arguments of each call
    const QDBusArgument log = reply.arguments().value(0).value<QDBusArgument>();
    log.beginArray();
    while (!log.atEnd()) {
        qulonglong stamp = 0;
        QVariantList arguments;
        log.beginStructure();
        log >> stamp >> arguments;
        log.endStructure();
        for (QVariant &argument : arguments)
            argument = unpacked(argument);
        calls << arguments;
    }
    log.endArray();
    return calls;
}

// Each inhibitor row becomes "what|who|why|mode". The uid and pid are read only to step past them,
// so comparisons do not depend on the process.
QStringList privateBuses::inhibitors() const {
    const QDBusMessage reply = system().call(QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("ListInhibitors")));
    QStringList list;
    if (reply.type() != QDBusMessage::ReplyMessage) {
        qWarning() << "ListInhibitors:" << reply.errorMessage();
        return list;
    }
    const QDBusArgument rows = reply.arguments().value(0).value<QDBusArgument>();
    rows.beginArray();
    while (!rows.atEnd()) {
        QString what, who, why, mode;
        uint uid = 0, pid = 0;
        rows.beginStructure();
        rows >> what >> who >> why >> mode >> uid >> pid;
        rows.endStructure();
        list << QStringList{what, who, why, mode}.join(QLatin1Char('|'));
    }
    rows.endArray();
    return list;
}

QStringList privateBuses::avahiServices() const {
    QFile listing(dir + QStringLiteral("/avahi.services"));
    QStringList rows;
    if (!listing.open(QIODevice::ReadOnly))
        return rows;
    for (const QString &line : QString::fromUtf8(listing.readAll()).split(QLatin1Char('\n')))
        if (!line.isEmpty())
            rows << QString(line).replace(QLatin1Char('\t'), QLatin1Char('|'));
    return rows;
}

bool privateBuses::startAvahi() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PRIVATE_BUSES_DIR"), dir);
    avahi.setProcessEnvironment(environment);
    avahi.setProcessChannelMode(QProcess::ForwardedChannels);
    avahi.start(QStringLiteral("bash"),
                {QStringLiteral(PRIVATE_BUSES_SCRIPT), QStringLiteral("avahi-stand-in")});
    return QTest::qWaitFor(
        [this] {
            return avahi.state() == QProcess::Running &&
                   system().interface()->isServiceRegistered(
                       QStringLiteral("org.freedesktop.Avahi"));
        },
        startTimeoutMs);
}

void privateBuses::stopAvahi() {
    avahi.terminate();
    avahi.waitForFinished(startTimeoutMs);
}

// Returns -1 when the monitor log cannot be opened, which sets that case apart from zero calls.
// The suffix must match the whole line's end, so "Settle1" does not count a "Settle11" line.
int privateBuses::callCount(desktopBus::Bus which, const QString &member) const {
    QFile log(dir + (which == desktopBus::Bus::Session ? QStringLiteral("/session-monitor.log")
                                                       : QStringLiteral("/system-monitor.log")));
    if (!log.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray tail = "; member=" + member.toUtf8();
    int count = 0;
    for (const QByteArray &line : log.readAll().split('\n'))
        count += line.startsWith("method call ") && line.endsWith(tail);
    return count;
}

bool privateBuses::settle(desktopBus &bus, desktopBus::Bus which, const QString &service,
                          const QString &path) const {
    // The counter makes each marker unique across calls, so log lines from earlier settles never
    // match.
    static std::atomic_int settles{0};
    // A method the service does not have: its error reply is an answer like any other.
    const QString marker = QStringLiteral("Settle%1").arg(++settles);
    const QDBusMessage call =
        QDBusMessage::createMethodCall(service, path, QStringLiteral("org.usbprint.Test"), marker);
    // Shared, because the reply can arrive after settle has returned on a timeout; the flag must
    // outlive this stack frame.
    auto answered = std::make_shared<std::atomic_bool>(false);
    bus.post(which, [answered, call](const QDBusConnection &connection, QObject *owner) {
        // The watcher is parented to owner and deletes itself once finished.
        auto *watcher = new QDBusPendingCallWatcher(connection.asyncCall(call), owner);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, owner, [answered, watcher] {
            answered->store(true);
            watcher->deleteLater();
        });
    });
    // Both conditions must hold, each within 30 s: the error reply came back, and the bus monitor
    // logged the marker call exactly once.
    return QTest::qWaitFor([&] { return answered->load(); }, 30000) &&
           QTest::qWaitFor([&] { return callCount(which, marker) == 1; }, 30000);
}
