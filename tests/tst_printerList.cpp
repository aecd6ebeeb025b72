// SPDX-License-Identifier: GPL-3.0-or-later
#include "fakeUsb.h"
#include "jobFiles.h"
#include "link/printerList.h"

#include <QtTest>

// The printers a front end lists, and the one a choice names: an index or a serial number.
class tst_printerList : public QObject {
    Q_OBJECT
private slots:
    void init();
    void listsEachPrinterInIndexOrder();
    void aChoiceNamesOnePrinter_data();
    void aChoiceNamesOnePrinter();
};

// Runs before each test: the fake USB is reset, then given two buses with three printers and one
// device of another vendor.
void tst_printerList::init() {
    JobFiles::resetUsb();
    // Another device between the two printers, and a printer on a second bus.
    fakeusb::setBusses({{{0x0483, 0x5710, "SN-A"}, {0x1234, 0x0001, "OTHER"}},
                        {{0x0483, 0x5710, nullptr}, {0x0483, 0x5710, "12"}}});
}

void tst_printerList::listsEachPrinterInIndexOrder() {
    // The device with vendor 0x1234 is not a printer, so four devices give three entries with
    // indices 0 to 2 across both buses.
    const QVector<printerList::printer> printers = printerList::scan();
    QCOMPARE(printers.size(), 3);
    QStringList seen;
    for (const printerList::printer &printer : printers) {
        // The printer whose serial is null lists as an empty serial, which is why the expected
        // text is "1 " with a trailing space.
        seen << QStringLiteral("%1 %2").arg(printer.index).arg(printer.serial);
        // nameAt turns an index back into the printer's bus and device, so each entry must match
        // the name looked up by its own index.
        QCOMPARE(printerList::nameAt(printer.index),
                 QStringLiteral("bus %1 device %2").arg(printer.bus, printer.device));
    }
    QCOMPARE(seen, (QStringList{"0 SN-A", "1 ", "2 12"}));
    // Index 3 is one past the last printer and gives an empty name.
    QVERIFY(printerList::nameAt(3).isEmpty());
}

void tst_printerList::aChoiceNamesOnePrinter_data() {
    QTest::addColumn<QString>("choice");
    QTest::addColumn<int>("index");
    QTest::newRow("an index") << "1" << 1;
    QTest::newRow("a serial number") << "SN-A" << 0;
    // Digits are tried as an index first; "12" names no index among three printers, so it falls
    // through to the serial and finds printer 2.
    QTest::newRow("a number that is an index first") << "2" << 2;
    QTest::newRow("a number that is only a serial") << "12" << 2;
    QTest::newRow("no such index") << "3" << -1;
    QTest::newRow("no such serial") << "SN-B" << -1;
    QTest::newRow("another device's serial") << "OTHER" << -1;
    // An empty choice must not match the printer whose serial is null, even though its serial
    // lists as empty.
    QTest::newRow("empty: not the printer without a serial") << "" << -1;
}

void tst_printerList::aChoiceNamesOnePrinter() {
    QFETCH(QString, choice);
    QFETCH(int, index);
    // find returns the matching printer's index, or -1 when neither an index nor a serial fits.
    QCOMPARE(printerList::find(printerList::scan(), choice), index);
}

QTEST_GUILESS_MAIN(tst_printerList)
#include "tst_printerList.moc"
