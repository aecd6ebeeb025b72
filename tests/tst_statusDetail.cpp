// SPDX-License-Identifier: GPL-3.0-or-later
#include "fakeUsb.h"
#include "jobFiles.h"
#include "ui/sendDataWidget.h"
#include "ui/statusDetail.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

using fakeusb::Step;

// The detail beside each state: the status label's tooltip and accessible description after a
// send on the fake printer, and the button's description of the job before the press.
class tst_statusDetail : public QObject {
    Q_OBJECT
private slots:
    void init();
    void labelTellsWhy_data();
    void labelTellsWhy();
    void buttonNamesWhatAPressSends_data();
    void buttonNamesWhatAPressSends();
    void uploadShowsBytesRateAndTimeLeft();

private:
    // Replaced in each init(), which deletes the previous row's QTemporaryDir together with its
    // contents.
    QScopedPointer<QTemporaryDir> folder;
    JobFiles files;
};

// Runs before every row, so each row gets an empty temporary folder as its working directory, a
// reset fake USB layer and a single bus carrying the fake printer; rows that need no printer
// remove that bus themselves.
void tst_statusDetail::init() {
    folder.reset(new QTemporaryDir);
    QVERIFY(QDir::setCurrent(folder->path()));
    JobFiles::resetUsb();
    fakeusb::setBusses({{fakeusb::printer}});
}

