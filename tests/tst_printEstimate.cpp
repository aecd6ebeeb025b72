// SPDX-License-Identifier: GPL-3.0-or-later
#include "countingJob.h"
#include "jobFiles.h"
#include "link/printEstimate.h"

#include <QFile>
#include <QtTest>

namespace {

// Reads a G-code sample from data/estimate beside the test. A missing sample stops the whole run
// through qFatal rather than failing a single row.
QByteArray fixture(const QString &name) {
    QFile file(QFINDTESTDATA(QStringLiteral("data/estimate/") + name));
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("cannot read the fixture %s", qPrintable(name));
    }
    return file.readAll();
}

// G-code of exactly size bytes, in whole lines.
QByteArray lines(qint64 size) {
    return JobFiles::text(size - 1) + '\n';
}

} // namespace

// The slicer's estimate of the print time, read from the ends of a job whatever its size.
class tst_printEstimate : public QObject {
    Q_OBJECT
private slots:
    void theSlicersEstimateComesFromTheEndsOfTheJob_data();
    void theSlicersEstimateComesFromTheEndsOfTheJob();
    void aJobThatCannotBeOpenedHasNone();
};

void tst_printEstimate::theSlicersEstimateComesFromTheEndsOfTheJob_data() {
    QTest::addColumn<QByteArray>("head");
    // Bytes between head and tail, left sparse: no disk space, nothing worth reading.
    QTest::addColumn<qint64>("gap");
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<qint64>("seconds");

    // 4 GiB lies past the 32-bit range, so the gap also checks offsets beyond it.
    const qint64 fourGiB = qint64(4) << 30;
    // -1 is what readPrintEstimate gives when it finds no estimate.
    const qint64 none = -1;
    // 2h 52m 57s: 7200 + 3120 + 57 = 10377 seconds.
    const qint64 prusa = 2 * 3600 + 52 * 60 + 57;
    // 1d 2h 3m 4s: 86400 + 7200 + 180 + 4 = 93784 seconds. This is also the figure on the line
    // used by the edge rows.
    const qint64 days = 86400 + 2 * 3600 + 3 * 60 + 4;
    const QByteArray prusaHead = fixture("prusa-head.gcode");
    const QByteArray prusaTail = fixture("prusa-tail.gcode");
    const QByteArray orcaHead = fixture("orca-head.gcode");

    QTest::newRow("Cura") << fixture("cura-head.gcode") << qint64(0) << QByteArray()
                          << qint64(4242);
    QTest::newRow("Cura, Griffin flavour")
        << fixture("cura-griffin-head.gcode") << qint64(0) << QByteArray() << qint64(5025);
    QTest::newRow("Cura, Windows line ends")
        << QByteArray(";FLAVOR:Marlin\r\n;TIME:4242\r\n;Filament used: 1.2m\r\nG28\r\n")
        << qint64(0) << QByteArray() << qint64(4242);
    QTest::newRow("CuraEngine alone: its 6666 is read as written")
        << QByteArray(";FLAVOR:Marlin\n;TIME:6666\n;Filament used: 0m\n;Layer height: 0.2\nG28\n")
        << qint64(0) << QByteArray() << qint64(6666);
    QTest::newRow("PrusaSlicer: its head names none")
        << prusaHead << qint64(0) << QByteArray() << none;
    // The head alone gives none. With the tail added, the normal-mode figure is taken, not the
    // silent-mode one.
    QTest::newRow("PrusaSlicer: normal mode, not silent")
        << prusaHead << qint64(0) << prusaTail << prusa;
    QTest::newRow("PrusaSlicer, 4 GiB between its ends")
        << prusaHead << fourGiB << prusaTail << prusa;
    QTest::newRow("OrcaSlicer header, in days") << orcaHead << qint64(0) << QByteArray() << days;
    QTest::newRow("OrcaSlicer header, 4 GiB before the end")
        << orcaHead << fourGiB << QByteArray("M84\n") << days;
    QTest::newRow("OrcaSlicer for Bambu Lab: the whole job, not the model alone")
        << fixture("orca-bbl-head.gcode") << qint64(0) << QByteArray() << days;
    QTest::newRow("none") << fixture("none.gcode") << qint64(0) << QByteArray() << none;
    QTest::newRow("malformed: no silent figure instead")
        << prusaHead << qint64(0) << fixture("malformed.gcode") << none;

    // Each of these lines is a whole job on its own and must give none. They cover a bad number, a
    // sign, a fraction, a value too large, no units, units out of order or repeated, days
    // overflowing, and the model's time alone.
    const QList<QPair<const char *, QByteArray>> unparsed = {
        {"garbage", ";TIME:soon\n"},
        {"negative", ";TIME:-5\n"},
        {"fraction", ";TIME:4242.5\n"},
        {"overflow", ";TIME:99999999999999999999\n"},
        {"empty", "; estimated printing time (normal mode) = \n"},
        {"no units", "; estimated printing time (normal mode) = 10377\n"},
        {"negative duration", "; estimated printing time (normal mode) = -5s\n"},
        {"units out of order", "; estimated printing time (normal mode) = 3m 2h\n"},
        {"a unit twice", "; estimated printing time (normal mode) = 2h 2h\n"},
        {"days overflow", "; estimated printing time (normal mode) = 999999999999999d 0h 0m 0s\n"},
        {"the model's time alone", "; model printing time: 1h 2m 3s\n"},
    };
    for (const auto &[name, line] : unparsed) {
        QTest::newRow(name) << line << qint64(0) << QByteArray() << none;
    }

    // At the edges of the two windows that are read.
    const qint64 window = printEstimateWindow;
    const QByteArray line = "; estimated printing time (normal mode) = 1d 2h 3m 4s\n";
    // cut is where " 3m" begins within the line. A line placed at window - cut has only up to "1d
    // 2h" inside the head window.
    const int cut = line.indexOf(" 3m");
    // More than a window of bytes follows the line, so the tail window cannot reach it. Only the
    // truncated head copy is seen, and it must not be read as a shorter time.
    QTest::newRow("cut by the head's edge: no half figure")
        << lines(window - cut) + line + lines(window + 100) << qint64(0) << QByteArray() << none;
    // The line ends on the head window's last byte. Since a window plus 100 bytes follows it, only
    // the head can find it.
    QTest::newRow("last line of the head")
        << lines(window - line.size()) + line + lines(window + 100) << qint64(0) << QByteArray()
        << days;
    // This is the mirror case: the line starts exactly one window before the end, with more than a
    // window before it, so only the tail holds it.
    QTest::newRow("first line of the tail")
        << lines(window + 100) + line + lines(window - line.size()) << qint64(0) << QByteArray()
        << days;
    // With a whole window after it, the line ends one byte before the tail window and starts past
    // the head window, so neither window sees it.
    QTest::newRow("just before the tail")
        << lines(window + 100) + line + lines(window) << qint64(0) << QByteArray() << none;
}

