// SPDX-License-Identifier: GPL-3.0-or-later
#include "manualClock.h"
#include "serve/access/sessionStore.h"
#include "serve/net/pushAdmission.h"

#include <QtTest>

#include <algorithm>

// The bounds that keep one client from shutting out the others: the push channel's places, on a
// clock of the test's own, and the sessions.
class tst_accessBounds : public QObject {
    Q_OBJECT
private slots:
    void waitingGiveWayPerClient_data();
    void waitingGiveWayPerClient();
    void waitingGiveWayInAll();
    void keyHolderGetsInUnderAttack();
    void fiveSecondsToAuthenticate();
    void authenticatedBound();
    void sessionsPerUser();
};

namespace {

struct admissionFixture {
    manualClock clock;
    pushAdmission admission{clock.clock()};
    quint64 lastId = 0;
    std::vector<quint64> gone;

    quint64 open(const QString &address) {
        const quint64 id = ++lastId;
        const std::vector<quint64> giveWay = admission.admit(id, address);
        gone.insert(gone.end(), giveWay.begin(), giveWay.end());
        return id;
    }
    bool isGone(quint64 id) const { return std::find(gone.begin(), gone.end(), id) != gone.end(); }
};

} // namespace

// A client at its bound loses its own oldest; an IPv6 client counts by its /64.
void tst_accessBounds::waitingGiveWayPerClient_data() {
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("others");
    QTest::newRow("IPv4") << "192.0.2.1"
                          << "192.0.2.1";
    QTest::newRow("one /64") << "2001:db8::1"
                             << "2001:db8::%1";
}

void tst_accessBounds::waitingGiveWayPerClient() {
    QFETCH(QString, first);
    QFETCH(QString, others);
    const auto other = [&others](int i) {
        return others.contains(QLatin1Char('%')) ? others.arg(i) : others;
    };
    admissionFixture f;
    const quint64 oldest = f.open(first);
    for (int i = 2; i <= pushAdmission::largestWaitingPerClient; ++i) {
        f.open(other(i + 1));
    }
    QVERIFY(f.gone.empty());
    const quint64 another = f.open(QStringLiteral("192.0.2.200"));
    QVERIFY(f.gone.empty());
    const quint64 newest = f.open(other(99));
    QCOMPARE(f.gone, std::vector<quint64>{oldest});
    QVERIFY(!f.isGone(another) && !f.isGone(newest));
}

// At the bound in all, the client holding the most loses its oldest, not the one with a socket.
void tst_accessBounds::waitingGiveWayInAll() {
    admissionFixture f;
    const quint64 lone = f.open(QStringLiteral("192.0.2.1"));
    std::vector<quint64> crowd;
    for (int i = 1; i < pushAdmission::largestWaiting; ++i) {
        crowd.push_back(f.open(QStringLiteral("198.51.100.%1").arg(i % 5)));
    }
    QVERIFY(f.gone.empty());
    f.open(QStringLiteral("203.0.113.1"));
    QCOMPARE(f.gone.size(), size_t(1));
    QVERIFY(!f.isGone(lone));
    QCOMPARE(f.gone[0], crowd[0]);
}

// Ten clients re-open their sockets as fast as they are closed, and never authenticate: a key
// holder's socket stays long enough to.
void tst_accessBounds::keyHolderGetsInUnderAttack() {
    admissionFixture f;
    for (int round = 0; round < 40; ++round) {
        for (int client = 2; client <= 11; ++client) {
            f.open(QStringLiteral("127.0.0.%1").arg(client));
        }
    }
    const quint64 holder = f.open(QStringLiteral("127.0.0.1"));
    for (int round = 0; round < 40; ++round) {
        for (int client = 2; client <= 11; ++client) {
            f.open(QStringLiteral("127.0.0.%1").arg(client));
        }
    }
    QVERIFY(!f.isGone(holder));
    QVERIFY(f.admission.authenticate(holder));
}

void tst_accessBounds::fiveSecondsToAuthenticate() {
    admissionFixture f;
    const quint64 slow = f.open(QStringLiteral("192.0.2.1"));
    const quint64 quick = f.open(QStringLiteral("192.0.2.2"));
    f.clock.advance(pushAdmission::authMs - 1);
    QVERIFY(f.admission.expired().empty());
    QVERIFY(f.admission.authenticate(quick));
    f.clock.advance(1);
    QCOMPARE(f.admission.expired(), std::vector<quint64>{slow});
    // Authenticated, it stays.
    f.clock.advance(60 * 1000);
    QVERIFY(f.admission.expired().empty());
    QVERIFY(f.admission.authenticate(quick));
}

// Key holders have their bound apart: the 33rd is refused, one that leaves makes room, and no
// newcomer takes an authenticated place.
void tst_accessBounds::authenticatedBound() {
    admissionFixture f;
    std::vector<quint64> holders;
    for (int i = 0; i < pushAdmission::largestAuthenticated; ++i) {
        holders.push_back(f.open(QStringLiteral("192.0.2.%1").arg(i)));
        QVERIFY(f.admission.authenticate(holders.back()));
    }
    for (int i = 0; i < 3 * pushAdmission::largestWaiting; ++i) {
        f.open(QStringLiteral("198.51.100.%1").arg(i));
    }
    QVERIFY(
        std::none_of(holders.begin(), holders.end(), [&f](quint64 id) { return f.isGone(id); }));
    const quint64 late = f.open(QStringLiteral("203.0.113.1"));
    QVERIFY(!f.admission.authenticate(late));
    f.admission.leave(holders[0]);
    QVERIFY(f.admission.authenticate(late));
}

// An app that logs in over and over ends its own sessions alone.
void tst_accessBounds::sessionsPerUser() {
    sessionStore sessions;
    const QByteArray page = sessions.open(QStringLiteral("usbprint"));
    const QByteArray phone = sessions.open(QStringLiteral("Phone"), QStringLiteral("Phone"));
    QByteArray firstLoop;
    QByteArray lastLoop;
    for (int i = 0; i < 10 * sessionStore::largest; ++i) {
        lastLoop = sessions.open(QStringLiteral("Looper"), QStringLiteral("Looper"));
        if (i == 0) {
            firstLoop = lastLoop;
        }
    }
    QVERIFY(sessions.touch(QStringLiteral("usbprint"), page));
    QVERIFY(sessions.touch(QStringLiteral("Phone"), phone));
    QVERIFY(sessions.touch(QStringLiteral("Looper"), lastLoop));
    QVERIFY(!sessions.touch(QStringLiteral("Looper"), firstLoop));
    // Many apps at once: the bound in all holds, and takes from whoever holds the most.
    for (int app = 0; app < sessionStore::largest / sessionStore::largestPerUser; ++app) {
        for (int i = 0; i < sessionStore::largestPerUser; ++i) {
            sessions.open(QStringLiteral("App %1").arg(app), QStringLiteral("App %1").arg(app));
        }
    }
    QVERIFY(sessions.touch(QStringLiteral("usbprint"), page));
    QVERIFY(sessions.touch(QStringLiteral("Phone"), phone));
}

QTEST_GUILESS_MAIN(tst_accessBounds)
#include "tst_accessBounds.moc"
