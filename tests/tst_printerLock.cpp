// SPDX-License-Identifier: GPL-3.0-or-later
#include "fakeUsb.h"
#include "jobFiles.h"
#include "link/printerLock.h"
#include "link/sendDataThread.h"
#include "outputCapture.h"
#include "signalLog.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QtTest>

#include <cstdlib>

// One printer, one program: the lock from the open until the printer is closed.
class tst_printerLock : public QObject {
    Q_OBJECT
private slots:
    void init();
    void aSecondProgramFindsThePrinterTakenAndSendsNothing();
    void theLockIsFreeOnceThePrinterIsClosed();
    void aLockLeftByADeadProgramDoesNotBlock();
    void printersOnOtherDevicesDoNotShareALock();
    void libraryNamesCannotLeaveTheRuntimeFolder();
};

// Before each test the fake USB is reset and given one bus with two printers, devices 001 and 002.
void tst_printerLock::init() {
    JobFiles::resetUsb();
    fakeusb::setBusses({{fakeusb::printer, fakeusb::printer}});
}

void tst_printerLock::aSecondProgramFindsThePrinterTakenAndSendsNothing() {
    sendDataThread first;
    // The first thread takes the lock on device 001 and keeps it until its closePrinter below.
    QVERIFY(first.openPrinter());

    sendDataThread second;
    SignalLog signalLog(second);
    QVERIFY(!second.openPrinter());
    // Both threads live in this process, so the reported holder is this executable's file name
    // with its own pid.
    const QString holder = QStringLiteral("%1 (pid %2)")
                               .arg(QFileInfo(QCoreApplication::applicationFilePath()).fileName())
                               .arg(QCoreApplication::applicationPid());
    // The refusal is signalled in order: a printerBusy problem naming the holder, then a send
    // failure.
    QCOMPARE(signalLog.lines(),
             (QStringList{"problem:printerBusy " + holder, "sendFail:SendFail"}));
    // No call in the fake's log starts with usb_bulk, so the refusal comes before any data is
    // sent.
    for (const fakeusb::Call &call : fakeusb::calls()) {
        QVERIFY2(!call.function.startsWith(QLatin1String("usb_bulk")), "nothing is sent");
    }
    second.closePrinter();
    first.closePrinter();
}

void tst_printerLock::theLockIsFreeOnceThePrinterIsClosed() {
    sendDataThread first;
    QVERIFY(first.openPrinter());
    OutputCapture output;
    first.closePrinter();
    sendDataThread second;
    // Once the first thread has closed the printer, a second one can take it.
    QVERIFY(second.openPrinter());
    second.closePrinter();
}

void tst_printerLock::aLockLeftByADeadProgramDoesNotBlock() {
    // This test run again as a program that takes the printer and is killed holding it.
    QProcess crashed;
    // Runs this same test executable in its child mode, handled in main, which opens the printer
    // and then aborts.
    crashed.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--hold-and-crash")});
    QVERIFY(crashed.waitForFinished());
    // A CrashExit shows the child reached std::abort while holding the printer; a failed open
    // would return 1, a normal exit.
    QCOMPARE(crashed.exitStatus(), QProcess::CrashExit);
    // The lock file for bus 001 device 001 is left behind, and the open below must still succeed.
    QVERIFY(QFile::exists(printerLock::pathFor(QStringLiteral("001"), QStringLiteral("001"))));

    sendDataThread thread;
    QVERIFY(thread.openPrinter());
    thread.closePrinter();
}

void tst_printerLock::printersOnOtherDevicesDoNotShareALock() {
    sendDataThread first;
    QVERIFY(first.openPrinter());
    sendDataThread second;
    // Index 1 is device 002 on the same bus, which has its own lock path, so both can be open at
    // once.
    second.setPrinterIndex(1);
    QVERIFY(second.openPrinter());
    second.closePrinter();
    first.closePrinter();
}

void tst_printerLock::libraryNamesCannotLeaveTheRuntimeFolder() {
    // Bus and device names with ".." and backslashes must not steer the lock file out of the
    // runtime folder.
    const QString path =
        printerLock::pathFor(QStringLiteral("../.."), QStringLiteral("\\\\.\\libusb0-0001"));
    const QString folder = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    // The lock file must sit directly in XDG_RUNTIME_DIR, and in the expected name each '/' and
    // '\' has become '_' while the dots are kept.
    QCOMPARE(QFileInfo(path).absolutePath(), folder);
    QCOMPARE(QFileInfo(path).fileName(),
             QStringLiteral("usbprint-printer-.._..-__._libusb0-0001.lock"));
}

// main is written out so that the same executable can run either as the test or as the crashing
// child.
int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    // Child mode needs exactly one argument, "--hold-and-crash".
    if (argc == 2 && qstrcmp(argv[1], "--hold-and-crash") == 0) {
        // The parent's runtime folder, inherited; a fresh process needs no reset.
        fakeusb::setBusses({{fakeusb::printer}});
        sendDataThread thread;
        // Returning 1 exits normally, so the parent's CrashExit check fails if the child could not
        // take the printer.
        if (!thread.openPrinter()) {
            return 1;
        }
        // Aborting skips closePrinter, so the lock file stays behind as a dead process would leave
        // it.
        std::abort();
    }
    tst_printerLock test;
    // Without the child flag, the tests run as QTEST_GUILESS_MAIN would run them.
    return QTest::qExec(&test, argc, argv);
}
#include "tst_printerLock.moc"
