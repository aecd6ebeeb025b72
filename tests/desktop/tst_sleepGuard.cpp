// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktop/desktopBus.h"
#include "desktop/sleepGuard.h"
#include "privateBuses.h"

#include <QtTest>

// The inhibitor lock against dbusmock's logind on a private system bus; logind drops a lock when
// its descriptor is closed.
class tst_sleepGuard : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void calls_data();
    void calls();
    void goingReleases();

private:
    bool settle(desktopBus &bus);
    int asked() const;
    // Created once in initTestCase and shared by every row of calls and by goingReleases, so its
    // Inhibit count and its list of inhibitors carry over from one test to the next.
    QScopedPointer<privateBuses> buses;
};

// The single entry the mock logind lists while a guard holds its lock; every expectation of a held
// lock compares against this one string.
const QString lock = QStringLiteral("sleep|usbprint|Sending a print job to the printer|block");

void tst_sleepGuard::initTestCase() {
    buses.reset(new privateBuses(privateBuses::Logind));
    QVERIFY(buses->started());
}

void tst_sleepGuard::cleanupTestCase() {
    buses.reset();
}

// Every reply to what was asked before has come back.
bool tst_sleepGuard::settle(desktopBus &bus) {
    return buses->settle(bus, desktopBus::Bus::System, QStringLiteral("org.freedesktop.login1"),
                         QStringLiteral("/org/freedesktop/login1"));
}

int tst_sleepGuard::asked() const {
    // Counts the Inhibit calls the mock has seen since it started, across all tests; callers
    // subtract an earlier reading to get the asks of one row.
    return buses->callCount(desktopBus::Bus::System, QStringLiteral("Inhibit"));
}

// Calls made back to back, all before logind's first answer.
void tst_sleepGuard::calls_data() {
    QTest::addColumn<QString>("sequence");
    QTest::addColumn<int>("asks");
    QTest::addColumn<QStringList>("held");
    QTest::newRow("hold") << "hold" << 1 << QStringList{lock};
    // A second hold while the first Inhibit is still unanswered must not ask again, so asks stays
    // 1.
    QTest::newRow("hold twice asks once") << "hold hold" << 1 << QStringList{lock};
    // One ask goes out, and the lock that the late reply brings must not stay listed.
    QTest::newRow("release before the reply") << "hold release" << 1 << QStringList();
    QTest::newRow("held again") << "hold release hold" << 1 << QStringList{lock};
    QTest::newRow("released again") << "hold hold release" << 1 << QStringList();
    // A release with nothing held sends nothing, so asks is 0.
    QTest::newRow("release without hold") << "release" << 0 << QStringList();
}

void tst_sleepGuard::calls() {
    QFETCH(QString, sequence);
    QFETCH(int, asks);
    QFETCH(QStringList, held);
    // Read before the guard exists, because the count is cumulative over rows; for example, a
    // reading of 5 and a later one of 6 give asks 1.
    const int askedBefore = asked();
    desktopBus bus;
    sleepGuard guard(bus);
    // Any word other than "hold" counts as a release.
    for (const QString &call : sequence.split(QLatin1Char(' ')))
        call == QLatin1String("hold") ? guard.hold() : guard.release();
    // Waits for the replies first, so a late Inhibit of the sequence is counted and its lock is
    // listed before the checks.
    QVERIFY(settle(bus));
    QCOMPARE(asked() - askedBefore, asks);
    // A lock kept by mistake would stay listed.
    QTRY_COMPARE_WITH_TIMEOUT(buses->inhibitors(), held, 30000);
    // A fresh hold and release after the row must still work, which shows the sequence left the
    // guard in no pending state.
    guard.hold();
    QVERIFY(settle(bus));
    QTRY_COMPARE_WITH_TIMEOUT(buses->inhibitors(), QStringList{lock}, 30000);
    guard.release();
    QTRY_COMPARE_WITH_TIMEOUT(buses->inhibitors(), QStringList(), 30000);
}

void tst_sleepGuard::goingReleases() {
    desktopBus bus;
    {
        // held gets its lock granted; pending only asks, and its reply may come after both guards
        // are gone at the end of the block.
        sleepGuard held(bus);
        held.hold();
        QVERIFY(settle(bus));
        QTRY_COMPARE_WITH_TIMEOUT(buses->inhibitors(), QStringList{lock}, 30000);
        sleepGuard pending(bus);
        pending.hold();
    }
    // Lets pending's reply arrive, so a lock it brings after destruction would show in the list
    // below.
    QVERIFY(settle(bus));
    QTRY_COMPARE_WITH_TIMEOUT(buses->inhibitors(), QStringList(), 30000);
}

QTEST_GUILESS_MAIN(tst_sleepGuard)
#include "tst_sleepGuard.moc"
