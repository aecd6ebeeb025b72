// SPDX-License-Identifier: GPL-3.0-or-later
#include "fakeUsb.h"
#include "jobFiles.h"
#include "link/sendDataThread.h"
#include "link/usbAccess.h"
#include "outputCapture.h"
#include "signalLog.h"

#include <QtTest>

#include <functional>

using fakeusb::DeviceId;
using fakeusb::printer;
using fakeusb::publishedDevice;
using Busses = QVector<QVector<DeviceId>>;
// Each inner vector is one bus, with its devices in the order the scan meets them; declaring the
// type lets the data tables carry it through QVariant into QFETCH.
Q_DECLARE_METATYPE(Busses)

namespace {

// Neither id is counted as a printer by the scan, as the "no printer" and "only near misses" rows
// require.
const DeviceId otherProduct{0x0483, 0x5711};
const DeviceId otherVendor{0x0484, 0x5710};

// Counts every non-null slot of deviceTable, not just the first scanDevices result, so entries
// left over from an earlier, larger scan would show up.
int tableCount() {
    return int(std::count_if(std::begin(deviceTable), std::end(deviceTable),
                             [](auto *entry) { return entry != nullptr; }));
}

// Opens the printer at index 0 after a scan of one printer.
void openOnePrinter() {
    // QCOMPARE inside this helper returns only from the helper on failure, so the calling test
    // goes on and fails at its own checks.
    fakeusb::setBusses({{printer}});
    QCOMPARE(scanDevices(1), 1);
    QCOMPARE(openDevice(0), 0);
}

} // namespace

// Drives the usbAccess functions and sendDataThread's open and close against fakeusb, which
// records every library call, its arguments and any misuse in violations().
class tst_usbAccess : public QObject {
    Q_OBJECT
private slots:
    // Runs before every test function and every data row, so call logs, close counts, queues and
    // both tables start empty each time.
    void init() { JobFiles::resetUsb(); }

    void scanCountsPrintersAcrossBusses_data();
    void scanCountsPrintersAcrossBusses();
    void scanKeepsAtMostOneHundred();
    void rescanWithFewerDevicesClearsTheRest();
    void withoutBusListNothingIsFoundOpenedOrClosed();
    void openUsesTheFirstPrinterOnly();
    void openFailureLeavesTheEntryEmpty();

    void wrappersClaimTransferRelease_data();
    void wrappersClaimTransferRelease();
    void transferOnEmptyEntryCallsNothing_data();
    void transferOnEmptyEntryCallsNothing();
    void failedClaimClosesAndEmptiesTheEntry();
    void serialNumberAsksThroughAHandle_data();
    void serialNumberAsksThroughAHandle();

    void openPrinterReportsCountAndFailure_data();
    void openPrinterReportsCountAndFailure();
    void closePrinterPrintsTheOutcome_data();
    void closePrinterPrintsTheOutcome();
};

void tst_usbAccess::scanCountsPrintersAcrossBusses_data() {
    QTest::addColumn<Busses>("busses");
    // The point is (bus index, device index within that bus), the way publishedDevice names a
    // device.
    QTest::addColumn<QVector<QPoint>>("expected"); // (bus, device) stored at index 0, 1, ...
    QTest::newRow("no printer") << Busses{{otherVendor, otherProduct}} << QVector<QPoint>{};
    QTest::newRow("two printers, one bus")
        << Busses{{otherVendor, printer, otherProduct, printer}} << QVector<QPoint>{{0, 1}, {0, 3}};
    // The empty second bus adds nothing, and the third bus's printer keeps its own index: (2, 1)
    // lands at table slot 2.
    QTest::newRow("count runs on across busses")
        << Busses{{printer, printer}, {}, {otherProduct, printer}}
        << QVector<QPoint>{{0, 0}, {0, 1}, {2, 1}};
    QTest::newRow("only near misses") << Busses{{otherVendor}, {otherProduct}} << QVector<QPoint>{};
}

void tst_usbAccess::scanCountsPrintersAcrossBusses() {
    QFETCH(Busses, busses);
    QFETCH(QVector<QPoint>, expected);
    fakeusb::setBusses(busses);

    // scanDevices(1) initialises and rescans, then returns how many printers it found.
    QCOMPARE(scanDevices(1), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        QCOMPARE(deviceTable[i], publishedDevice(expected[i].x(), expected[i].y()));
    }
    QCOMPARE(tableCount(), expected.size());
    QVERIFY(fakeusb::violations().isEmpty());
}

