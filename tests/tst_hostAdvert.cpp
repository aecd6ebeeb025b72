// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/reach/hostAdvert.h"

#include <QtTest>

#include "socketAddresses.h"

// What the network is told of the print host, for the addresses its sockets are bound to. The
// addresses used are loopback, wildcards and TEST-NET-1's 192.0.2.1, which no machine here has.
class tst_hostAdvert : public QObject {
    Q_OBJECT
private slots:
    void placement_data();
    void placement();
    void name_data();
    void name();
    void txtNamesThePathAndTheVersion();
};

void tst_hostAdvert::placement_data() {
    QTest::addColumn<QString>("bound");
    QTest::addColumn<bool>("advertised");
    QTest::addColumn<int>("interfaceIndex");
    QTest::addColumn<int>("protocol");
    // Going by the row names, an interface index of -1 means every interface, and protocol 0 means
    // IPv4 only while -1 means both.
    QTest::newRow("IPv4 wildcard: every interface, IPv4") << "0.0.0.0" << true << -1 << 0;
    QTest::newRow("IPv6 wildcard: every interface, both") << "::" << true << -1 << -1;
    // Rows that are not advertised carry zeros that placement never reads.
    QTest::newRow("IPv4 loopback") << "127.0.0.1" << false << 0 << 0;
    QTest::newRow("IPv6 loopback") << "::1" << false << 0 << 0;
    // One bound value can hold several addresses separated by a space; loopback on both families
    // is still not advertised.
    QTest::newRow("IPv4 and IPv6 loopback (localhost, lo)") << "127.0.0.1 ::1" << false << 0 << 0;
    QTest::newRow("another IPv4 loopback address") << "127.0.0.2" << false << 0 << 0;
    QTest::newRow("IPv4 loopback mapped to IPv6") << "::ffff:127.0.0.1" << false << 0 << 0;
    QTest::newRow("an address on no interface here") << "192.0.2.1" << false << 0 << 0;
    QTest::newRow("nothing bound") << "" << false << 0 << 0;
}

void tst_hostAdvert::placement() {
    QFETCH(QString, bound);
    QFETCH(bool, advertised);
    QFETCH(int, interfaceIndex);
    QFETCH(int, protocol);
    // An empty printer and the host "h" keep the name short, so only the placement fields are
    // under test.
    const auto service =
        hostAdvert::forListening(socketAddresses(bound), 8765, QString(), QStringLiteral("h"));
    QCOMPARE(service.has_value(), advertised);
    if (service) {
        QCOMPARE(service->interfaceIndex, interfaceIndex);
        QCOMPARE(service->protocol, protocol);
        // The service type and port are the same for every advertised binding.
        QCOMPARE(service->type, QStringLiteral("_octoprint._tcp"));
        QCOMPARE(service->port, quint16(8765));
    }
}

void tst_hostAdvert::name_data() {
    QTest::addColumn<QString>("printer");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("name");
    // The name is "usbprint", then the printer serial if given, then "on" and the host.
    QTest::newRow("the first printer") << ""
                                       << "farm1"
                                       << "usbprint on farm1";
    QTest::newRow("a printer by serial") << "A1B2"
                                         << "farm1"
                                         << "usbprint A1B2 on farm1";
    // 63 bytes of UTF-8 at most, never half a character.
    QTest::newRow("a long host name")
        << "" << QString(80, QLatin1Char('h')) << "usbprint on " + QString(51, QLatin1Char('h'));
    QTest::newRow("a long name of three-byte characters")
        << "" << QString(30, QChar(0x5370)) << "usbprint on " + QString(17, QChar(0x5370));
    QTest::newRow("a long name of four-byte characters")
        << "" << QString::fromUcs4(std::u32string(30, U'\U0001F5A8').c_str())
        << "usbprint on " + QString::fromUcs4(std::u32string(12, U'\U0001F5A8').c_str());
}

void tst_hostAdvert::name() {
    QFETCH(QString, printer);
    QFETCH(QString, host);
    QFETCH(QString, name);
    const auto service =
        hostAdvert::forListening(socketAddresses(QStringLiteral("0.0.0.0")), 8765, printer, host);
    QVERIFY(service);
    QCOMPARE(service->name, name);
    // The limit is counted in UTF-8 bytes, not in QString characters.
    QVERIFY(service->name.toUtf8().size() <= 63);
}

void tst_hostAdvert::txtNamesThePathAndTheVersion() {
    const auto service = hostAdvert::forListening(socketAddresses(QStringLiteral("::")), 8765,
                                                  QString(), QStringLiteral("h"));
    QVERIFY(service);
    // The TXT entries are compared as a whole list, so their order counts as well.
    QCOMPARE(service->txt, (QByteArrayList{"path=/", "version=1.5.0"}));
}

QTEST_GUILESS_MAIN(tst_hostAdvert)
#include "tst_hostAdvert.moc"
