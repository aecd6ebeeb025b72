// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktop/desktopBus.h"
#include "desktop/desktopNotifier.h"
#include "desktop/launcherProgress.h"
#include "desktop/sleepGuard.h"
#include "outputCapture.h"
#include "privateBuses.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QTemporaryDir>
#include <QtTest>

// A missing bus, a missing service, a service that never answers and a bus that never answers:
// every call returns at once, nothing else is held up, and each absence is logged at most once.
// The functions run in this order: the first absence of each kind is logged here.
class tst_desktopBus : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void noBus();
    void noService();
    void silentService();
    void hungBus();

private:
    // Every call of every service, twice; returns how long that took.
    static qint64 useAll(desktopNotifier &notifier, sleepGuard &guard, launcherProgress &progress);
    int logged(const QString &start) const;

    QScopedPointer<OutputCapture> output;
};

namespace {

// A blocking call would wait for libdbus's 25 s timeout, or for ever: well short of that, however
// slow the machine, is at once.
constexpr qint64 atOnceMs = 15000;

QDBusMessage daemonCall(const QString &member) {
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                          QStringLiteral("/org/freedesktop/DBus"),
                                          QStringLiteral("org.freedesktop.DBus"), member);
}

} // namespace

void tst_desktopBus::initTestCase() {
    output.reset(new OutputCapture);
}

void tst_desktopBus::cleanupTestCase() {
    output.reset();
}

qint64 tst_desktopBus::useAll(desktopNotifier &notifier, sleepGuard &guard,
                              launcherProgress &progress) {
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 2; ++i) {
        notifier.beginJob();
        notifier.notify(QStringLiteral("sending"), QString(),
                        desktopNotifier::Category::TransferComplete, false);
        notifier.notify(QStringLiteral("paused"), QString(),
                        desktopNotifier::Category::TransferError, true);
        guard.hold();
        progress.setProgress(0.5);
        progress.setProgress(1);
        progress.finish();
        guard.release();
    }
    guard.hold();
    return clock.elapsed();
}

int tst_desktopBus::logged(const QString &start) const {
    int count = 0;
    for (const QString &line : output->debugLines())
        count += line.startsWith(start);
    return count;
}

void tst_desktopBus::noBus() {
    QTemporaryDir dir;
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.filePath("session").toUtf8());
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.filePath("system").toUtf8());
    {
        desktopBus bus;
        desktopNotifier notifier(bus);
        sleepGuard guard(bus);
        launcherProgress progress(bus);
        QVERIFY(useAll(notifier, guard, progress) < atOnceMs);
        QTRY_COMPARE_WITH_TIMEOUT(logged("No D-Bus session bus"), 1, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(logged("No D-Bus system bus"), 1, 30000);
        QVERIFY(useAll(notifier, guard, progress) < atOnceMs);
    }
    // A second set looks again, and says nothing more.
    desktopBus bus;
    desktopNotifier notifier(bus);
    sleepGuard guard(bus);
    launcherProgress progress(bus);
    QVERIFY(useAll(notifier, guard, progress) < atOnceMs);
    QTest::qWait(500);
    QCOMPARE(logged(QString()), 2);
}

void tst_desktopBus::noService() {
    privateBuses buses(privateBuses::None);
    QVERIFY(buses.started());
    const int busLines = logged("No D-Bus");
    desktopBus bus;
    desktopNotifier notifier(bus);
    sleepGuard guard(bus);
    launcherProgress progress(bus);
    QVERIFY(useAll(notifier, guard, progress) < atOnceMs);
    QTRY_COMPARE_WITH_TIMEOUT(logged("No desktop notification:"), 1, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(logged("No sleep inhibitor:"), 1, 30000);
    QVERIFY(useAll(notifier, guard, progress) < atOnceMs);
    // The bus daemon itself answered for the missing services, so it answers these last.
    QVERIFY(buses.settle(bus, desktopBus::Bus::Session, QStringLiteral("org.freedesktop.DBus"),
                         QStringLiteral("/org/freedesktop/DBus")));
    QVERIFY(buses.settle(bus, desktopBus::Bus::System, QStringLiteral("org.freedesktop.DBus"),
                         QStringLiteral("/org/freedesktop/DBus")));
    QVERIFY(buses.callCount(desktopBus::Bus::Session, QStringLiteral("Notify")) >= 2);
    QVERIFY(buses.callCount(desktopBus::Bus::System, QStringLiteral("Inhibit")) >= 2);
    QCOMPARE(logged("No desktop notification:"), 1);
    QCOMPARE(logged("No sleep inhibitor:"), 1);
    QCOMPARE(logged("No D-Bus"), busLines);
}

// The notification service takes the call and never answers; logind still gets its own.
void tst_desktopBus::silentService() {
    privateBuses buses(privateBuses::SilentNotifications | privateBuses::Logind);
    QVERIFY(buses.started());
    auto *bus = new desktopBus;
    desktopNotifier notifier(*bus);
    sleepGuard guard(*bus);
    launcherProgress progress(*bus);
    QVERIFY(useAll(notifier, guard, progress) < atOnceMs);
    // The service prints each call it takes.
    const auto heard = [&] {
        QFile out(buses.folder() + QStringLiteral("/notifications.out"));
        return out.open(QIODevice::ReadOnly) && out.readAll().contains("Notify sending");
    };
    QTRY_VERIFY_WITH_TIMEOUT(heard(), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(
        buses.inhibitors(), QStringList{"sleep|usbprint|Sending a print job to the printer|block"},
        30000);
    QVERIFY(useAll(notifier, guard, progress) < atOnceMs);
    QElapsedTimer clock;
    clock.start();
    delete bus;
    QVERIFY(clock.elapsed() < atOnceMs);
    QVERIFY(useAll(notifier, guard, progress) < atOnceMs);
}

// A socket that takes the connection and never says a word, as a hung bus daemon does.
void tst_desktopBus::hungBus() {
    privateBuses buses(privateBuses::Logind);
    QVERIFY(buses.started());
    QTemporaryDir dir;
    QLocalServer hung;
    QVERIFY(hung.listen(dir.filePath(QStringLiteral("session"))));
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + hung.fullServerName().toUtf8());
    auto *bus = new desktopBus;
    auto *guard = new sleepGuard(*bus);
    desktopNotifier notifier(*bus);
    launcherProgress progress(*bus);
    // The session bus is looked for first, so the system bus connects while it hangs.
    QVERIFY(useAll(notifier, *guard, progress) < atOnceMs);
    QTRY_VERIFY_WITH_TIMEOUT(hung.hasPendingConnections(), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(
        buses.inhibitors(), QStringList{"sleep|usbprint|Sending a print job to the printer|block"},
        30000);
    // The test's own fresh connection goes through Qt's one D-Bus thread too.
    QVERIFY(QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS"),
                                          QStringLiteral("after-hung"))
                .isConnected());
    QCOMPARE(QDBusConnection(QStringLiteral("after-hung")).call(daemonCall("GetId")).type(),
             QDBusMessage::ReplyMessage);
    QDBusConnection::disconnectFromBus(QStringLiteral("after-hung"));
    QElapsedTimer clock;
    clock.start();
    delete bus;
    QVERIFY(clock.elapsed() < atOnceMs);
    delete guard;
    QTRY_COMPARE_WITH_TIMEOUT(buses.inhibitors(), QStringList(), 30000);
}

QTEST_GUILESS_MAIN(tst_desktopBus)
#include "tst_desktopBus.moc"
