// SPDX-License-Identifier: GPL-3.0-or-later
#include "fakeUsb.h"
#include "jobFiles.h"
#include "link/printerWatcher.h"
#include "link/sendDataThread.h"
#include "link/usbBus.h"
#include "manualClock.h"
#include "outputCapture.h"

#include <QtTest>

// The one owner of the bus scans: what it lists, how often it asks the bus and the printers, and
// that it leaves the bus to a job.
class tst_printerWatcher : public QObject {
    Q_OBJECT
private slots:
    void init();
    void listsThePrintersBeforeTheFirstReader();
    void aSerialNumberIsAskedOncePerDevice();
    void theBeat_data();
    void theBeat();
    void plugAndUnplugShowAtTheNextBeat();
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

// When the watcher looks again, whatever woke it: steps of the test's clock and of the bus.
void tst_printerWatcher::theBeat_data() {
    QTest::addColumn<qint64>("after");  // ms since the last look
    QTest::addColumn<bool>("held");     // a job has the bus
    QTest::addColumn<int>("givenBack"); // give-backs since the last look
    QTest::addColumn<bool>("due");
    QTest::addColumn<qint64>("waitMs");
    constexpr qint64 beat = rescanBeat::intervalMs;
    QTest::newRow("at once: not yet") << qint64(0) << false << 0 << false << beat;
    QTest::newRow("a moment before the beat") << beat - 1 << false << 0 << false << qint64(1);
    QTest::newRow("at the beat") << beat << false << 0 << true << qint64(1);
    QTest::newRow("long after it") << 50 * beat << false << 0 << true << qint64(1);
    QTest::newRow("a give-back before the beat") << qint64(10) << false << 1 << true << beat - 10;
    QTest::newRow("held past the beat") << 5 * beat << true << 0 << false << beat;
    QTest::newRow("held again after a give-back") << qint64(10) << true << 1 << false << beat;
}

void tst_printerWatcher::theBeat() {
    QFETCH(qint64, after);
    QFETCH(bool, held);
    QFETCH(int, givenBack);
    QFETCH(bool, due);
    QFETCH(qint64, waitMs);
    manualClock clock;
    rescanBeat beat(clock.clock());
    constexpr quint64 before = 7;
    beat.looked(before);
    clock.advance(after);
    QCOMPARE(beat.due(held, before + quint64(givenBack)), due);
    QCOMPARE(beat.waitMs(held), waitMs);
    // A look starts the beat again.
    beat.looked(before + quint64(givenBack));
    QVERIFY(!beat.due(false, before + quint64(givenBack)));
    clock.advance(rescanBeat::intervalMs);
    QVERIFY(beat.due(false, before + quint64(givenBack)));
}

// On the test's clock: the bus as it is shows at the watcher's next beat, and each change is
// told once.
void tst_printerWatcher::plugAndUnplugShowAtTheNextBeat() {
    manualClock clock;
    printerWatcher watcher(clock.clock());
    int changes = 0;
    // Queued to this thread: the watcher emits on its own.
    connect(&watcher, &printerWatcher::changed, this, [&changes] { ++changes; });
    watcher.start();
    QVERIFY(watcher.printers().isEmpty());
    fakeusb::setBusses({{printerA}});
    clock.advance(printerWatcher::scanInterval);
    QTRY_COMPARE_WITH_TIMEOUT(listed(watcher), QStringList{"0 001/001 SN-A"}, 10000);
    fakeusb::setBusses({});
    clock.advance(printerWatcher::scanInterval);
    QTRY_VERIFY_WITH_TIMEOUT(watcher.printers().isEmpty(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(changes, 2, 10000);
}

void tst_printerWatcher::aJobHasTheBusToItselfAndTheWatcherLooksAgainAtItsClose() {
    fakeusb::setBusses({{printerA}});
    // A clock that stands still but for the test: only the job's give-back makes it look.
    manualClock clock;
    printerWatcher watcher(clock.clock());
    watcher.start();
    OutputCapture output;
    sendDataThread job;
    QVERIFY(job.openPrinter());
    const int scans = callsOf("usb_find_busses");
    // Beats due, and the watcher woken: still not one scan beside the job's own (the rule is
    // theBeat's). A watcher that the machine lets wake only later proves less, never fails; a
    // scan it made would still show in the count after the give-back below.
    clock.advance(5 * printerWatcher::scanInterval);
    usbBus::wake();
    QCOMPARE(callsOf("usb_find_busses"), scans);
    QCOMPARE(listed(watcher), QStringList{"0 001/001 SN-A"});
    fakeusb::setBusses({});
    job.closePrinterQuietly();
    QTRY_VERIFY_WITH_TIMEOUT(watcher.printers().isEmpty(), 10000);
    QCOMPARE(callsOf("usb_find_busses"), scans + 1);
    QVERIFY(fakeusb::violations().isEmpty());
}

QTEST_GUILESS_MAIN(tst_printerWatcher)
#include "tst_printerWatcher.moc"
