// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/commandLine.h"
#include "cli/printerSession.h"
#include "cli/terminalReporter.h"
#include "fakeUsb.h"
#include "jobFiles.h"

#include <QBuffer>
#include <QtTest>

#include <functional>

using style = terminalReporter::style;
using Script = std::function<void(terminalReporter &)>;
// Registered so the style and the script functions can be QTest data columns.
Q_DECLARE_METATYPE(terminalReporter::style)
Q_DECLARE_METATYPE(Script)

namespace {

// 3000000 bytes, shown as 2.9 MiB (about 2.86 × 1048576).
constexpr qint64 size = 3000000;

// A send as the session reports it: three chunks, then the printer's states every 2 s.
void send(terminalReporter &reporter) {
    reporter.jobAnnounced(QStringLiteral("部品_1.gcode"), size,
                          QStringLiteral("bus 001 device 002"));
    // Times are in milliseconds.
    reporter.uploadStarted(1000);
    // Terminal line: 1048575 bytes in 500 ms is 2.0 MiB/s, and the remaining 1951425 bytes take
    // 0.93 s, shown rounded up as 0:01; plain prints 30% because 34.95% only reaches the third
    // tenth.
    reporter.progress(1048575, size, 1500);
    reporter.progress(2097150, size, 2000);
    // 3000000 bytes in 1500 ms is 1.9 MiB/s; nothing remains, so the time left is 0:00.
    reporter.progress(size, size, 2500);
    // 2500 − 1000 = 1500 ms is shown as 0:01, because durations round down.
    reporter.jobSent(size, 2500);
    // The second argument is when the print began: 4700 − 2500 = 2200 ms, shown as 0:02.
    reporter.printState(printerState::fromReply(QStringLiteral("NotPrintFinished")), 2500, 4700);
    // A repeated state is printed again in the terminal line but not as a new plain line.
    reporter.printState(printerState::fromReply(QStringLiteral("NotPrintFinished")), 2500, 6700);
    reporter.printState(printerState::fromReply(QString()), 2500, 18700);
    reporter.printState(printerState::fromReply(QStringLiteral("PrintPause")), 2500, 20700);
    // The expected output shows the control byte as a space inside the quoted reply.
    reporter.printState(printerState::fromReply(QStringLiteral("Print\x01?")), 2500, 22700);
    // 3662000 ms after the start, shown as 1:01:02.
    reporter.printState(printerState::fromReply(QStringLiteral("PrintFinished")), 2500,
                        3600000 + 2500 + 62000);
    reporter.end();
}

// A print whose job names the slicer's estimate of an hour: it runs past it, then finishes.
void estimatedPrint(terminalReporter &reporter) {
    // Each state passes a start of 0 and an estimate of 3600 s.
    const auto state = [&reporter](const char *reply, qint64 atMs) {
        reporter.printState(printerState::fromReply(QLatin1String(reply)), 0, atMs, 3600);
    };
    // 3480 s left and, on the next poll, 3450 s left both show as 0:58, in hours and minutes.
    state("NotPrintFinished", 120000);
    state("NotPrintFinished", 150000);
    // A paused state shows no time left.
    state("PrintPause", 160000);
    // 3660000 ms is 1:01:00, which is past the estimate of 1:00.
    state("NotPrintFinished", 3660000);
    state("PrintFinished", 3700000);
    reporter.end();
}

// Many small chunks 10 ms apart, then an error in the middle of the line.
void fastUpload(terminalReporter &reporter) {
    reporter.uploadStarted(0);
    for (qint64 t = 10; t <= 250; t += 10) {
        // 4000 bytes per millisecond, out of 1000000: the rate is 3.8 MiB/s, and the 10% line
        // first appears at 30 ms with 120000 bytes, that is 117.2 KiB.
        reporter.progress(t * 4000, 1000000, t);
    }
    // The terminal line is cut short with a newline before the message, which is prefixed with the
    // program name.
    reporter.message(QStringLiteral("the upload broke off"));
    reporter.end();
}

} // namespace

class tst_terminalReporter : public QObject {
    Q_OBJECT
private slots:
    void output_data();
    void output();
    void bytesText_data();
    void bytesText();
    void texts();
    void aHugeJobsLineEndsAt100_data();
    void aHugeJobsLineEndsAt100();
};

