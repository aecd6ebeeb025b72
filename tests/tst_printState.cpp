// SPDX-License-Identifier: GPL-3.0-or-later
#include "fakeUsb.h"
#include "jobFiles.h"
#include "outputCapture.h"
#include "printerRun.h"

#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

using fakeusb::Step;
using Steps = QVector<Step>;
Q_DECLARE_METATYPE(Steps)

namespace {

Step reply(const QByteArray &bytes) {
    return Step{Step::automatic, bytes, 0};
}

// The printer declined the job, so its own print is what is followed.
const QStringList declined{"openDeviceSuccess:openDeviceSuccess", "problem:declined"};

QStringList shown(const QStringList &replies) {
    QStringList lines = declined;
    for (const QString &text : replies) {
        lines << QStringLiteral("sendIsPrintingToGui:") + text;
    }
    return lines;
}

// Polls without the 2 s waits, for long runs of replies.
class quickPoller : public sendDataThread {
protected:
    bool pause(unsigned long) override { return !isInterruptionRequested(); }
};

// Keeps the pauses it was asked for, and makes each a tenth as long on the worker's own pause,
// timed from inside: what the worker asks is the rule, the pause keeping to it is the wait's.
class countedPoller : public sendDataThread {
public:
    // Read once the thread has finished.
    QVector<unsigned long> pauses;
    QVector<qint64> waitedMs;

protected:
    bool pause(unsigned long ms) override {
        pauses << ms;
        QElapsedTimer waited;
        waited.start();
        const bool goOn = sendDataThread::pause(ms / 10);
        waitedMs << waited.elapsed();
        return goOn;
    }
};

// Pauses for an hour between polls: a stop that ends the run within a minute cut the wait short.
class slowPoller : public sendDataThread {
public:
    // Deleted while its thread runs: the thread ends before the pause() it calls goes.
    ~slowPoller() override {
        requestStop();
        wait();
    }

protected:
    bool pause(unsigned long) override { return sendDataThread::pause(3600000); }
};

} // namespace

// Polling the printer with "M700" until the print finishes or stops. The printer answers "no"
// to the announcement, so polling starts at once.
class tst_printState : public QObject {
    Q_OBJECT
private slots:
    void pollsUntilAnEndWord_data();
    void pollsUntilAnEndWord();
    void repliesAreTwoSecondsApart();
    void failedQueryWriteReportsLostContact();
    void missedRepliesReportLostContactOncePerLoss_data();
    void missedRepliesReportLostContactOncePerLoss();
    void aStoppedThreadFinishesPromptly();
    void aStopDuringAWriteWaitsForNoReply_data();
    void aStopDuringAWriteWaitsForNoReply();
    void destroyingAPausedThreadDoesNotHang();

private:
    JobFiles files;
};

void tst_printState::pollsUntilAnEndWord_data() {
    QTest::addColumn<Steps>("replies");
    QTest::addColumn<QStringList>("emitted");
    QTest::newRow("finished at the first query")
        << Steps{reply("PrintFinished")} << QStringList{"PrintFinished"};
    QTest::newRow("pause keeps polling")
        << Steps{reply("PrintPause"), reply("PrintPause"), reply("PrintStop")}
        << QStringList{"PrintPause", "PrintPause", "PrintStop"};
    QTest::newRow("near misses keep polling")
        << Steps{reply("PrintFinished\r\n"), reply("printfinished"), reply(" PrintStop"),
                 reply("PrintFinished")}
        << QStringList{"PrintFinished\r\n", "printfinished", " PrintStop", "PrintFinished"};
    QTest::newRow("a NUL cuts the reply")
        << Steps{reply(QByteArray("Print\0Stop", 10)), reply(QByteArray("PrintFinished\0junk", 18))}
        << QStringList{"Print", "PrintFinished"};
    QTest::newRow("at most 30 bytes, all kept")
        << Steps{reply(QByteArray(40, 'x')), reply("\xe9t\xe9"), reply("PrintStop")}
        << QStringList{QString(30, 'x'), QStringLiteral("été"), "PrintStop"};
    // Nothing received reads as an empty reply; a count beyond the buffer is not believed.
    QTest::newRow("failed and lying reads")
        << Steps{Step{-110, {}, 0}, Step{1, {}, 0}, Step{500, "PrintStop", 0}}
        << QStringList{"", "", "PrintStop"};
}

