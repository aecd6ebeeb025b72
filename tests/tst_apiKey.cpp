// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/access/apiKey.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

class tst_apiKey : public QObject {
    Q_OBJECT
private slots:
    void madeOnceWithItsModes();
    void startsAtOnceAgreeOnOneKey();
    void malformedKeyIsRefused_data();
    void malformedKeyIsRefused();
    void matches_data();
    void matches();
};

namespace {

// Returns the permission bits alone, with the file type masked off by 07777, or -1 when stat
// fails, so a missing path never equals an expected mode.
int modeOf(const QString &path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

} // namespace

void tst_apiKey::madeOnceWithItsModes() {
    QTemporaryDir dir;
    // Neither config nor usbprint exists yet, so loadOrCreate has to make the folders on the way;
    // the test checks that the innermost one gets 0700.
    const QString path = dir.path() + QStringLiteral("/config/usbprint/api-key");
    apiKey key;
    QString error;
    QVERIFY2(key.loadOrCreate(path, error), qPrintable(error));
    // The key is exactly 32 lower-case hex characters.
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$"))
                .match(QString::fromLatin1(key.text()))
                .hasMatch());
    QCOMPARE(modeOf(dir.path() + QStringLiteral("/config/usbprint")), 0700);
    QCOMPARE(modeOf(path), 0600);
    // A second instance on the same path must load the key that is there, not make a new one.
    apiKey again;
    QVERIFY(again.loadOrCreate(path, error));
    QCOMPARE(again.text(), key.text());
    // Nothing but the key is left in the folder.
    QCOMPARE(QDir(dir.path() + QStringLiteral("/config/usbprint")).entryList(QDir::Files),
             QStringList{QStringLiteral("api-key")});
}

// Several starts at the same moment: every one reads the one key that was made.
void tst_apiKey::startsAtOnceAgreeOnOneKey() {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/usbprint/api-key");
    // Eight forked children race for a key file that does not yet exist.
    constexpr int starts = 8;
    int pipes[starts][2];
    pid_t children[starts];
    for (int i = 0; i < starts; ++i) {
        QVERIFY(::pipe(pipes[i]) == 0);
        // Each child writes its key, or "x" if it failed, to its own pipe and leaves with _exit,
        // which skips the test framework's exit handlers in the child. The parent closes each
        // write end so that its read ends once the child is done.
        children[i] = ::fork();
        if (children[i] == 0) {
            apiKey key;
            QString error;
            const QByteArray text = key.loadOrCreate(path, error) ? key.text() : QByteArray("x");
            (void)!::write(pipes[i][1], text.constData(), size_t(text.size()));
            ::_exit(0);
        }
        ::close(pipes[i][1]);
    }
    QSet<QByteArray> seen;
    for (int i = 0; i < starts; ++i) {
        char buffer[64];
        // One read of up to 64 bytes per child. A failed read (-1) is clamped to 0 and gives an
        // empty value, which can never equal a key.
        const ssize_t n = ::read(pipes[i][0], buffer, sizeof buffer);
        ::close(pipes[i][0]);
        ::waitpid(children[i], nullptr, 0);
        seen.insert(QByteArray(buffer, int(qMax<ssize_t>(n, 0))));
    }
    // A single distinct value means every child saw the same key; a failure's "x" would make a
    // second value.
    QCOMPARE(seen.size(), 1);
    // The length check rules out all children having agreed on "x" or on nothing.
    QCOMPARE(seen.values().first().size(), apiKey::length);
}

void tst_apiKey::malformedKeyIsRefused_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("short") << QByteArray("0123456789abcdef");
    QTest::newRow("not hex") << QByteArray("0123456789abcdef0123456789abcdeg");
    // Only lower-case hex is accepted, so this row must fail though its length is right.
    QTest::newRow("upper case") << QByteArray("0123456789ABCDEF0123456789ABCDEF");
}

void tst_apiKey::malformedKeyIsRefused() {
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    QFile file(dir.path() + QStringLiteral("/api-key"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The content is written with no line end; the empty row leaves an empty file.
    file.write(content);
    file.close();
    apiKey key;
    QString error;
    QVERIFY(!key.loadOrCreate(file.fileName(), error));
    QVERIFY(error.contains(QStringLiteral("32 hex")));
    // A refused load leaves no key behind, so even the file's own content does not match.
    QVERIFY(!key.matches(content));
}

void tst_apiKey::matches_data() {
    QTest::addColumn<QByteArray>("candidate");
    QTest::addColumn<bool>("match");
    QTest::newRow("the key") << QByteArray("0123456789abcdef0123456789abcdef") << true;
    QTest::newRow("last differs") << QByteArray("0123456789abcdef0123456789abcdee") << false;
    QTest::newRow("a prefix") << QByteArray("0123456789abcdef") << false;
    // One character more fails, so a match needs the exact length, not just a shared prefix.
    QTest::newRow("longer") << QByteArray("0123456789abcdef0123456789abcdef0") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void tst_apiKey::matches() {
    QFETCH(QByteArray, candidate);
    QFETCH(bool, match);
    QTemporaryDir dir;
    QFile file(dir.path() + QStringLiteral("/api-key"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The key is written with a trailing newline and the load still succeeds, so the line end is
    // not part of the key.
    file.write("0123456789abcdef0123456789abcdef\n");
    file.close();
    apiKey key;
    QString error;
    QVERIFY(key.loadOrCreate(file.fileName(), error));
    QCOMPARE(key.matches(candidate), match);
}

QTEST_GUILESS_MAIN(tst_apiKey)
#include "tst_apiKey.moc"