// scanDevices reports every printer found, but the table keeps only the first 100.
void tst_usbAccess::scanKeepsAtMostOneHundred() {
    for (int total : {100, 101, 250}) {
        JobFiles::resetUsb();
        // Spread over two busses so the cap is hit inside the second one.
        fakeusb::setBusses(
            {QVector<DeviceId>(60, printer), QVector<DeviceId>(total - 60, printer)});
        QCOMPARE(scanDevices(1), total);
        QCOMPARE(tableCount(), 100);
        // Slot 99 is the 100th printer: 60 come from bus 0, so it is the 40th on bus 1, device
        // index 39.
        QCOMPARE(deviceTable[99], publishedDevice(1, 39));
    }
}

// The second scan must null slots 1 and 2 from the first one, or tableCount would still see three.
void tst_usbAccess::rescanWithFewerDevicesClearsTheRest() {
    fakeusb::setBusses({{printer, printer, printer}});
    QCOMPARE(scanDevices(1), 3);
    fakeusb::setBusses({{printer}});
    QCOMPARE(scanDevices(1), 1);
    QCOMPARE(deviceTable[0], publishedDevice(0, 0));
    QCOMPARE(tableCount(), 1);
}

void tst_usbAccess::withoutBusListNothingIsFoundOpenedOrClosed() {
    // A scan without initialising reads the list of the last rescan, and there was none.
    fakeusb::setBusses({{printer}});
    // With 0 the scan makes no library calls at all, so the busses set just above are never looked
    // at.
    QCOMPARE(scanDevices(0), 0);
    QCOMPARE(fakeusb::callNames(), QStringList{});

    fakeusb::setBusses({});
    QCOMPARE(scanDevices(1), 0);
    QCOMPARE(tableCount(), 0);
    // openDevice returns 1 for failure and leaves the slot null; closeDevice on an empty slot
    // returns 0 without calling usb_close.
    QCOMPARE(openDevice(0), 1);
    QCOMPARE(handleTable[0], nullptr);
    QCOMPARE(closeDevice(0), 0);
    QCOMPARE(fakeusb::callNames(),
             (QStringList{"usb_init", "usb_find_busses", "usb_find_devices"}));
}

// Two printers are found, yet openDevice opens only slot 0 and leaves slot 1 empty.
void tst_usbAccess::openUsesTheFirstPrinterOnly() {
    fakeusb::setBusses({{otherVendor, printer}, {printer}});
    QCOMPARE(scanDevices(1), 2);
    QCOMPARE(openDevice(0), 0);
    QVERIFY(handleTable[0]);
    QCOMPARE(handleTable[1], nullptr);
    QCOMPARE(fakeusb::callNames().count(QStringLiteral("usb_open")), 1);
    QCOMPARE(closeDevice(0), 0);
    QCOMPARE(handleTable[0], nullptr);
    QCOMPARE(fakeusb::closeCount(), 1);
    // A second close has nothing left to close.
    QCOMPARE(closeDevice(0), 0);
    QCOMPARE(fakeusb::closeCount(), 1);
    QVERIFY(fakeusb::violations().isEmpty());
}

// Every failed open, including indices outside the 100-slot table, returns 1 and touches no slot.
// So the later close has nothing to close.
void tst_usbAccess::openFailureLeavesTheEntryEmpty() {
    fakeusb::setBusses({{printer}});
    scanDevices(1);
    fakeusb::failOpen(true);
    QCOMPARE(openDevice(0), 1);
    QCOMPARE(handleTable[0], nullptr);
    QCOMPARE(openDevice(1), 1); // no second printer
    QCOMPARE(openDevice(-1), 1);
    QCOMPARE(openDevice(100), 1);
    QCOMPARE(closeDevice(0), 0);
    QCOMPARE(fakeusb::closeCount(), 0);
    QVERIFY(fakeusb::violations().isEmpty());
}

using Wrapper = std::function<int(char *buffer, int size)>;
// Lets a std::function sit in a data column, so one test body runs all five transfer wrappers.
Q_DECLARE_METATYPE(Wrapper)

