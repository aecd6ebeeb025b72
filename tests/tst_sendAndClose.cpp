// SPDX-License-Identifier: GPL-3.0-or-later
#include "fakeUsb.h"
#include "jobFiles.h"
#include "outputCapture.h"
#include "printerRun.h"
#include "ui/sendDataWidget.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using fakeusb::Step;

// The window's two actions, pressing "OK" and closing, with the worker on the fake printer.
class tst_sendAndClose : public QObject {
    Q_OBJECT
private slots:
    void init();

    void pressLogsTwoLinesThenDisablesTheButtonForGood();
    void pressRunsTheWholeRoadOfOneSend();
    void missingJobFileIsReportedByTheWorker();
    void jobThatCannotBeAnnouncedIsNotSent_data();
    void jobThatCannotBeAnnouncedIsNotSent();
    void openPrinterIsShownWhileTheAnswerIsAwaited();

    void closingBeforeAnySendClosesAtOnce();
    void closingDuringThePollWaitEndsPromptly();
    void closingDuringABlockedTransferWaitsForItsEnd();
    void closingMidUploadSendsNoFurtherChunk();
    void closingAfterTheUploadEndedLogsNoFailure();
    void sessionEndStopsTheWorkerAndClosesThePrinterOnce_data();
    void sessionEndStopsTheWorkerAndClosesThePrinterOnce();

private:
    struct Window {
        sendDataWidget widget;
        QLabel *label() { return widget.findChild<QLabel *>(); }
        QPushButton *button() { return widget.findChild<QPushButton *>(); }
        QProgressBar *bar() { return widget.findChild<QProgressBar *>(); }
    };
    static QStringList logLines();
    // Shows the window for jobPath and presses "OK" as a user does.
    static void press(Window &window, const QString &jobPath);
    struct Closing {
        int exitCode;
        bool hiddenAtOnce;
    };
    // Closes the window as a user does and runs the event loop as main does, until it ends
    // (exit code -1 when it has not ended after timeoutMs).
    static Closing closeAndRunLoop(Window &window, int timeoutMs = 15000);

    QScopedPointer<QTemporaryDir> folder;
    JobFiles files;
};

void tst_sendAndClose::init() {
    folder.reset(new QTemporaryDir);
    QVERIFY(QDir::setCurrent(folder->path()));
    JobFiles::resetUsb();
    fakeusb::setBusses({{fakeusb::printer}});
}

