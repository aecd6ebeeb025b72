// SPDX-License-Identifier: GPL-3.0-or-later
#include "fakeUsb.h"
#include "jobFiles.h"
#include "printerRun.h"

#include <QTextCodec>
#include <QtTest>

using fakeusb::Step;
// Registered so fake USB steps can be QTest data columns.
Q_DECLARE_METATYPE(Step)

namespace {

// The number of bytes each data write carries.
constexpr int chunk = 1048575;
// Signal log lines read "signal:argument".
const QString opened = QStringLiteral("openDeviceSuccess:openDeviceSuccess");

QStringList progressLines(const QVector<int> &values) {
    QStringList lines;
    for (int value : values) {
        lines << QStringLiteral("setProgressValue:%1").arg(value);
    }
    return lines;
}

// Takes the bytes by value and returns a copy with NUL at each position.
QByteArray withNulAt(QByteArray bytes, const QVector<int> &positions) {
    for (int position : positions) {
        bytes[position] = '\0';
    }
    return bytes;
}

} // namespace

// The upload as the printer sees it: the announcement, the answer, the data in chunks.
class tst_upload : public QObject {
    Q_OBJECT
private slots:
    void everyByteArrivesInChunks_data();
    void everyByteArrivesInChunks();
    void answerDecidesWhatFollows_data();
    void answerDecidesWhatFollows();
    void nonAsciiJobNameIsAnnouncedInGbk();
    void missingJobFileSendsThePrinterNothing();
    void jobUnderANonAsciiFolderIsSentWhole_data();
    void jobUnderANonAsciiFolderIsSentWhole();
    void shortAnnouncementWriteStillLetsTheAnswerDecide();
    void refusedClaimIsExplained();
    void failedChunkWriteIsReportedAndEndsTheRun_data();
    void failedChunkWriteIsReportedAndEndsTheRun();
    void noPrinterSendsNothing();

private:
    JobFiles files;
};

void tst_upload::everyByteArrivesInChunks_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<qint64>("announced"); // -1: the file's own size
    QTest::addColumn<QVector<int>>("chunks");
    QTest::addColumn<QVector<int>>("progress");

    // An empty job sends no chunk and reports no percentage.
    QTest::newRow("empty file") << QByteArray() << -1LL << QVector<int>{} << QVector<int>{};
    QTest::newRow("one full chunk")
        << JobFiles::text(chunk) << -1LL << QVector<int>{chunk} << QVector<int>{100};
    // 1048575 / 1048576 is 99.99%, reported as 99 until the last byte.
    QTest::newRow("one byte past a chunk")
        << JobFiles::text(chunk + 1) << -1LL << QVector<int>{chunk, 1} << QVector<int>{99, 100};
    QTest::newRow("two full chunks")
        << JobFiles::text(2 * chunk) << -1LL << QVector<int>{chunk, chunk} << QVector<int>{50, 100};
    // Binary data goes out whole: a NUL neither cuts a chunk nor ends the upload.
    QTest::newRow("NUL bytes, one at a chunk boundary")
        << withNulAt(JobFiles::text(2 * chunk + 10), {0, 5, chunk, 2 * chunk + 9}) << -1LL
        << QVector<int>{chunk, chunk, 10} << QVector<int>{49, 99, 100};
    // All 3000 bytes go in one write, and the percentage against the announced 1000 bytes is 300,
    // not capped at 100.
    QTest::newRow("longer than announced")
        << JobFiles::text(3000) << 1000LL << QVector<int>{3000} << QVector<int>{300};
    // 1000 of 2000 is 50, and no 100 follows.
    QTest::newRow("shorter than announced")
        << JobFiles::text(1000) << 2000LL << QVector<int>{1000} << QVector<int>{50};
    // The file grew after it was measured at 0 bytes: no percentage, no division by zero.
    QTest::newRow("announced empty, holds data")
        << JobFiles::text(10) << 0LL << QVector<int>{10} << QVector<int>{};
}