void tst_usbAccess::wrappersClaimTransferRelease_data() {
    QTest::addColumn<Wrapper>("wrapper");
    QTest::addColumn<QString>("libraryCall");
    QTest::addColumn<bool>("isWrite");
    // Every wrapper targets slot 0 with timeout 777. Endpoint 1 is OUT and 0x81 is IN, since bit 7
    // marks the device-to-host direction.
    QTest::newRow("bulkWrite") << Wrapper([](char *b, int n) { return bulkWrite(0, 1, b, n, 777); })
                               << "usb_bulk_write" << true;
    QTest::newRow("bulkRead") << Wrapper([](char *b, int n) {
        return bulkRead(0, 0x81, b, n, 777);
    }) << "usb_bulk_read" << false;
    QTest::newRow("interruptWrite")
        << Wrapper([](char *b, int n) { return interruptWrite(0, 1, b, n, 777); })
        << "usb_interrupt_write" << true;
    QTest::newRow("interruptRead")
        << Wrapper([](char *b, int n) { return interruptRead(0, 0x81, b, n, 777); })
        << "usb_interrupt_read" << false;
    QTest::newRow("controlTransfer")
        << Wrapper([](char *b, int n) { return controlTransfer(0, 0xC0, 5, 6, 7, b, n, 777); })
        << "usb_control_msg" << false;
}

