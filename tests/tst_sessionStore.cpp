// SPDX-License-Identifier: GPL-3.0-or-later
#include "manualClock.h"
#include "serve/access/sessionStore.h"

#include <QtTest>

// The push channel's sessions end once idle for a day, on a clock the test moves.
class tst_sessionStore : public QObject {
    Q_OBJECT
private slots:
    void anIdleSessionEndsAndAUsedOneLives_data();
    void anIdleSessionEndsAndAUsedOneLives();
    void aSessionIsTheUsersAlone();
};

namespace {
// The manual clock counts milliseconds, so the store's idle limit in seconds is scaled to match,
// and the rows below sit on either side of it.
constexpr qint64 idleMs = sessionStore::idleSeconds * 1000;
} // namespace

void tst_sessionStore::anIdleSessionEndsAndAUsedOneLives_data() {
    QTest::addColumn<qint64>("usedAfter"); // a touch this long after the opening; -1: none
    QTest::addColumn<qint64>("lookedAfter");
    QTest::addColumn<bool>("live");
    QTest::newRow("fresh") << qint64(-1) << qint64(0) << true;
    QTest::newRow("at the limit") << qint64(-1) << idleMs << true;
    QTest::newRow("past it") << qint64(-1) << idleMs + 1 << false;
    // Touched at idleMs - 1, then looked at 2 * idleMs - 1, exactly idleMs after the touch, so it
    // is still live; one more millisecond ends it. The limit runs from the last successful touch
    // and includes its end.
    QTest::newRow("a touch renews") << idleMs - 1 << 2 * idleMs - 1 << true;
    QTest::newRow("a renewed one ends too") << idleMs - 1 << 2 * idleMs << false;
    // Touched at idleMs + 1, the session has already ended, so that touch fails and renews
    // nothing.
    QTest::newRow("a touch too late") << idleMs + 1 << idleMs + 2 << false;
}

void tst_sessionStore::anIdleSessionEndsAndAUsedOneLives() {
    QFETCH(qint64, usedAfter);
    QFETCH(qint64, lookedAfter);
    QFETCH(bool, live);
    manualClock clock;
    sessionStore sessions(clock.clock());
    const qint64 opened = clock.ms;
    const QByteArray session = sessions.open(QStringLiteral("ann"));
    QCOMPARE(session.size(), 32);
    if (usedAfter >= 0) {
        clock.ms = opened + usedAfter;
        // A touch at or inside the limit succeeds and renews; one past it fails.
        QCOMPARE(sessions.touch(QStringLiteral("ann"), session), usedAfter <= idleMs);
    }
    clock.ms = opened + lookedAfter;
    QCOMPARE(sessions.touch(QStringLiteral("ann"), session), live);
    // An ended session stays ended.
    QCOMPARE(sessions.touch(QStringLiteral("ann"), session), live);
}

void tst_sessionStore::aSessionIsTheUsersAlone() {
    manualClock clock;
    sessionStore sessions(clock.clock());
    const QByteArray session = sessions.open(QStringLiteral("ann"));
    QVERIFY(!sessions.touch(QStringLiteral("bob"), session));
    QByteArray forged = session;
    // Whatever the first byte is, it becomes a different one, so the forgery differs from the real
    // session in exactly one byte.
    forged[0] = forged[0] == 'a' ? 'b' : 'a';
    QVERIFY(!sessions.touch(QStringLiteral("ann"), forged));
    QVERIFY(!sessions.touch(QStringLiteral("ann"), session.left(31)));
    // The rejected touches above neither end nor spoil the real session.
    QVERIFY(sessions.touch(QStringLiteral("ann"), session));
}

QTEST_GUILESS_MAIN(tst_sessionStore)
#include "tst_sessionStore.moc"
