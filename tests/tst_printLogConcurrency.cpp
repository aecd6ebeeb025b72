// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/printLog.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <cstdlib>

namespace {

// Set in a child: it becomes one of the two writers, with this number.
const char writerVariable[] = "USBPRINT_LOG_WRITER";
constexpr int writers = 2;
constexpr int linesPerWriter = 2000;
constexpr int shortest = 200;
constexpr int longest = 4000;

// Line index of a writer: unique, 200 to 4000 bytes, and filled with letters of the writer's
// own case, so bytes of the other writer inside it cannot pass for its own.
QByteArray lineText(int writer, int index) {
    QByteArray text = "writer " + QByteArray::number(writer) + " line " + QByteArray::number(index);
    const int length = shortest + (index * 7919 + writer * 104729) % (longest - shortest + 1);
    const char first = writer == 0 ? 'A' : 'a';
    text += ' ';
    while (text.size() < length) {
        text += char(first + (index + text.size()) % 26);
    }
    return text;
}

// The child's side: says it is ready, waits for the go on its standard input so that both
// writers start together, then appends its lines.
int runWriter(int writer) {
    std::printf("ready\n");
    std::fflush(stdout);
    if (std::getchar() == EOF) {
        return 2;
    }
    for (int i = 0; i < linesPerWriter; ++i) {
        appendPrintLog(QString::fromLatin1(lineText(writer, i)));
    }
    return 0;
}

} // namespace

// Two instances of the program started in the same folder append to one printLog.txt.
class tst_printLogConcurrency : public QObject {
    Q_OBJECT
private slots:
    void linesOfTwoInstancesStayWhole();
};

void tst_printLogConcurrency::linesOfTwoInstancesStayWhole() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QProcess children[writers];
    for (int w = 0; w < writers; ++w) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QLatin1String(writerVariable), QString::number(w));
        children[w].setProcessEnvironment(environment);
        children[w].setWorkingDirectory(folder.path());
        children[w].setProcessChannelMode(QProcess::ForwardedErrorChannel);
        children[w].start(QCoreApplication::applicationFilePath(), QStringList());
    }
    for (QProcess &child : children) {
        while (!child.canReadLine()) {
            QVERIFY2(child.waitForReadyRead(30000), "a writer never got ready");
        }
        QCOMPARE(child.readLine(), QByteArray("ready\n"));
    }
    // Writes go out only while the process waits, so both wait here, not one after the other.
    for (QProcess &child : children) {
        child.write("go\n");
        QVERIFY(child.waitForBytesWritten(30000));
    }
    for (QProcess &child : children) {
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
    }

    QFile file(folder.filePath(QStringLiteral("printLog.txt")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray log = file.readAll();
    QVERIFY(log.endsWith("\r\n"));
    // Each writer's lines must appear whole and in its own order; the other's may come between.
    int next[writers] = {};
    int switches = 0;
    int previous = -1;
    for (int start = 0; start < log.size();) {
        const int end = log.indexOf("\r\n", start);
        const QByteArray line = log.mid(start, end - start);
        start = end + 2;
        const QList<QByteArray> words = line.split(' ');
        const int writer = words.value(1).toInt();
        const bool known = words.value(0) == "writer" && (writer == 0 || writer == 1) &&
                           next[writer] < linesPerWriter && line == lineText(writer, next[writer]);
        QVERIFY2(known, qPrintable(QStringLiteral("torn, mixed or misplaced line at byte %1: %2")
                                       .arg(start - line.size() - 2)
                                       .arg(QString::fromLatin1(line.left(80)))));
        ++next[writer];
        switches += previous != -1 && previous != writer;
        previous = writer;
    }
    QCOMPARE(next[0], linesPerWriter);
    QCOMPARE(next[1], linesPerWriter);
    // Without overlap the run proves nothing about two instances at once.
    QVERIFY2(switches > 1, "the two writers never wrote at the same time");
}

int main(int argc, char **argv) {
    const QByteArray writer = qgetenv(writerVariable);
    if (!writer.isEmpty()) {
        return runWriter(writer.toInt());
    }
    QCoreApplication app(argc, argv);
    tst_printLogConcurrency test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_printLogConcurrency.moc"
