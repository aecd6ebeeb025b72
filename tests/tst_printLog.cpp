// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/printLog.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

// printLog.txt in the working folder: one line per call, CR LF, in the locale codec.
class tst_printLog : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void linesAreAppendedWithCrLf();
    void existingContentIsKept();
    void unwritableLogIsSkippedSilently();
    void linesFollowTheLocaleCodec();

private:
    static QByteArray logBytes();
    QScopedPointer<QTemporaryDir> folder;
    QTextCodec *initialCodec = nullptr;
};

void tst_printLog::init() {
    // Each case gets a fresh temporary folder as the working folder, since the log is opened by a
    // relative name; reset deletes the previous folder.
    folder.reset(new QTemporaryDir);
    QVERIFY(QDir::setCurrent(folder->path()));
    // Saved so cleanup can restore it after linesFollowTheLocaleCodec switches the codec, keeping
    // later cases on the default.
    initialCodec = QTextCodec::codecForLocale();
}

void tst_printLog::cleanup() {
    QTextCodec::setCodecForLocale(initialCodec);
}

QByteArray tst_printLog::logBytes() {
    QFile file(QStringLiteral("printLog.txt"));
    // A missing file yields "<missing>" rather than empty bytes, so it cannot match an expected
    // empty log.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void tst_printLog::linesAreAppendedWithCrLf() {
    appendPrintLog(QStringLiteral("first "));
    QCOMPARE(logBytes(), QByteArray("first \r\n"));
    // An empty string still gets its CR LF, and text already ending in CR LF gets a second one.
    appendPrintLog(QString());
    appendPrintLog(QStringLiteral("ends in a line end\r\n"));
    QCOMPARE(logBytes(), QByteArray("first \r\n\r\nends in a line end\r\n\r\n"));
}

void tst_printLog::existingContentIsKept() {
    QFile file(QStringLiteral("printLog.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("earlier run\r\nno final line end");
    file.close();
    appendPrintLog(QStringLiteral("next"));
    // Earlier bytes are kept as they are, and no line end is added before the new line.
    QCOMPARE(logBytes(), QByteArray("earlier run\r\nno final line endnext\r\n"));
}

void tst_printLog::unwritableLogIsSkippedSilently() {
    // A folder where the log should be cannot be opened for writing, even by root.
    QVERIFY(QDir().mkdir(QStringLiteral("printLog.txt")));
    appendPrintLog(QStringLiteral("dropped"));
    // The call returns normally and leaves the folder in place.
    QVERIFY(QFileInfo(QStringLiteral("printLog.txt")).isDir());
}

void tst_printLog::linesFollowTheLocaleCodec() {
    QTextCodec *gbk = QTextCodec::codecForName("GBK");
    // Fails the case where no GBK codec is available.
    QVERIFY(gbk);
    QTextCodec::setCodecForLocale(gbk);
    appendPrintLog(QStringLiteral("印刷 "));
    QCOMPARE(logBytes(), gbk->fromUnicode(QStringLiteral("印刷 ")) + "\r\n");
}

QTEST_GUILESS_MAIN(tst_printLog)
#include "tst_printLog.moc"