void tst_upload::everyByteArrivesInChunks() {
    QFETCH(QByteArray, content);
    QFETCH(qint64, announced);
    QFETCH(QVector<int>, chunks);
    QFETCH(QVector<int>, progress);
    // The announced size, or the file's own size when the row gives -1.
    const quint32 size = quint32(announced < 0 ? content.size() : announced);
    PrinterRun run;
    fakeusb::queueReads({"ok", "PrintFinished"});
    run.start(files.write("temp.gcode", content), "temp.gcode", size);
    QVERIFY(run.finish());

    const QVector<QByteArray> writes = run.writes();
    // The announcement is "M28 <name> S<size>", with no line end.
    QCOMPARE(writes.first(), QByteArray("M28 temp.gcode S") + QByteArray::number(size));
    QCOMPARE(run.data(), content);
    QVector<int> sizes;
    // Every write between the announcement and the final one is a data chunk.
    for (int i = 1; i < writes.size() - 1; ++i) {
        sizes << writes[i].size();
    }
    QCOMPARE(sizes, chunks);
    // The run ends with M700 once the upload succeeds and the printer is polled.
    QCOMPARE(writes.last(), QByteArray("M700"));
    const QStringList ending{"sendEnd:SendEnd", "sendIsPrintingToGui:PrintFinished"};
    QCOMPARE(run.signalLog.lines(),
             (QStringList{opened, "sending:Sending"} + progressLines(progress) + ending));
    // The fake records nothing it counts as a protocol violation.
    QVERIFY(fakeusb::violations().isEmpty());
}

void tst_upload::answerDecidesWhatFollows_data() {
    QTest::addColumn<Step>("answer");
    QTest::addColumn<QStringList>("signalLines");
    QTest::addColumn<bool>("dataSent");
    const QStringList uploaded{opened, "sending:Sending", "setProgressValue:100", "sendEnd:SendEnd",
                               "sendIsPrintingToGui:PrintFinished"};
    auto failed = [](const QString &problem) {
        return QStringList{opened, "problem:" + problem, "sendFail:SendFail"};
    };
    QTest::newRow("ok") << Step{Step::automatic, "ok", 0} << uploaded << true;
    // A trailing CR LF is still accepted as "ok".
    QTest::newRow("ok with line end") << Step{Step::automatic, "ok\r\n", 0} << uploaded << true;
    // "no" sends no data and goes straight to polling, without a send failure.
    QTest::newRow("no: straight to polling")
        << Step{Step::automatic, "no", 0}
        << QStringList{opened, "problem:declined", "sendIsPrintingToGui:PrintFinished"} << false;
    // Any other answer, including a different case or a prefix of "ok" or "no", fails with the
    // answer's text.
    QTest::newRow("OK") << Step{Step::automatic, "OK", 0} << failed("unexpectedAnswer OK") << false;
    QTest::newRow("o") << Step{Step::automatic, "o", 0} << failed("unexpectedAnswer o") << false;
    QTest::newRow("n") << Step{Step::automatic, "n", 0} << failed("unexpectedAnswer n") << false;
    // A read returning zero bytes counts as no answer.
    QTest::newRow("empty") << Step{0, "", 0} << failed("noAnswer") << false;
    QTest::newRow("timed out") << Step{-110, "", 0} << failed("noAnswer") << false;
    // Bytes left in the buffer by a failed read are not an answer.
    QTest::newRow("failed read with bytes") << Step{-19, "ok", 0} << failed("noAnswer") << false;
}

void tst_upload::answerDecidesWhatFollows() {
    QFETCH(Step, answer);
    QFETCH(QStringList, signalLines);
    QFETCH(bool, dataSent);
    const QByteArray content = JobFiles::text(100);
    PrinterRun run;
    fakeusb::queueRead(answer);
    fakeusb::queueReads({"PrintFinished"});
    run.start(files.write("temp.gcode", content), "temp.gcode", 100);
    QVERIFY(run.finish());

    QCOMPARE(run.signalLog.lines(), signalLines);
    QCOMPARE(run.data(), dataSent ? content : QByteArray());
    // M700 is the last write exactly when the log ends in a polling signal.
    const bool polled = signalLines.last().startsWith(QLatin1String("sendIsPrintingToGui"));
    QCOMPARE(run.writes().last() == "M700", polled);
}