void tst_printEstimate::theSlicersEstimateComesFromTheEndsOfTheJob() {
    QFETCH(QByteArray, head);
    QFETCH(qint64, gap);
    QFETCH(QByteArray, tail);
    QFETCH(qint64, seconds);

    JobFiles files;
    const QString path = files.path("job.gcode");
    {
        // The block closes the file before it is read. Resizing past the head leaves the gap as a
        // hole, and the tail is then written at the gap's end.
        QFile job(path);
        QVERIFY(job.open(QIODevice::WriteOnly));
        QCOMPARE(job.write(head), qint64(head.size()));
        QVERIFY(job.resize(head.size() + gap));
        QVERIFY(job.seek(head.size() + gap));
        QCOMPARE(job.write(tail), qint64(tail.size()));
    }
    // The estimate is read by path first, then through a device that is already open.
    QCOMPARE(readPrintEstimate(path), seconds);

    // A caller that has the job open already, somewhere in it.
    CountingJob job(path);
    QVERIFY(job.open(QIODevice::ReadOnly));
    // Position 5 stands for a caller part way through the job. readPrintEstimate must leave the
    // position where it found it.
    QVERIFY(job.seek(5));
    QCOMPARE(readPrintEstimate(job), seconds);
    QCOMPARE(job.pos(), qint64(5));
    // Only the ends are read, so a 4 GiB job costs what a small one does.
    QVERIFY2(job.taken < 3 * printEstimateWindow, qPrintable(QString::number(job.taken)));
}

void tst_printEstimate::aJobThatCannotBeOpenedHasNone() {
    JobFiles files;
    QCOMPARE(readPrintEstimate(files.path("missing.gcode")), qint64(-1));
    // A folder cannot be read as a job either, so it gives -1 like a missing file.
    QCOMPARE(readPrintEstimate(files.path(".")), qint64(-1));
}

QTEST_GUILESS_MAIN(tst_printEstimate)
#include "tst_printEstimate.moc"
