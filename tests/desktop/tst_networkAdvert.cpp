// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktop/desktopBus.h"
#include "desktop/networkAdvert.h"
#include "privateBuses.h"

#include <QSignalSpy>
#include <QtTest>

// The advertisement against a stand-in for Avahi on a private system bus; the stand-in keeps
// what is committed and drops a client's groups when the client leaves, as avahi-daemon does.
class tst_networkAdvert : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void publishedAsAsked_data();
    void publishedAsAsked();
    void goingWithdraws();
    void aNameInUseTakesAvahisAlternative();
    void aRefusalIsReported();
    void followsAvahiAwayAndBack();

private:
    QScopedPointer<privateBuses> buses;
};

namespace {

// A fixed service where only the name varies. interfaceIndex and protocol are left unset, and the
// rows expect them published as -1|-1.
networkAdvert::Service printHost(const QString &name) {
    networkAdvert::Service service;
    service.name = name;
    service.type = QStringLiteral("_octoprint._tcp");
    service.port = 8765;
    service.txt = {QByteArrayLiteral("path=/"), QByteArrayLiteral("version=1.5.0")};
    return service;
}

// How long any asynchronous reply is awaited.
constexpr int replyMs = 30000;

} // namespace

void tst_networkAdvert::initTestCase() {
    // One Avahi for every function but the last, which starts buses of its own.
    buses.reset(new privateBuses(privateBuses::Avahi));
    QVERIFY(buses->started());
}

void tst_networkAdvert::publishedAsAsked_data() {
    QTest::addColumn<int>("interfaceIndex");
    QTest::addColumn<int>("protocol");
    QTest::addColumn<QString>("row");
    QTest::newRow("every interface, both families")
        << -1 << -1 << "usbprint on host|_octoprint._tcp|8765|-1|-1|path=/|version=1.5.0";
    // Interface 3 and protocol 0, IPv4 in Avahi's numbering, are passed through unchanged.
    QTest::newRow("one interface, IPv4")
        << 3 << 0 << "usbprint on host|_octoprint._tcp|8765|3|0|path=/|version=1.5.0";
}

void tst_networkAdvert::publishedAsAsked() {
    QFETCH(int, interfaceIndex);
    QFETCH(int, protocol);
    QFETCH(QString, row);
    networkAdvert::Service service = printHost(QStringLiteral("usbprint on host"));
    service.interfaceIndex = interfaceIndex;
    service.protocol = protocol;
    desktopBus bus;
    networkAdvert advert(bus, service);
    // Spies made after construction still see the signals, since these come later, from replies.
    QSignalSpy published(&advert, &networkAdvert::published);
    QSignalSpy failed(&advert, &networkAdvert::failed);
    QTRY_COMPARE_WITH_TIMEOUT(published.count(), 1, replyMs);
    QCOMPARE(published.at(0).at(0).toString(), QStringLiteral("usbprint on host"));
    QTRY_COMPARE_WITH_TIMEOUT(buses->avahiServices(), QStringList{row}, replyMs);
    QCOMPARE(failed.count(), 0);
}

void tst_networkAdvert::goingWithdraws() {
    // Outlives the advert, so only the advert's own teardown can withdraw the service.
    desktopBus bus;
    {
        networkAdvert advert(bus, printHost(QStringLiteral("usbprint on host")));
        QSignalSpy published(&advert, &networkAdvert::published);
        QTRY_COMPARE_WITH_TIMEOUT(published.count(), 1, replyMs);
    }
    // The bus stays: the group goes by its Free, not by the connection's end.
    QTRY_COMPARE_WITH_TIMEOUT(buses->avahiServices(), QStringList(), replyMs);
}

// Two servers on one machine, each asking for the same name.
void tst_networkAdvert::aNameInUseTakesAvahisAlternative() {
    desktopBus bus;
    networkAdvert first(bus, printHost(QStringLiteral("usbprint on host")));
    QSignalSpy firstPublished(&first, &networkAdvert::published);
    QTRY_COMPARE_WITH_TIMEOUT(firstPublished.count(), 1, replyMs);
    // Same name on the same bus while first is still published.
    networkAdvert second(bus, printHost(QStringLiteral("usbprint on host")));
    QSignalSpy secondPublished(&second, &networkAdvert::published);
    QTRY_COMPARE_WITH_TIMEOUT(secondPublished.count(), 1, replyMs);
    // The published name is the one Avahi chose, not the one asked for.
    QCOMPARE(secondPublished.at(0).at(0).toString(), QStringLiteral("usbprint on host #2"));
    QStringList names;
    for (const QString &row : buses->avahiServices())
        names << row.section(QLatin1Char('|'), 0, 0);
    names.sort();
    QCOMPARE(names, (QStringList{QStringLiteral("usbprint on host"),
                                 QStringLiteral("usbprint on host #2")}));
}

void tst_networkAdvert::aRefusalIsReported() {
    desktopBus bus;
    networkAdvert advert(bus, printHost(QString(64, QLatin1Char('x'))));
    QSignalSpy failed(&advert, &networkAdvert::failed);
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, replyMs);
    QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("Invalid service name"));
    // A refused add leaves nothing committed.
    QCOMPARE(buses->avahiServices(), QStringList());
}

// Last, on buses without Avahi: it comes after the server, goes and comes back, as a machine
// starts avahi-daemon late or restarts it.
void tst_networkAdvert::followsAvahiAwayAndBack() {
    // Reset first: reset(new ...) alone would start the new buses while the old script still runs.
    buses.reset();
    buses.reset(new privateBuses(privateBuses::None));
    QVERIFY(buses->started());
    const QString row =
        QStringLiteral("usbprint on host|_octoprint._tcp|8765|-1|-1|path=/|version=1.5.0");
    desktopBus bus;
    networkAdvert advert(bus, printHost(QStringLiteral("usbprint on host")));
    QSignalSpy published(&advert, &networkAdvert::published);
    QSignalSpy failed(&advert, &networkAdvert::failed);
    // With no Avahi on the bus, the first failure names its bus name.
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, replyMs);
    QVERIFY2(failed.at(0).at(0).toString().contains(QLatin1String("org.freedesktop.Avahi")),
             qPrintable(failed.at(0).at(0).toString()));

    QVERIFY(buses->startAvahi());
    QTRY_COMPARE_WITH_TIMEOUT(published.count(), 1, replyMs);
    QTRY_COMPARE_WITH_TIMEOUT(buses->avahiServices(), QStringList{row}, replyMs);

    buses->stopAvahi();
    // Avahi leaving is a second failure, with its own text.
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 2, replyMs);
    QCOMPARE(failed.at(1).at(0).toString(), QStringLiteral("Avahi has left the system bus"));

    QVERIFY(buses->startAvahi());
    QTRY_COMPARE_WITH_TIMEOUT(published.count(), 2, replyMs);
    QTRY_COMPARE_WITH_TIMEOUT(buses->avahiServices(), QStringList{row}, replyMs);
    // Coming back gives a publish and no further failure.
    QCOMPARE(failed.count(), 2);
}

QTEST_GUILESS_MAIN(tst_networkAdvert)
#include "tst_networkAdvert.moc"