void tst_upload::nonAsciiJobNameIsAnnouncedInGbk() {
    const QString name = QStringLiteral("龙门架.gcode");
    PrinterRun run;
    // "no" skips the upload, so the announcement is the only write that is checked.
    fakeusb::queueReads({"no", "PrintFinished"});
    run.start(files.write(name, "G28\n"), name, 4);
    QVERIFY(run.finish());
    QTextCodec *gbk = QTextCodec::codecForName("GBK");
    QVERIFY(gbk);
    const QByteArray expected = gbk->fromUnicode(QStringLiteral("M28 龙门架.gcode S4"));
    QCOMPARE(run.writes().first(), expected);
    // "M28 " (4) + 3 characters × 2 + ".gcode" (6) + " S4" (3) = 19 bytes.
    QCOMPARE(expected.size(), 19); // two bytes per character, no line end, no NUL
}

void tst_upload::missingJobFileSendsThePrinterNothing() {
    PrinterRun run;
    fakeusb::queueReads({"ok"});
    // The missing file fails before the device is opened, so there is no connect line and nothing
    // is written.
    run.start(files.path("gone.gcode"), "gone.gcode", 0);
    QVERIFY(run.finish());
    QCOMPARE(
        run.signalLog.lines(),
        (QStringList{"problem:jobUnreadable " + files.path("gone.gcode"), "openFail:openFail"}));
    QVERIFY(run.writes().isEmpty());
}

void tst_upload::jobUnderANonAsciiFolderIsSentWhole_data() {
    QTest::addColumn<QString>("folder");
    QTest::newRow("Japanese") << QStringLiteral("田中");
    QTest::newRow("Latin accents") << QStringLiteral("José Müller");
}

void tst_upload::jobUnderANonAsciiFolderIsSentWhole() {
    QFETCH(QString, folder);
    QTextCodec *utf8 = QTextCodec::codecForName("UTF-8");
    // UTF-8 is set as the locale codec so the folder's name is written and read back through it.
    QTextCodec::setCodecForLocale(utf8);
    // Creates the non-ASCII subfolder inside the job-file folder.
    QVERIFY(QDir(files.path(QString())).mkpath(folder));
    const QByteArray content = JobFiles::text(3000);
    const QString path = files.write(folder + "/temp.gcode", content);
    PrinterRun run;
    fakeusb::queueReads({"ok", "PrintFinished"});
    run.start(path, "temp.gcode", 3000);
    QVERIFY(run.finish());
    QCOMPARE(run.data(), content);
    QVERIFY(run.signalLog.lines().contains("sendEnd:SendEnd"));
    // The announcement's GBK must not become the process's file-name encoding.
    QCOMPARE(QTextCodec::codecForLocale(), utf8);
    // The file is still found by its non-ASCII path afterwards.
    QVERIFY(QFile::exists(path));
}

void tst_upload::shortAnnouncementWriteStillLetsTheAnswerDecide() {
    PrinterRun run;
    // The announcement write carries only 5 bytes; the failure is logged, but the "ok" answer
    // still starts the upload.
    fakeusb::queueWrite(Step{5, {}, 0});
    fakeusb::queueReads({"ok", "PrintFinished"});
    run.start(files.write("temp.gcode", "G28\n"), "temp.gcode", 4);
    QVERIFY(run.finish());
    QVERIFY(run.output.debugLines().contains("WriteFileName write data fail!\n"));
    QCOMPARE(run.data(), QByteArray("G28\n"));
    QVERIFY(run.signalLog.lines().contains("sendEnd:SendEnd"));
}