void tst_terminalReporter::output_data() {
    QTest::addColumn<style>("how");
    QTest::addColumn<Script>("script");
    QTest::addColumn<QString>("expected");
    // A carriage return plus the ANSI erase-to-end-of-line sequence, written before each redraw of
    // the status line.
    const QString erase = QStringLiteral("\r\x1b[K");

    QTest::newRow("send, plain") << style::plain << Script(send)
                                 << QStringLiteral(
                                        "sending 部品_1.gcode (2.9 MiB) to the printer on bus 001 "
                                        "device 002\n"
                                        "sent 30% (1.0 MiB of 2.9 MiB)\n"
                                        "sent 60% (2.0 MiB of 2.9 MiB)\n"
                                        "sent 100% (2.9 MiB of 2.9 MiB)\n"
                                        "job sent: 2.9 MiB in 0:01\n"
                                        "printer: printing, 0:02 since the print began\n"
                                        "printer: no reply, 0:16 since the print began\n"
                                        "printer: paused, 0:18 since the print began\n"
                                        "printer: reply \"Print ?\", 0:20 since the print began\n"
                                        "printer: print finished, 1:01:02 since the print began\n");
    // The time left is whole seconds rounded up: "0:00" only once the last byte is sent.
    QTest::newRow("send, terminal")
        << style::terminal << Script(send)
        << QStringLiteral("sending 部品_1.gcode (2.9 MiB) to the printer on bus 001 device 002\n") +
               erase + QStringLiteral(" 34%  1.0 MiB of 2.9 MiB  2.0 MiB/s  0:01 left") + erase +
               QStringLiteral(" 69%  2.0 MiB of 2.9 MiB  2.0 MiB/s  0:01 left") + erase +
               QStringLiteral("100%  2.9 MiB of 2.9 MiB  1.9 MiB/s  0:00 left") + erase +
               QStringLiteral("job sent: 2.9 MiB in 0:01") + erase +
               QStringLiteral("printing, 0:02 since the print began") + erase +
               QStringLiteral("printing, 0:04 since the print began") + erase +
               QStringLiteral("no reply, 0:16 since the print began") + erase +
               QStringLiteral("paused, 0:18 since the print began") + erase +
               QStringLiteral("reply \"Print ?\", 0:20 since the print began") + erase +
               QStringLiteral("print finished, 1:01:02 since the print began\n");
    // Quiet prints nothing for a send that has no error.
    QTest::newRow("send, quiet") << style::quiet << Script(send) << QString();
    QTest::newRow("the slicer's estimate, plain")
        << style::plain << Script(estimatedPrint)
        << QStringLiteral("printer: printing, 2:00 since the print began, about 0:58 left "
                          "(slicer's estimate)\n"
                          "printer: paused, 2:40 since the print began\n"
                          "printer: printing, 1:01:00 since the print began, past the slicer's "
                          "estimate of 1:00\n"
                          "printer: print finished, 1:01:40 since the print began (slicer's "
                          "estimate 1:00)\n");
    QTest::newRow("the slicer's estimate, terminal")
        << style::terminal << Script(estimatedPrint)
        << erase +
               QStringLiteral("printing, 2:00 since the print began, about 0:58 left (slicer's "
                              "estimate)") +
               erase +
               QStringLiteral("printing, 2:30 since the print began, about 0:58 left (slicer's "
                              "estimate)") +
               erase + QStringLiteral("paused, 2:40 since the print began") + erase +
               QStringLiteral("printing, 1:01:00 since the print began, past the slicer's "
                              "estimate of 1:00") +
               erase +
               QStringLiteral("print finished, 1:01:40 since the print began (slicer's estimate "
                              "1:00)\n");
    // Redrawn at most every 100 ms but always at the end, and the error goes below the line it cuts
    // short.
    QTest::newRow("fast upload, terminal")
        << style::terminal << Script(fastUpload)
        << erase + QStringLiteral("  4%  39.1 KiB of 976.6 KiB  3.8 MiB/s  0:01 left") + erase +
               QStringLiteral(" 44%  429.7 KiB of 976.6 KiB  3.8 MiB/s  0:01 left") + erase +
               QStringLiteral(" 84%  820.3 KiB of 976.6 KiB  3.8 MiB/s  0:01 left") + erase +
               QStringLiteral("100%  976.6 KiB of 976.6 KiB  3.8 MiB/s  0:00 left") +
               QStringLiteral("\nusbprint-send: the upload broke off\n");
    QTest::newRow("fast upload, plain") << style::plain << Script(fastUpload)
                                        << QStringLiteral("sent 10% (117.2 KiB of 976.6 KiB)\n"
                                                          "sent 20% (195.3 KiB of 976.6 KiB)\n"
                                                          "sent 30% (312.5 KiB of 976.6 KiB)\n"
                                                          "sent 40% (390.6 KiB of 976.6 KiB)\n"
                                                          "sent 50% (507.8 KiB of 976.6 KiB)\n"
                                                          "sent 60% (585.9 KiB of 976.6 KiB)\n"
                                                          "sent 70% (703.1 KiB of 976.6 KiB)\n"
                                                          "sent 80% (781.3 KiB of 976.6 KiB)\n"
                                                          "sent 90% (898.4 KiB of 976.6 KiB)\n"
                                                          "sent 100% (976.6 KiB of 976.6 KiB)\n"
                                                          "usbprint-send: the upload broke off\n");
    // Quiet still prints the error message.
    QTest::newRow("fast upload, quiet") << style::quiet << Script(fastUpload)
                                        << QStringLiteral("usbprint-send: the upload broke off\n");
}