void tst_statusDetail::labelTellsWhy_data() {
    QTest::addColumn<QString>("job");       // text, estimate:SECONDS, missing, empty, huge
    QTest::addColumn<QString>("printer");   // ok, none, refuses, busy
    QTest::addColumn<QStringList>("reads"); // "-": no answer
    // Write 1 is the job announcement, so 3 fails the second data chunk after the first one has
    // gone out whole.
    QTest::addColumn<int>("failingWrite");  // counted from the announcement; 0: none
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("detail"); // with the job's PATH and the time of the first state

    // An empty read list, for rows where the run fails before the printer is asked anything.
    const QStringList none;
    QTest::newRow("no printer")
        << "text"
        << "none" << none << 0 << "送信失敗"
        << "プリンターが見つかりません。USB ケーブルと電源を確かめてください。";
    QTest::newRow("printer refuses")
        << "text"
        << "refuses" << none << 0 << "送信失敗"
        << "プリンターは見つかりましたが、使用を拒否されました（Permission denied）。README の"
           "「Troubleshooting: the printer is attached but refused」をご覧ください。";
    // In this row a second sendDataThread holds the printer open first, so the expected text names
    // this test program with its own process id.
    QTest::newRow("printer in use")
        << "text"
        << "busy" << none << 0 << "送信失敗"
        << QStringLiteral("プリンターは別のプログラム（tst_statusDetail (pid %1)）が使用中です。")
               .arg(QCoreApplication::applicationPid());
    // The "-" queues a read that fails with -110 and returns no bytes.
    QTest::newRow("no answer") << "text"
                               << "ok" << QStringList{"-"} << 0 << "送信失敗"
                               << "プリンターがジョブの通知に 10 秒以内に応答しませんでした。";
    // The control byte 0x01 and the byte 0xE9 are expected as escapes with upper-case hex, while
    // the printable x and y stay as they are.
    QTest::newRow("unexpected answer, unprintable bytes shown as such")
        << "text"
        << "ok" << QStringList{QString::fromLatin1("x\x01y\xe9")} << 0 << "送信失敗"
        << "プリンターが予期しない応答をしました: 「x\\x01y\\xE9」";
    // The "no" answer skips the upload; the two later reads are the status polls, and the label
    // ends on the last of them.
    QTest::newRow("declined")
        << "text"
        << "ok" << QStringList{"no", "NotPrintFinished", "PrintFinished"} << 0 << " 印刷完了"
        << "プリンターがジョブを断りました。ジョブは送信されていません。表示される状態はプリンター"
           "が今している印刷のものです。 印刷が完了しました。";
    // Worked number: the job is 2 × 1048575 = 2097150 bytes, write 2 carries the first chunk of
    // 1048575 bytes and write 3 fails with -5.
    QTest::newRow("upload broke off")
        << "text"
        << "ok" << QStringList{"ok"} << 3 << "送信失敗"
        << "送信が途中で止まりました（2097150 バイト中 1048575 バイト送信済み）。";
    // The file is removed and never written, so the queued "ok" is never read and the label shows
    // the open failure.
    QTest::newRow("job missing") << "missing"
                                 << "ok" << QStringList{"ok"} << 0 << " ファイルが開けません"
                                 << "ジョブファイルを開けません: PATH";
    QTest::newRow("job empty") << "empty"
                               << "ok" << none << 0 << "送信失敗"
                               << "ジョブファイルが空です（0 バイト）: PATH";
    // resize() makes a sparse file of exactly 1 << 32 bytes, which the detail reports as 4 GiB or
    // more.
    QTest::newRow("job too large") << "huge"
                                   << "ok" << none << 0 << "送信失敗"
                                   << "ジョブファイルが大きすぎます（4 GiB 以上）: PATH";
    // After the "ok", three polls in a row get no answer; the expected label is the lost-contact
    // one even though a NotPrintFinished reply is queued after them.
    QTest::newRow("lost contact") << "text"
                                  << "ok" << QStringList{"ok", "-", "-", "-", "NotPrintFinished"}
                                  << 0 << "接続が切れました"
                                  << "プリンターが状態の問い合わせに応答しなくなりました。";
    QTest::newRow("sent, then printing since")
        << "text"
        << "ok" << QStringList{"ok", "NotPrintFinished"} << 0 << " 印刷中"
        << "SINCE から印刷中です。";
    // The slicer's estimate, less the time since the job arrived.
    QTest::newRow("printing, with the time the estimate leaves")
        << "estimate:3750"
        << "ok" << QStringList{"ok", "NotPrintFinished"} << 0 << " 印刷中"
        << "SINCE から印刷中です。 残り約 1 時間 2 分（スライサーの見積もり）";
    // With an estimate of 0 seconds any printing time is past it, so the detail states that
    // instead of showing a time left below zero.
    QTest::newRow("printing past the estimate: never a negative time")
        << "estimate:0"
        << "ok" << QStringList{"ok", "NotPrintFinished"} << 0 << " 印刷中"
        << "SINCE から印刷中です。 スライサーの見積もり（0 秒）を過ぎています";
    // 3750 seconds is 62 minutes 30 seconds, shown as 1 hour 2 minutes; the duration reads 0
    // seconds because PrintFinished is the first poll.
    QTest::newRow("finished, beside the estimate")
        << "estimate:3750"
        << "ok" << QStringList{"ok", "PrintFinished"} << 0 << " 印刷完了"
        << "印刷が完了しました（SINCE 開始、所要時間 0 秒）。 スライサーの見積もりは 1 時間 2 分 "
           "でした。";
}