void tst_upload::refusedClaimIsExplained() {
    // What a read-only open of the device node leads to.
    PrinterRun run;
    // The first claim fails, before the announcement reaches the printer.
    fakeusb::failClaim(1);
    fakeusb::queueReads({"ok"});
    run.start(files.write("temp.gcode", "G28\n"), "temp.gcode", 4);
    QVERIFY(run.finish());
    QCOMPARE(run.signalLog.lines(),
             (QStringList{opened,
                          "problem:printerRefused could not claim interface 0: Operation not "
                          "permitted",
                          "sendFail:SendFail"}));
    const QStringList debug = run.output.debugLines();
    // The USB error's text is logged on the line right after the write failure.
    const int failed = debug.indexOf("WriteFileName write data fail!\n");
    QVERIFY(failed >= 0);
    QCOMPARE(debug.value(failed + 1),
             QStringLiteral("usb error: could not claim interface 0: Operation not permitted\n"));
    // Nothing reached the printer, and there was no sending step.
    QVERIFY(run.writes().isEmpty());
    QVERIFY(fakeusb::violations().isEmpty());
}

void tst_upload::failedChunkWriteIsReportedAndEndsTheRun_data() {
    QTest::addColumn<int>("failingWrite"); // counted from the announcement
    QTest::addColumn<Step>("step");
    QTest::addColumn<int>("failingClaim");
    QTest::addColumn<QStringList>("progress");
    QTest::addColumn<QString>("arrived"); // bytes of bytes, as the problem tells them
    // Write 2, the first chunk, carries one byte too few; a short chunk counts as none, so 0 of
    // 1048576 bytes arrived.
    QTest::newRow("short first chunk")
        << 2 << Step{chunk - 1, {}, 0} << 0 << QStringList{} << "0 1048576";
    // Write 3, the one-byte chunk, times out after the first chunk arrived whole.
    QTest::newRow("failed second chunk")
        << 3 << Step{-110, {}, 0} << 0 << QStringList{"setProgressValue:99"} << "1048575 1048576";
    // The claim of the last, one-byte chunk fails: the layer's "no transfer" is also a 1.
    QTest::newRow("refused claim on a one-byte chunk")
        << 0 << Step{} << 4 << QStringList{"setProgressValue:99"} << "1048575 1048576";
}

void tst_upload::failedChunkWriteIsReportedAndEndsTheRun() {
    QFETCH(int, failingWrite);
    QFETCH(Step, step);
    QFETCH(int, failingClaim);
    QFETCH(QStringList, progress);
    QFETCH(QString, arrived);
    PrinterRun run;
    // Writes before the failing one succeed by default; a failingWrite of 0 queues nothing.
    for (int i = 1; i < failingWrite; ++i) {
        fakeusb::queueWrite({});
    }
    if (failingWrite > 0) {
        fakeusb::queueWrite(step);
    }
    if (failingClaim > 0) {
        fakeusb::failClaim(failingClaim);
    }
    fakeusb::queueReads({"ok", "PrintFinished"});
    // chunk + 1 bytes, so the upload has exactly two chunks.
    run.start(files.write("temp.gcode", JobFiles::text(chunk + 1)), "temp.gcode", chunk + 1);
    QVERIFY(run.finish());

    QCOMPARE(run.signalLog.lines(),
             (QStringList{opened, "sending:Sending"} + progress +
              QStringList{"problem:uploadBroken " + arrived, "sendFail:SendFail"}));
    QVERIFY(run.output.debugLines().contains("write data fail!\n"));
    // A broken upload ends the run without polling, even though PrintFinished is queued.
    QVERIFY(!run.writes().contains("M700"));
    QVERIFY(fakeusb::violations().isEmpty());
}

void tst_upload::noPrinterSendsNothing() {
    PrinterRun run;
    // With no bus at all, there is no connect line and the debug output is compared in full,
    // including the final "return" without a line end.
    fakeusb::setBusses({});
    run.start(files.write("temp.gcode", "G28\n"), "temp.gcode", 4);
    QVERIFY(run.finish());
    QCOMPARE(run.signalLog.lines(),
             (QStringList{"problem:noPrinter", "openDeviceFail:openDeviceFail"}));
    QCOMPARE(run.output.debugLines(),
             (QStringList{"number of connect device 0\n", "open device fail\n", "return"}));
    QVERIFY(run.writes().isEmpty());
}

QTEST_GUILESS_MAIN(tst_upload)
#include "tst_upload.moc"
