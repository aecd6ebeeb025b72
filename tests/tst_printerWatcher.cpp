// SPDX-License-Identifier: GPL-3.0-or-later
#include "fakeUsb.h"
#include "jobFiles.h"
#include "link/printerWatcher.h"
#include "link/sendDataThread.h"
#include "outputCapture.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

// The one owner of the bus scans: what it lists, how often it asks the bus and the printers, and
// that it leaves the bus to a job.
class tst_printerWatcher : public QObject {
    Q_OBJECT
private slots:
    void init();
    void listsThePrintersBeforeTheFirstReader();
    void aSerialNumberIsAskedOncePerDevice();
    void plugAndUnplugShowWithinThreeSeconds();
    void aJobHasTheBusToItselfAndTheWatcherLooksAgainAtItsClose();
};

namespace {

using fakeusb::DeviceId;
const DeviceId printerA{0x0483, 0x5710, "SN-A"};
const DeviceId printerB{0x0483, 0x5710, "SN-B"};
const DeviceId other{0x1234, 0x0001, "OTHER"};

int callsOf(const QString &function) {
    return int(fakeusb::callNames().count(function));
}

QStringList listed(const printerWatcher &watcher) {
    QStringList seen;
    for (const printerList::printer &p : watcher.printers()) {
        seen << QStringLiteral("%1 %2/%3 %4").arg(p.index).arg(p.bus, p.device, p.serial);
    }
    return seen;
}

} // namespace

void tst_printerWatcher::init() {
    JobFiles::resetUsb();
}

void tst_printerWatcher::listsThePrintersBeforeTheFirstReader() {
    fakeusb::setBusses({{printerA, other}, {{0x0483, 0x5710, nullptr}, printerB}});
    printerWatcher watcher;
    watcher.start();
    QCOMPARE(listed(watcher), (QStringList{"0 001/001 SN-A", "1 002/001 ", "2 002/002 SN-B"}));
    QCOMPARE(watcher.serials().value("002/002"), QStringLiteral("SN-B"));
    QVERIFY(fakeusb::violations().isEmpty());
}

void tst_printerWatcher::aSerialNumberIsAskedOncePerDevice() {
    fakeusb::setBusses({{printerA, printerB}});
    printerWatcher watcher;
    watcher.start();
    // Two rescans on its own.
    QTRY_VERIFY_WITH_TIMEOUT(callsOf("usb_find_busses") >= 3, 10000);
    QCOMPARE(callsOf("usb_get_string_simple"), 2);
    QCOMPARE(callsOf("usb_open"), 2);
    // Another device at the second one's place is asked: a replug changes the device number.
    fakeusb::setBusses({{printerA, other, {0x0483, 0x5710, "SN-C"}}});
    QTRY_COMPARE_WITH_TIMEOUT(listed(watcher), (QStringList{"0 001/001 SN-A", "1 001/003 SN-C"}),
                              5000);
    QCOMPARE(callsOf("usb_get_string_simple"), 3);
    QVERIFY(!watcher.serials().contains("001/002"));
    QCOMPARE(fakeusb::closeCount(), callsOf("usb_open"));
}

void tst_printerWatcher::plugAndUnplugShowWithinThreeSeconds() {
    printerWatcher watcher;
    QSignalSpy changed(&watcher, &printerWatcher::changed);
    watcher.start();
    QVERIFY(watcher.printers().isEmpty());
    QTest::qWait(700); // off the watcher's beat
    QElapsedTimer clock;
    clock.start();
    fakeusb::setBusses({{printerA}});
    QTRY_COMPARE_WITH_TIMEOUT(listed(watcher), QStringList{"0 001/001 SN-A"}, 10000);
    QVERIFY2(clock.elapsed() <= 3000, qPrintable(QString::number(clock.elapsed())));
    clock.restart();
    fakeusb::setBusses({});
    QTRY_VERIFY_WITH_TIMEOUT(watcher.printers().isEmpty(), 10000);
    QVERIFY2(clock.elapsed() <= 3000, qPrintable(QString::number(clock.elapsed())));
    QTRY_COMPARE(changed.count(), 2);
}

void tst_printerWatcher::aJobHasTheBusToItselfAndTheWatcherLooksAgainAtItsClose() {
    fakeusb::setBusses({{printerA}});
    printerWatcher watcher;
    watcher.start();
    OutputCapture output;
    sendDataThread job;
    QVERIFY(job.openPrinter());
    const int scans = callsOf("usb_find_busses");
    // Longer than two of the watcher's beats: not one scan beside the job's own.
    QTest::qWait(int(2 * printerWatcher::scanInterval + 500));
    QCOMPARE(callsOf("usb_find_busses"), scans);
    QCOMPARE(listed(watcher), QStringList{"0 001/001 SN-A"});
    fakeusb::setBusses({});
    QElapsedTimer clock;
    clock.start();
    job.closePrinterQuietly();
    QTRY_VERIFY_WITH_TIMEOUT(watcher.printers().isEmpty(), 10000);
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(fakeusb::violations().isEmpty());
}

QTEST_GUILESS_MAIN(tst_printerWatcher)
#include "tst_printerWatcher.moc"