void tst_statusDetail::labelTellsWhy() {
    QFETCH(QString, job);
    QFETCH(QString, printer);
    QFETCH(QStringList, reads);
    QFETCH(int, failingWrite);
    QFETCH(QString, label);
    QFETCH(QString, detail);

    // Removing the file first ensures the "missing" row finds nothing at this path, whatever an
    // earlier row left.
    QString path = files.path("temp.gcode");
    QFile::remove(path);
    if (job == "text") {
        // Two full chunks of 1048575 bytes.
        path = files.write("temp.gcode", JobFiles::text(2 * 1048575));
    } else if (job.startsWith("estimate:")) {
        // mid(9) skips the nine characters of "estimate:", so "estimate:3750" puts ";TIME:3750" in
        // the job's first line.
        path = files.write("temp.gcode",
                           ";TIME:" + job.mid(9).toLatin1() + "\n" + JobFiles::text(1048575));
    } else if (job != "missing") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(job == "huge" ? qint64(1) << 32 : 0)); // sparse
    }
    if (printer == "none") {
        fakeusb::setBusses({});
    }
    // Set on every row, so a refusal from an earlier row does not carry over.
    fakeusb::failOpen(printer == "refuses");
    sendDataThread holder;
    if (printer == "busy") {
        QVERIFY(holder.openPrinter());
    }
    for (const QString &text : reads) {
        // Step::automatic with the reply's bytes is an answer; {-110, {}, 0} is a read that fails
        // with no bytes.
        fakeusb::queueRead(text == "-" ? Step{-110, {}, 0}
                                       : Step{Step::automatic, text.toLatin1(), 0});
    }
    for (int i = 1; i <= failingWrite; ++i) {
        // Writes before the failing one get a default Step, and only the last one fails with -5.
        fakeusb::queueWrite(i == failingWrite ? Step{-5, {}, 0} : Step{});
    }

    sendDataWidget window;
    window.setJobPath(path);
    window.show();
    auto *statusLabel = window.findChild<QLabel *>();
    // Taken before the click so SINCE can be matched against the press time.
    const QTime pressedAt = QTime::currentTime();
    QTest::mouseClick(window.findChild<QPushButton *>(), Qt::LeftButton);
    // Waits up to 20 s for the final state, long enough for the rows that wait on unanswered
    // reads.
    QTRY_COMPARE_WITH_TIMEOUT(statusLabel->text(), label, 20000);
    // The first state may come in the minute after the press.
    QString expected = QString(detail).replace("PATH", path);
    // If the press falls at 12:34:59 and the first state arrives at 12:35:00, the tooltip shows
    // 12:35; it is accepted only when it matches that variant exactly.
    const QString nextMinute =
        QString(expected).replace("SINCE", pressedAt.addSecs(60).toString("hh:mm"));
    expected.replace("SINCE", pressedAt.toString("hh:mm"));
    if (statusLabel->toolTip() == nextMinute) {
        expected = nextMinute;
    }
    // The tooltip and the accessible description must carry the same text.
    QCOMPARE(statusLabel->toolTip(), expected);
    QCOMPARE(statusLabel->accessibleDescription(), expected);
    window.close();
    // The holder's printer is released only after the widget is closed.
    if (printer == "busy") {
        holder.closePrinter();
    }
}

void tst_statusDetail::buttonNamesWhatAPressSends_data() {
    QTest::addColumn<qint64>("size"); // -1: no file
    QTest::addColumn<int>("ageSeconds");
    QTest::addColumn<QByteArray>("head"); // the file's first line
    QTest::addColumn<QString>("tip");
    const QByteArray plain;
    // Sizes use units of 1000 (1500 bytes is 1.5 kB), and ages round down (200 s is 3 minutes).
    QTest::newRow("written three minutes ago")
        << qint64(1500) << 200 << plain << "送信するファイル: %1（1.5 kB、3 分前に保存）";
    QTest::newRow("written just now")
        << qint64(4) << 0 << plain << "送信するファイル: %1（4 バイト、0 秒前に保存）";
    // 2 days and 60 seconds shows as 2 days, and 2500000 bytes as 2.5 MB.
    QTest::newRow("two days old") << qint64(2500000) << 2 * 86400 + 60 << plain
                                  << "送信するファイル: %1（2.5 MB、2 日前に保存）";
    // The 11-byte first line counts toward the 1500 bytes; 5400 seconds is shown as about 1 hour
    // 30 minutes.
    QTest::newRow("with the slicer's estimate")
        << qint64(1500) << 200 << QByteArray(";TIME:5400\n")
        << "送信するファイル: %1（1.5 kB、3 分前に保存） スライサーの見積もり: 約 1 時間 30 分";
    QTest::newRow("missing") << qint64(-1) << 0 << plain << "ジョブファイルがありません: %1";
    QTest::newRow("empty") << qint64(0) << 0 << plain << "ジョブファイルが空です（0 バイト）: %1";
}

