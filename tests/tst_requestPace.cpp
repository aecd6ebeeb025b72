// SPDX-License-Identifier: GPL-3.0-or-later
// The pace a request must keep to hold its connection, on a clock the test moves.
#include "manualClock.h"
#include "serve/net/requestPace.h"

#include <QtTest>

class tst_requestPace : public QObject {
    Q_OBJECT
private slots:
    void headHasOneDeadline();
    void bodyKeepsAnAverageRate_data();
    void bodyKeepsAnAverageRate();
    void timeHeldIsNotTheClients();
    void idleIsNeverSlow();
    void idleKeepsItsPlaceForTheKeepAlive_data();
    void idleKeepsItsPlaceForTheKeepAlive();
};

// Ten seconds from the first byte, whatever arrives meanwhile.
void tst_requestPace::headHasOneDeadline() {
    manualClock hands;
    requestPace pace(hands.clock());
    pace.headBegins();
    hands.advance(requestPace::headMs - 1);
    pace.headBegins(); // more of the same head: the deadline stays
    QVERIFY(pace.inHead());
    QVERIFY(!pace.tooSlow());
    hands.advance(1);
    QVERIFY(pace.tooSlow());
    // The head completes in time: its deadline is gone.
    requestPace quick(hands.clock());
    quick.headBegins();
    hands.advance(requestPace::headMs - 1);
    quick.bodyBegins();
    hands.advance(requestPace::bodyGraceMs);
    quick.bodyReceived(requestPace::bodyGraceMs * requestPace::bodyBytesPerSecond / 1000);
    QVERIFY(!quick.tooSlow());
}

void tst_requestPace::bodyKeepsAnAverageRate_data() {
    QTest::addColumn<qint64>("elapsedMs");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<bool>("slow");
    constexpr qint64 rate = requestPace::bodyBytesPerSecond;
    constexpr qint64 grace = requestPace::bodyGraceMs;
    QTest::newRow("nothing yet, within the grace") << grace << 0LL << false;
    QTest::newRow("nothing, past the grace") << grace + 1 << 0LL << true;
    QTest::newRow("just at the rate") << 60000LL << 60 * rate << false;
    QTest::newRow("a byte under the rate") << 60000LL << 60 * rate - 1 << true;
    // A burst early pays for a pause later: the rate is an average.
    QTest::newRow("all at once, then quiet") << 100000LL << 100 * rate << false;
}

void tst_requestPace::bodyKeepsAnAverageRate() {
    QFETCH(qint64, elapsedMs);
    QFETCH(qint64, bytes);
    QFETCH(bool, slow);
    manualClock hands;
    requestPace pace(hands.clock());
    pace.headBegins();
    pace.bodyBegins();
    pace.bodyReceived(bytes);
    hands.advance(elapsedMs);
    QCOMPARE(pace.tooSlow(), slow);
}

// While the server does not read (its writer behind), the clock of the body stands still.
void tst_requestPace::timeHeldIsNotTheClients() {
    manualClock hands;
    requestPace pace(hands.clock());
    pace.bodyBegins();
    pace.bodyReceived(5 * requestPace::bodyBytesPerSecond);
    hands.advance(5000);
    pace.hold(true);
    hands.advance(600000);
    QVERIFY(!pace.tooSlow());
    pace.hold(false);
    hands.advance(5000);
    pace.bodyReceived(6 * requestPace::bodyBytesPerSecond);
    hands.advance(1);
    QVERIFY(!pace.tooSlow());
    hands.advance(1000);
    QVERIFY(pace.tooSlow());
}

// A pooled keep-alive connection between requests, and one whose request is answered.
void tst_requestPace::idleIsNeverSlow() {
    manualClock hands;
    requestPace pace(hands.clock());
    hands.advance(3600000);
    QVERIFY(!pace.tooSlow());
    QVERIFY(!pace.midRequest());
    pace.headBegins();
    pace.bodyBegins();
    pace.idle();
    hands.advance(3600000);
    QVERIFY(!pace.tooSlow());
    // The next request's head has its own deadline, from its own first byte.
    pace.headBegins();
    hands.advance(requestPace::headMs - 1);
    QVERIFY(!pace.tooSlow());
}

void tst_requestPace::idleKeepsItsPlaceForTheKeepAlive_data() {
    QTest::addColumn<bool>("answeredOne"); // idle since its last answer, or since it was made
    QTest::addColumn<qint64>("idleMs");
    QTest::addColumn<bool>("overstays");
    constexpr qint64 keep = requestPace::keepAliveMs;
    for (const bool answered : {false, true}) {
        const char *since = answered ? "after an answer" : "new";
        QTest::addRow("%s, just idle", since) << answered << 0LL << false;
        QTest::addRow("%s, at the keep-alive", since) << answered << keep << false;
        QTest::addRow("%s, past it", since) << answered << keep + 1 << true;
    }
}

void tst_requestPace::idleKeepsItsPlaceForTheKeepAlive() {
    QFETCH(bool, answeredOne);
    QFETCH(qint64, idleMs);
    QFETCH(bool, overstays);
    manualClock hands;
    requestPace pace(hands.clock());
    if (answeredOne) {
        // Idle nearly as long once, then a long request: none of that counts afterwards.
        hands.advance(requestPace::keepAliveMs);
        pace.headBegins();
        pace.bodyBegins();
        pace.hold(true);
        hands.advance(10 * requestPace::keepAliveMs);
        QVERIFY(!pace.idleTooLong()); // a request under way is never idle
        pace.idle();
    }
    const qint64 idleFrom = hands.ms;
    hands.advance(idleMs);
    QCOMPARE(pace.idleTooLong(), overstays);
    QCOMPARE(pace.idleSinceMs(), idleFrom);
}

QTEST_GUILESS_MAIN(tst_requestPace)
#include "tst_requestPace.moc"