void tst_terminalReporter::output() {
    QFETCH(style, how);
    QFETCH(Script, script);
    QFETCH(QString, expected);
    // The reporter writes to an in-memory buffer, which is then compared whole.
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    terminalReporter reporter(out, how);
    script(reporter);
    QCOMPARE(QString::fromLocal8Bit(out.data()), expected);
}

// The unit changes where the rounded number would reach 1024, and stops at GiB.
void tst_terminalReporter::bytesText_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << qint64(0) << "0 B";
    QTest::newRow("below a KiB") << qint64(1023) << "1023 B";
    QTest::newRow("a KiB") << qint64(1024) << "1.0 KiB";
    // 1048524 / 1024 = 1023.95, shown as 1023.9 KiB.
    QTest::newRow("below rounding up") << qint64(1048524) << "1023.9 KiB";
    // 1048525 / 1024 = 1023.97 would round to 1024.0 KiB, so MiB is used instead.
    QTest::newRow("rounding up") << qint64(1048525) << "1.0 MiB";
    QTest::newRow("a byte short of a MiB") << qint64(1048575) << "1.0 MiB";
    QTest::newRow("MiB") << qint64(3000000) << "2.9 MiB";
    QTest::newRow("GiB") << qint64(5LL << 30) << "5.0 GiB";
    // 5 << 40 has no larger unit, so it stays at 5120.0 GiB.
    QTest::newRow("beyond GiB") << qint64(5LL << 40) << "5120.0 GiB";
}

void tst_terminalReporter::bytesText() {
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(terminalReporter::bytesText(bytes), text);
}

void tst_terminalReporter::texts() {
    // 59999 ms rounds down to 0:59; hours appear only from one hour upward, as in 1:02:03.
    QCOMPARE(terminalReporter::durationText(59999), QStringLiteral("0:59"));
    QCOMPARE(terminalReporter::durationText(754000), QStringLiteral("12:34"));
    QCOMPARE(terminalReporter::durationText(3723000), QStringLiteral("1:02:03"));
}

void tst_terminalReporter::aHugeJobsLineEndsAt100_data() {
    QTest::addColumn<style>("how");
    QTest::newRow("plain") << style::plain;
    QTest::newRow("terminal") << style::terminal;
}

// 300 MiB in 301 chunks at no cost per transfer, the whole session on the fake printer: the
// reporter hears only the percentages, and each tenth still shows the bytes of the chunk that
// reached it.
void tst_terminalReporter::aHugeJobsLineEndsAt100() {
    QFETCH(style, how);
    // 314572800 bytes, which takes 301 chunks of 1048575 bytes.
    constexpr qint64 size = 300LL << 20;
    constexpr qint64 chunk = 1048575;
    JobFiles files;
    JobFiles::resetUsb();
    fakeusb::setBusses({{fakeusb::printer}});
    fakeusb::keepWrittenBytes(16);
    // The answer to the announcement, so the whole job is uploaded.
    fakeusb::queueReads({"ok"});
    commandLine options;
    options.what = commandLine::mode::send;
    options.file = JobFiles::sparse(files.path(QStringLiteral("big.gcode")), size);
    // With follow off, the plain output's last line is the job-sent line, with no printer states
    // after it.
    options.follow = false;
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    terminalReporter reporter(out, how);
    QBuffer results;
    printerSession session(options, reporter, results);
    QSignalSpy finished(&session, &printerSession::finished);
    session.start();
    // Up to 60 s for the whole upload; the first argument of finished must be 0.
    QVERIFY(finished.wait(60000));
    QCOMPARE(finished.first().first().toInt(), 0);
    const QString said = QString::fromLocal8Bit(out.data());
    if (how == style::terminal) {
        // The terminal style is only checked for its final redraw at 100%.
        QVERIFY2(said.contains(QStringLiteral("\r\x1b[K100%  300.0 MiB of 300.0 MiB")),
                 qPrintable(said.right(300)));
        return;
    }
    QStringList sentLines;
    for (int tenth = 1; tenth <= 10; ++tenth) {
        // The first chunk at or past the tenth.
        const qint64 chunks = (size * tenth / 10 + chunk - 1) / chunk;
        sentLines << QStringLiteral("sent %1% (%2 of 300.0 MiB)")
                         .arg(tenth * 10)
                         .arg(terminalReporter::bytesText(qMin(chunks * chunk, size)));
    }
    QStringList lines = said.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The fake printer is reported on bus 001, device 001.
    QCOMPARE(lines.takeFirst(), QStringLiteral("sending big.gcode (300.0 MiB) to the printer on "
                                               "bus 001 device 001"));
    QVERIFY(lines.takeLast().startsWith(QStringLiteral("job sent: 300.0 MiB in ")));
    QCOMPARE(lines, sentLines);
}

QTEST_GUILESS_MAIN(tst_terminalReporter)
#include "tst_terminalReporter.moc"