void tst_statusDetail::buttonNamesWhatAPressSends() {
    QFETCH(qint64, size);
    QFETCH(int, ageSeconds);
    QFETCH(QByteArray, head);
    QFETCH(QString, tip);
    QString path = files.path("temp.gcode");
    QFile::remove(path);
    if (size >= 0) {
        // The first line followed by 'G' filler up to the row's total size.
        path = files.write("temp.gcode", head + QByteArray(int(size) - head.size(), 'G'));
        QFile file(path);
        // setFileTime() needs an open file; it sets the modification time back by ageSeconds.
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-ageSeconds),
                                 QFileDevice::FileModificationTime));
    }
    sendDataWidget window;
    window.setJobPath(path);
    auto *button = window.findChild<QPushButton *>();
    // Asking for the tooltip works out the file's state afresh.
    QHelpEvent ask(QEvent::ToolTip, QPoint(1, 1), button->mapToGlobal(QPoint(1, 1)));
    QCoreApplication::sendEvent(button, &ask);
    // %1 in the expected text becomes the job's path.
    QCOMPARE(button->toolTip(), tip.arg(path));
}

void tst_statusDetail::uploadShowsBytesRateAndTimeLeft() {
    // Worked numbers: 500000 bytes in 5000 ms is 100 kB/s, and the remaining 500000 bytes at that
    // rate take 5 s.
    QCOMPARE(statusDetail::forUpload(500000, 1000000, jobSession::paceOf(500000, 1000000, 5000)),
             QStringLiteral("500 kB / 1.0 MB を送信、100 kB/秒、残り約 5 秒"));
    // An empty pace leaves out the rate and the time left; 3145725 bytes, three chunks, reads as
    // 3.1 MB.
    QCOMPARE(statusDetail::forUpload(0, 3145725, {}), QStringLiteral("0 バイト / 3.1 MB を送信"));
    // One 1048575-byte chunk in 1000 ms is 1.0 MB/s; the remaining 399 chunks take about 399 s,
    // that is 6 minutes 39 seconds, shown as 6 minutes.
    QCOMPARE(statusDetail::forUpload(1048575, 1048575 * 400,
                                     jobSession::paceOf(1048575, 1048575 * 400, 1000)),
             QStringLiteral("1.0 MB / 419 MB を送信、1.0 MB/秒、残り約 6 分"));

    // Live, on slow writes: the detail follows the chunks. The second chunk waits for the test,
    // so the first one's detail stays however late the test looks.
    QSemaphore secondChunk;
    // In queue order: the announcement, then chunk one, then chunk two, which blocks on
    // secondChunk until it is released, then chunk three.
    fakeusb::queueWrite({});
    fakeusb::queueWrite({Step::automatic, {}, 400});
    fakeusb::queueWrite({Step::automatic, {}, 0, &secondChunk});
    fakeusb::queueWrite({Step::automatic, {}, 400});
    // The answer to the announcement, which lets the chunks follow.
    fakeusb::queueReads({"ok"});
    sendDataWidget window;
    // A failed check still lets the worker go before the window goes.
    const auto letGo = qScopeGuard([&secondChunk] { secondChunk.release(); });
    window.setJobPath(files.write("temp.gcode", JobFiles::text(3 * 1048575)));
    window.show();
    auto *statusLabel = window.findChild<QLabel *>();
    QTest::mouseClick(window.findChild<QPushButton *>(), Qt::LeftButton);
    // Chunk two cannot finish, so the first chunk's 1.0 MB of 3.1 MB stays on the label until this
    // check sees it.
    QTRY_VERIFY_WITH_TIMEOUT(statusLabel->toolTip().startsWith("1.0 MB / 3.1 MB を送信、"), 10000);
    // QVERIFY2 prints the tooltip if it lacks the rate and the time left.
    QVERIFY2(statusLabel->toolTip().contains("/秒、残り約 "), qPrintable(statusLabel->toolTip()));
    window.close();
}

QTEST_MAIN(tst_statusDetail)
#include "tst_statusDetail.moc"