void tst_printState::pollsUntilAnEndWord() {
    QFETCH(Steps, replies);
    QFETCH(QStringList, emitted);
    JobFiles::resetUsb();
    fakeusb::setBusses({{fakeusb::printer}});
    fakeusb::queueReads({"no"});
    for (const Step &step : replies) {
        fakeusb::queueRead(step);
    }
    // The replies, not the 2 s between them, are what this looks at (repliesAreTwoSecondsApart).
    OutputCapture output;
    quickPoller poller;
    SignalLog signalLog(poller);
    poller.setJob(files.write("temp.gcode", "G28\n"), "temp.gcode", 4);
    poller.start();
    QVERIFY(poller.wait(60000));

    QCOMPARE(signalLog.lines(), shown(emitted));
    QCOMPARE(PrinterRun::writes().mid(1), QVector<QByteArray>(emitted.size(), "M700"));
    const QString end = QStringLiteral("\"%1\"").arg(emitted.last());
    QCOMPARE(output.debugLines().last(), end);
    for (const fakeusb::Call &call : fakeusb::calls()) {
        if (call.function == QLatin1String("usb_bulk_read") && call.size != 10) {
            QCOMPARE(call.size, 30);
            QCOMPARE(call.endpoint, 0x81);
            QCOMPARE(call.timeout, 10000);
        }
    }
}

void tst_printState::repliesAreTwoSecondsApart() {
    JobFiles::resetUsb();
    fakeusb::setBusses({{fakeusb::printer}});
    fakeusb::queueReads(
        {"no", "NotPrintFinished", "NotPrintFinished", "NotPrintFinished", "PrintStop"});
    countedPoller poller;
    SignalLog signalLog(poller);
    poller.setJob(files.write("temp.gcode", "G28\n"), "temp.gcode", 4);
    poller.start();
    QVERIFY(poller.wait(60000));

    QCOMPARE(signalLog.lines(),
             shown({"NotPrintFinished", "NotPrintFinished", "NotPrintFinished", "PrintStop"}));
    // One pause of 2 s between each two replies, none after the end word.
    QCOMPARE(poller.pauses, (QVector<unsigned long>{2000, 2000, 2000}));
    // A pause lasts at least what it is given; a slow machine only makes it longer.
    for (int i = 0; i < poller.waitedMs.size(); ++i) {
        QVERIFY2(poller.waitedMs[i] >= qint64(poller.pauses[i] / 10), "a pause cut short");
    }
}

void tst_printState::failedQueryWriteReportsLostContact() {
    PrinterRun run;
    fakeusb::queueWrite({}); // the announcement
    fakeusb::queueWrite(Step{-19, {}, 0});
    fakeusb::queueReads({"no", "NotPrintFinished"});
    run.start(files.write("temp.gcode", "G28\n"), "temp.gcode", 4);
    QVERIFY(run.finish());
    QCOMPARE(run.signalLog.lines(),
             (declined + QStringList{"problem:connectionLost", "connectionLost:ConnectionLost"}));
    QCOMPARE(run.output.debugLines().last(), QStringLiteral("write M700 fail!"));
    QVERIFY(!run.writes().contains("M700")); // no second query
}

void tst_printState::missedRepliesReportLostContactOncePerLoss_data() {
    QTest::addColumn<QString>("replies"); // "-": no reply
    QTest::addColumn<QStringList>("shown");
    const QString lost = QStringLiteral("LOST");
    QTest::newRow("two misses are no loss")
        << "- - NotPrintFinished PrintFinished"
        << QStringList{"", "", "NotPrintFinished", "PrintFinished"};
    QTest::newRow("a third miss is, and a reply shows the state again")
        << "- - - NotPrintFinished PrintFinished"
        << QStringList{"", "", "", lost, "NotPrintFinished", "PrintFinished"};
    QTest::newRow("a long silence is one loss")
        << "- - - - - - PrintStop" << QStringList{"", "", "", lost, "", "", "", "PrintStop"};
    QTest::newRow("a reply ends a loss; the next three misses are another")
        << "- - - PrintPause - - - PrintFinished"
        << QStringList{"", "", "", lost, "PrintPause", "", "", "", lost, "PrintFinished"};
    QTest::newRow("misses apart are no loss")
        << "- - PrintPause - - PrintFinished"
        << QStringList{"", "", "PrintPause", "", "", "PrintFinished"};
}