// Each wrapper must claim interface 0, make exactly one library transfer and release, whether the
// transfer succeeds or not.
void tst_usbAccess::wrappersClaimTransferRelease() {
    QFETCH(Wrapper, wrapper);
    QFETCH(QString, libraryCall);
    QFETCH(bool, isWrite);
    openOnePrinter();
    char buffer[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    const QByteArray reply("xyz", 3);

    // A transfer that works hands back the library's count...
    fakeusb::queueWrite({});
    fakeusb::queueRead({fakeusb::Step::automatic, reply, 0});
    // A write reports the whole 8-byte buffer; a read or control transfer reports the 3 reply
    // bytes.
    QCOMPARE(wrapper(buffer, 8), isWrite ? 8 : 3);
    // ...and one that fails hands back its code, after the release all the same.
    fakeusb::queueWrite({-5, {}, 0});
    fakeusb::queueRead({-110, {}, 0});
    QCOMPARE(wrapper(buffer, 8), isWrite ? -5 : -110);

    // Skips usb_init, usb_find_busses, usb_find_devices and usb_open.
    const QStringList names = fakeusb::callNames().mid(4); // after init, busses, devices, open
    const QStringList once{"usb_claim_interface", libraryCall, "usb_release_interface"};
    QCOMPARE(names, once + once);
    // Index 4 is the first claim, so index 5 is the first round's transfer.
    const fakeusb::Call call = fakeusb::calls()[5];
    QCOMPARE(call.handle, handleTable[0]);
    QCOMPARE(call.size, 8);
    QCOMPARE(call.timeout, 777);
    if (libraryCall == QLatin1String("usb_control_msg")) {
        QCOMPARE((QVector<int>{call.requestType, call.request, call.value, call.requestIndex}),
                 (QVector<int>{0xC0, 5, 6, 7}));
    } else {
        QCOMPARE(call.endpoint, isWrite ? 1 : 0x81);
        // For writes the recorded data is what was sent; for reads it is what the fake delivered.
        QCOMPARE(call.data, isWrite ? QByteArray("abcdefgh") : reply);
    }
    QVERIFY(fakeusb::violations().isEmpty());
}

// The same five wrappers, now run against a slot that was scanned but never opened.
void tst_usbAccess::transferOnEmptyEntryCallsNothing_data() {
    wrappersClaimTransferRelease_data();
}

void tst_usbAccess::transferOnEmptyEntryCallsNothing() {
    QFETCH(Wrapper, wrapper);
    fakeusb::setBusses({{printer}});
    scanDevices(1); // found, never opened
    char buffer[4] = {};
    // An empty slot gives 1 with no claim, so the log ends with the scan's three calls.
    QCOMPARE(wrapper(buffer, 4), 1);
    QCOMPARE(fakeusb::callNames(),
             (QStringList{"usb_init", "usb_find_busses", "usb_find_devices"}));
}

// A refused claim makes the wrapper close the handle and null the slot, returning 1.
void tst_usbAccess::failedClaimClosesAndEmptiesTheEntry() {
    openOnePrinter();
    fakeusb::failClaim(1);
    char buffer[4] = {};
    QCOMPARE(bulkWrite(0, 1, buffer, 4, 10000), 1);
    QCOMPARE(handleTable[0], nullptr);
    QCOMPARE(fakeusb::closeCount(), 1);

    // Nothing later reaches the library with the closed handle.
    QCOMPARE(bulkRead(0, 0x81, buffer, 4, 10000), 1);
    QCOMPARE(closeDevice(0), 0);
    // Only the claim and its close follow the open: neither the later read nor closeDevice reaches
    // the library.
    QCOMPARE(fakeusb::callNames().mid(4), (QStringList{"usb_claim_interface", "usb_close"}));
    QVERIFY(fakeusb::violations().isEmpty());
}

void tst_usbAccess::serialNumberAsksThroughAHandle_data() {
    QTest::addColumn<Busses>("busses");
    QTest::addColumn<bool>("alreadyOpen");
    QTest::addColumn<bool>("openFails");
    QTest::addColumn<int>("bufferSize");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("serial");
    QTest::addColumn<QStringList>("calls"); // after the scan (and the open, when already open)
    // The third field gives the device a serial string, which the fake serves through
    // usb_get_string_simple.
    const DeviceId withSerial{printer.vendor, printer.product, "SN-0042"};
    const QStringList ask{"usb_open", "usb_get_string_simple", "usb_close"};
    QTest::newRow("handle opened for the request")
        << Busses{{withSerial}} << false << false << 32 << 7 << QByteArray("SN-0042") << ask;
    QTest::newRow("open handle used as it is")
        << Busses{{withSerial}} << true << false << 32 << 7 << QByteArray("SN-0042")
        << QStringList{"usb_get_string_simple"};
    // A 4-byte buffer holds three characters and the terminator, so the result is 3.
    QTest::newRow("cut to the buffer")
        << Busses{{withSerial}} << false << false << 4 << 3 << QByteArray("SN-") << ask;
    // A device naming no serial gives -1 before any library call; failing to open, or no device at
    // all, gives -2.
    QTest::newRow("no serial number named")
        << Busses{{printer}} << false << false << 32 << -1 << QByteArray() << QStringList{};
    QTest::newRow("open refused: asked again later")
        << Busses{{withSerial}} << false << true << 32 << -2 << QByteArray()
        << QStringList{"usb_open"};
    QTest::newRow("no device at the index")
        << Busses{{}} << false << false << 32 << -2 << QByteArray() << QStringList{};
}

void tst_usbAccess::serialNumberAsksThroughAHandle() {
    QFETCH(Busses, busses);
    QFETCH(bool, alreadyOpen);
    QFETCH(bool, openFails);
    QFETCH(int, bufferSize);
    QFETCH(int, result);
    QFETCH(QByteArray, serial);
    QFETCH(QStringList, calls);
    fakeusb::setBusses(busses);
    scanDevices(1);
    if (alreadyOpen) {
        QCOMPARE(openDevice(0), 0);
    }
    fakeusb::failOpen(openFails);
    // Taken after any open done above, so only the calls made by deviceSerialNumber are compared.
    const int before = fakeusb::callNames().size();
    char buffer[32];
    // Filling with 'x' makes the terminator visible: an expected empty serial means slot 0 of the
    // buffer must get a NUL even on failure.
    std::fill(std::begin(buffer), std::end(buffer), 'x');

    QCOMPARE(deviceSerialNumber(0, buffer, bufferSize), result);
    QCOMPARE(QByteArray(buffer), serial);
    QCOMPARE(fakeusb::callNames().mid(before), calls);
    // A handle that was open stays open and in its entry; one opened for the request is gone.
    QCOMPARE(handleTable[0] != nullptr, alreadyOpen);
    QCOMPARE(fakeusb::closeCount(), calls.contains("usb_close") ? 1 : 0);
    QVERIFY(fakeusb::violations().isEmpty());
}

void tst_usbAccess::openPrinterReportsCountAndFailure_data() {
    QTest::addColumn<Busses>("busses");
    QTest::addColumn<bool>("openFails");
    QTest::addColumn<bool>("opened");
    QTest::addColumn<QStringList>("debug");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("problem");
    QTest::newRow("no printer") << Busses{{otherVendor}} << false << false
                                << QStringList{"number of connect device 0\n", "open device fail\n"}
                                << 0 << "noPrinter";
    QTest::newRow("printer refuses to open")
        << Busses{{printer}} << true << false
        << QStringList{"number of connect device 1\n", "open device fail\n",
                       "usb error: Permission denied\n"}
        << 0 << "printerRefused Permission denied";
    QTest::newRow("two printers") << Busses{{printer}, {printer}} << false << true
                                  << QStringList{"number of connect device 2\n"} << 0 << "";
    QTest::newRow("the second of two") << Busses{{printer}, {printer}} << false << true
                                       << QStringList{"number of connect device 2\n"} << 1 << "";
    // The count line still reports the one printer found, but index 1 has no printer, so the
    // result is noPrinter.
    QTest::newRow("a second that is not there")
        << Busses{{printer}} << false << false
        << QStringList{"number of connect device 1\n", "open device fail\n"} << 1 << "noPrinter";
}

void tst_usbAccess::openPrinterReportsCountAndFailure() {
    QFETCH(Busses, busses);
    QFETCH(bool, openFails);
    QFETCH(bool, opened);
    QFETCH(QStringList, debug);
    QFETCH(int, index);
    QFETCH(QString, problem);
    fakeusb::setBusses(busses);
    fakeusb::failOpen(openFails);
    sendDataThread thread;
    thread.setPrinterIndex(index);
    // SignalLog records each signal as "name:argument"; OutputCapture collects qDebug lines and
    // standard output.
    SignalLog signalLog(thread);
    OutputCapture output;

    QCOMPARE(thread.openPrinter(), opened);
    QCOMPARE(output.debugLines(), debug);
    // A missing printer is a device failure, never "the file cannot be opened".
    const QStringList failed{"problem:" + problem, "openDeviceFail:openDeviceFail"};
    QCOMPARE(signalLog.lines(), opened ? QStringList{} : failed);
    if (opened) {
        // The chosen printer's handle is the one opened.
        QVERIFY(isDeviceOpen(index));
        QCOMPARE(fakeusb::calls().last().function, QStringLiteral("usb_open"));
        // The fake names bus i as i + 1 in three digits, and each printer here sits on its own
        // bus: index 1 gives "002".
        QCOMPARE(QByteArray(deviceBusName(index)),
                 QByteArray::number(index + 1).rightJustified(3, '0'));
        // Releases the opened handle through the thread's own close, as a front end would.
        thread.closePrinter();
    }
}

void tst_usbAccess::closePrinterPrintsTheOutcome_data() {
    QTest::addColumn<bool>("open");
    QTest::addColumn<int>("closeResult");
    QTest::addColumn<QByteArray>("printed");
    // closePrinter reports success even when nothing was ever opened, since closeDevice returns 0
    // for an empty slot.
    QTest::newRow("closed before any scan")
        << false << 0 << QByteArray("close device successfully\n");
    QTest::newRow("open printer closed") << true << 0 << QByteArray("close device successfully\n");
    QTest::newRow("library fails to close") << true << -5 << QByteArray("close device fail\n");
}

void tst_usbAccess::closePrinterPrintsTheOutcome() {
    QFETCH(bool, open);
    QFETCH(int, closeResult);
    QFETCH(QByteArray, printed);
    // The quiet close does the same and leaves standard output to the front end.
    for (const bool quietly : {false, true}) {
        JobFiles::resetUsb();
        if (open) {
            openOnePrinter();
        }
        fakeusb::setCloseResult(closeResult);
        sendDataThread thread;
        OutputCapture output;
        if (quietly) {
            // The quiet close returns true only when the library's close returned 0, and prints
            // nothing.
            QCOMPARE(thread.closePrinterQuietly(), closeResult == 0);
        } else {
            thread.closePrinter();
        }
        QCOMPARE(output.standardOutput(), quietly ? QByteArray() : printed);
        // With no open handle, neither close reaches usb_close.
        QCOMPARE(fakeusb::closeCount(), open ? 1 : 0);
    }
}

// Runs the tests under a QCoreApplication, since none of them needs a window.
QTEST_GUILESS_MAIN(tst_usbAccess)
#include "tst_usbAccess.moc"