QStringList tst_sendAndClose::logLines() {
    QFile file(QStringLiteral("printLog.txt"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QStringList lines = QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"));
    lines.removeLast(); // after the last CR LF
    return lines;
}

void tst_sendAndClose::press(Window &window, const QString &jobPath) {
    window.widget.setJobPath(jobPath);
    window.widget.show();
    QTest::mouseClick(window.button(), Qt::LeftButton);
}

tst_sendAndClose::Closing tst_sendAndClose::closeAndRunLoop(Window &window, int timeoutMs) {
    Closing closing{-1, false};
    QTimer::singleShot(0, &window.widget, [&] {
        window.widget.close();
        closing.hiddenAtOnce = window.widget.isHidden();
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(-1); });
    watchdog.start(timeoutMs);
    closing.exitCode = QApplication::exec();
    return closing;
}

void tst_sendAndClose::pressLogsTwoLinesThenDisablesTheButtonForGood() {
    fakeusb::setBusses({}); // no printer: the worker fails at once
    Window window;
    window.bar()->setValue(55);
    press(window, files.path("temp.gcode"));
    QVERIFY(!window.button()->isEnabled());
    QCOMPARE(window.bar()->value(), 0);

    QTRY_COMPARE(window.label()->text(), QStringLiteral("送信失敗"));
    const QStringList lines = logLines();
    QCOMPARE(lines.size(), 3);
    const QRegularExpression timeLine(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\S+ $"));
    QVERIFY2(timeLine.match(lines[0]).hasMatch(), qPrintable(lines[0]));
    QCOMPARE(lines[1], QDir::currentPath() + QLatin1Char(' '));
    QCOMPARE(lines[2], QStringLiteral("Device open faile "));
    QVERIFY(!window.button()->isEnabled());
    QTest::mouseClick(window.button(), Qt::LeftButton);
    QCOMPARE(logLines().size(), 3);
}

void tst_sendAndClose::pressRunsTheWholeRoadOfOneSend() {
    const QByteArray job = JobFiles::text(1048576);
    fakeusb::queueReads({"ok", "NotPrintFinished", "PrintFinished"});
    Window window;
    press(window, files.write("temp.gcode", job));

    QTRY_COMPARE_WITH_TIMEOUT(window.label()->text(), QStringLiteral(" 印刷完了"), 20000);
    QCOMPARE(PrinterRun::writes().first(), QByteArray("M28 temp.gcode S1048576"));
    QCOMPARE(PrinterRun::data(), job);
    QCOMPARE(window.bar()->value(), 100);
    QCOMPARE(logLines().mid(2), QStringList{"Send file success "});

    window.widget.close();
    QTRY_COMPARE(fakeusb::closeCount(), 1);
    QVERIFY(fakeusb::violations().isEmpty());
}

void tst_sendAndClose::missingJobFileIsReportedByTheWorker() {
    fakeusb::queueReads({"ok"});
    Window window;
    press(window, files.path("missing.gcode"));
    QTRY_COMPARE(window.label()->text(), QStringLiteral(" ファイルが開けません"));
    // The printer hears nothing of a job that is not there.
    QCOMPARE(PrinterRun::writes(), QVector<QByteArray>{});
    QCOMPARE(logLines().mid(2), QStringList{"File open fail "});
}

void tst_sendAndClose::jobThatCannotBeAnnouncedIsNotSent_data() {
    QTest::addColumn<qint64>("size");
    // An empty job would come back as a finished print.
    QTest::newRow("empty") << qint64(0);
    QTest::newRow("4 GiB") << (qint64(1) << 32); // sparse: 4 GiB on paper only
}

void tst_sendAndClose::jobThatCannotBeAnnouncedIsNotSent() {
    QFETCH(qint64, size);
    QFile job(files.path("temp.gcode"));
    QVERIFY(job.open(QIODevice::WriteOnly));
    QVERIFY(job.resize(size));
    job.close();
    Window window;
    press(window, job.fileName());

    QCOMPARE(window.label()->text(), QStringLiteral("送信失敗"));
    QCOMPARE(logLines().mid(2), QStringList{"Send file fail "});
    QVERIFY(!window.button()->isEnabled());
    QTest::mouseClick(window.button(), Qt::LeftButton);
    QCOMPARE(logLines().size(), 3);
    // The close waits for a worker that runs: had one started, its scan would show by then.
    QCOMPARE(closeAndRunLoop(window).exitCode, 0);
    QCOMPARE(fakeusb::callNames(), QStringList{}); // the worker never started
}

void tst_sendAndClose::openPrinterIsShownWhileTheAnswerIsAwaited() {
    fakeusb::queueRead({Step::automatic, "no", 1500});
    fakeusb::queueReads({"PrintFinished"});
    Window window;
    press(window, files.write("temp.gcode", "G28\n"));
    QTRY_COMPARE(window.label()->text(), QStringLiteral("接続しました"));
    QCOMPARE(PrinterRun::writes(), QVector<QByteArray>{"M28 temp.gcode S4"});
    QTRY_COMPARE_WITH_TIMEOUT(window.label()->text(), QStringLiteral(" 印刷完了"), 10000);
    QCOMPARE(logLines().size(), 2); // the state is not logged
}

void tst_sendAndClose::closingBeforeAnySendClosesAtOnce() {
    Window window;
    window.widget.show();
    const Closing closing = closeAndRunLoop(window);
    QCOMPARE(closing.exitCode, 0);
    QVERIFY(closing.hiddenAtOnce);
    QCOMPARE(fakeusb::callNames(), QStringList{});
}

void tst_sendAndClose::closingDuringThePollWaitEndsPromptly() {
    fakeusb::queueReads({"no", "NotPrintFinished", "NotPrintFinished"});
    Window window;
    press(window, files.write("temp.gcode", "G28\n"));
    QTRY_COMPARE(window.label()->text(), QStringLiteral(" 印刷中"));

    const Closing closing = closeAndRunLoop(window);
    QCOMPARE(closing.exitCode, 0);
    QVERIFY(closing.hiddenAtOnce);
    QCOMPARE(fakeusb::closeCount(), 1);
    // Announcement, one query: the printer still prints, so a worker left to its pause would
    // have asked again. Only the stop interrupts the worker, and the stop wakes its pause
    // (tst_printState).
    QCOMPARE(PrinterRun::writes().size(), 2);
    QVERIFY(fakeusb::violations().isEmpty());
}

void tst_sendAndClose::closingDuringABlockedTransferWaitsForItsEnd() {
    fakeusb::queueRead({Step::automatic, "no", 0});
    fakeusb::queueRead({-110, {}, 1500}); // the printer does not answer the query in time
    Window window;
    press(window, files.write("temp.gcode", "G28\n"));
    QTRY_VERIFY(PrinterRun::writes().contains("M700"));

    const Closing closing = closeAndRunLoop(window);
    QCOMPARE(closing.exitCode, 0);
    QVERIFY(closing.hiddenAtOnce);
    // The handle is closed once, after the read in flight has returned, and nothing follows.
    QCOMPARE(fakeusb::closeCount(), 1);
    QCOMPARE(fakeusb::callNames().last(), QStringLiteral("usb_close"));
    QCOMPARE(PrinterRun::writes().size(), 2);
    QVERIFY(fakeusb::violations().isEmpty());
}

void tst_sendAndClose::closingMidUploadSendsNoFurtherChunk() {
    fakeusb::queueWrite({});
    for (int i = 0; i < 3; ++i) {
        fakeusb::queueWrite({Step::automatic, {}, 300});
    }
    fakeusb::queueReads({"ok"});
    Window window;
    press(window, files.write("temp.gcode", JobFiles::text(3 * 1048575)));
    QTRY_VERIFY(window.bar()->value() > 0); // the first chunk is through

    const Closing closing = closeAndRunLoop(window);
    QCOMPARE(closing.exitCode, 0);
    // The chunk in flight at the close completes; the last one is never sent.
    QVERIFY(PrinterRun::writes().size() <= 3);
    QCOMPARE(fakeusb::closeCount(), 1);
    QVERIFY(fakeusb::violations().isEmpty());
    // The log tells that the printer holds part of a job.
    QCOMPARE(logLines().mid(2), QStringList{"Send file fail "});
}

void tst_sendAndClose::closingAfterTheUploadEndedLogsNoFailure() {
    fakeusb::queueReads({"ok", "NotPrintFinished", "NotPrintFinished"});
    Window window;
    press(window, files.write("temp.gcode", "G28\n"));
    QTRY_COMPARE(window.label()->text(), QStringLiteral(" 印刷中"));
    QCOMPARE(closeAndRunLoop(window).exitCode, 0);
    QCOMPARE(logLines().mid(2), QStringList{"Send file success "});
}

void tst_sendAndClose::sessionEndStopsTheWorkerAndClosesThePrinterOnce_data() {
    QTest::addColumn<bool>("midUpload");
    QTest::addColumn<QStringList>("outcome");
    QTest::newRow("while polling") << false << QStringList{"Send file success "};
    QTest::newRow("mid-upload") << true << QStringList{"Send file fail "};
}

void tst_sendAndClose::sessionEndStopsTheWorkerAndClosesThePrinterOnce() {
    QFETCH(bool, midUpload);
    QFETCH(QStringList, outcome);
    fakeusb::queueWrite({});
    for (int i = 0; i < 3; ++i) {
        fakeusb::queueWrite({Step::automatic, {}, midUpload ? 300 : 0});
    }
    fakeusb::queueReads({"ok", "NotPrintFinished", "NotPrintFinished"});
    Window window;
    OutputCapture output;
    press(window, files.write("temp.gcode", JobFiles::text(midUpload ? 3 * 1048575 : 10)));
    if (midUpload) {
        QTRY_VERIFY(window.bar()->value() > 0);
    } else {
        QTRY_COMPARE(window.label()->text(), QStringLiteral(" 印刷中"));
    }

    window.widget.endForSession();
    QVERIFY(PrinterRun::writes().size() <= 3);
    QCOMPARE(fakeusb::closeCount(), 1);
    // The window may now close at once, as the session manager asks it to.
    QVERIFY(window.widget.close());
    QCOMPARE(fakeusb::closeCount(), 1);
    QCOMPARE(output.standardOutput(), QByteArray("close device successfully\n"));
    QCOMPARE(logLines().mid(2), outcome);
    QVERIFY(fakeusb::violations().isEmpty());
}

QTEST_MAIN(tst_sendAndClose)
#include "tst_sendAndClose.moc"