void tst_printState::missedRepliesReportLostContactOncePerLoss() {
    QFETCH(QString, replies);
    QFETCH(QStringList, shown);
    JobFiles::resetUsb();
    fakeusb::setBusses({{fakeusb::printer}});
    fakeusb::queueReads({"no"});
    for (const QString &text : replies.split(' ')) {
        fakeusb::queueRead(text == "-" ? Step{-110, {}, 0} : reply(text.toLatin1()));
    }
    quickPoller poller;
    SignalLog signalLog(poller);
    poller.setJob(files.write("temp.gcode", "G28\n"), "temp.gcode", 4);
    poller.start();
    QVERIFY(poller.wait(60000));
    QStringList expected = declined;
    for (const QString &line : shown) {
        expected << (line == "LOST"
                         ? QStringList{"problem:connectionLost", "connectionLost:ConnectionLost"}
                         : QStringList{"sendIsPrintingToGui:" + line});
    }
    QCOMPARE(signalLog.lines(), expected);
}

void tst_printState::aStoppedThreadFinishesPromptly() {
    JobFiles::resetUsb();
    fakeusb::setBusses({{fakeusb::printer}});
    fakeusb::queueReads({"no", "NotPrintFinished", "NotPrintFinished"});
    slowPoller poller;
    SignalLog signalLog(poller);
    poller.setJob(files.write("temp.gcode", "G28\n"), "temp.gcode", 4);
    poller.start();
    QTRY_COMPARE(signalLog.lines().size(), declined.size() + 1);
    poller.requestStop();
    QVERIFY2(poller.wait(60000), "the pause is cut short");
    QCOMPARE(PrinterRun::writes().size(), 2); // nothing is sent after the stop
}

void tst_printState::aStopDuringAWriteWaitsForNoReply_data() {
    QTest::addColumn<int>("blockedWrite"); // 1: the announcement, 2: the first query
    QTest::newRow("announcement") << 1;
    QTest::newRow("state query") << 2;
}

void tst_printState::aStopDuringAWriteWaitsForNoReply() {
    QFETCH(int, blockedWrite);
    PrinterRun run;
    for (int i = 1; i <= blockedWrite; ++i) {
        fakeusb::queueWrite({Step::automatic, {}, i == blockedWrite ? 800 : 0});
    }
    fakeusb::queueReads({"no", "NotPrintFinished"});
    run.start(files.write("temp.gcode", "G28\n"), "temp.gcode", 4);
    QTRY_COMPARE(fakeusb::callNames().count("usb_claim_interface"), 2 * blockedWrite - 1);
    run.thread.requestStop();
    QVERIFY(run.finish());
    // The write in flight completes; no read of a reply follows it.
    QCOMPARE(fakeusb::callNames().last(), QStringLiteral("usb_release_interface"));
    QCOMPARE(fakeusb::callNames().count("usb_bulk_read"), blockedWrite - 1);
    QCOMPARE(run.signalLog.lines(),
             blockedWrite == 1 ? QStringList{"openDeviceSuccess:openDeviceSuccess"} : declined);
}

void tst_printState::destroyingAPausedThreadDoesNotHang() {
    JobFiles::resetUsb();
    fakeusb::setBusses({{fakeusb::printer}});
    fakeusb::queueReads({"no", "PrintPause"});
    auto *thread = new slowPoller;
    SignalLog signalLog(*thread);
    thread->setJob(files.write("temp.gcode", "G28\n"), "temp.gcode", 4);
    thread->start();
    QTRY_COMPARE(signalLog.lines().size(), declined.size() + 1);
    // Deleted beside the test, so that a hang fails the case instead of stalling it.
    auto deleted = std::make_shared<std::atomic<bool>>(false);
    std::thread([thread, deleted] {
        delete thread;
        *deleted = true;
    }).detach();
    QTRY_VERIFY2_WITH_TIMEOUT(deleted->load(), "the pause is cut short", 60000);
}

QTEST_GUILESS_MAIN(tst_printState)
#include "tst_printState.moc"
