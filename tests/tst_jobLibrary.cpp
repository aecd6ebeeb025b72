// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/jobLibrary.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

class tst_jobLibrary : public QObject {
    Q_OBJECT
private slots:
    void storedName_data();
    void storedName();
    void temporaryThenCommit();
    void nothingOutsideTheFolder();
    void freeSpace();
};

using check = jobLibrary::nameCheck;
Q_DECLARE_METATYPE(jobLibrary::nameCheck)

void tst_jobLibrary::storedName_data() {
    QTest::addColumn<QString>("offered");
    QTest::addColumn<check>("result");
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << "part.gcode" << check::ok << "part.gcode";
    QTest::newRow("other suffixes") << "a.GCO" << check::ok << "a.GCO";
    QTest::newRow(".g") << "a.g" << check::ok << "a.g";
    QTest::newRow("unix path") << "/home/u/out/part.gcode" << check::ok << "part.gcode";
    QTest::newRow("windows path") << "C:\\Users\\u\\part.gcode" << check::ok << "part.gcode";
    QTest::newRow("climbing") << "../../etc/part.gcode" << check::ok << "part.gcode";
    QTest::newRow("control characters") << "a\nb\tc.gcode" << check::ok << "a_b_c.gcode";
    QTest::newRow("NUL") << QString::fromLatin1("a\0b.gcode", 9) << check::ok << "a_b.gcode";
    QTest::newRow("unicode kept") << "部品 1.gcode" << check::ok << "部品 1.gcode";
    QTest::newRow("dot") << "." << check::empty << ".";
    QTest::newRow("dot dot") << "x/.." << check::empty << "..";
    QTest::newRow("empty") << "" << check::empty << "";
    QTest::newRow("trailing slash") << "dir/" << check::empty << "";
    QTest::newRow("suffix alone") << ".gcode" << check::notAJob << ".gcode";
    QTest::newRow("hidden") << ".upload-x.gcode" << check::notAJob << ".upload-x.gcode";
    QTest::newRow("no job") << "model.stl" << check::notAJob << "model.stl";
    QTest::newRow("suffix inside") << "a.gcode.txt" << check::notAJob << "a.gcode.txt";
}

void tst_jobLibrary::storedName() {
    QFETCH(QString, offered);
    QFETCH(check, result);
    QFETCH(QString, name);
    QString stored;
    QCOMPARE(jobLibrary::storedName(offered, stored), result);
    QCOMPARE(stored, name);
}

// An upload bears no name until it is whole; the name then replaces an older job's.
void tst_jobLibrary::temporaryThenCommit() {
    QTemporaryDir dir;
    const jobLibrary library(dir.path() + QStringLiteral("/jobs"));
    QString error;
    QVERIFY(library.prepare(error));
    QFile old(library.pathOf(QStringLiteral("part.gcode")));
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();

    QString temporary;
    const int fd = library.createTemporary(temporary);
    QVERIFY(fd >= 0);
    QVERIFY(::write(fd, "G28\n", 4) == 4);
    ::close(fd);
    QVERIFY(jobLibrary::isTemporary(QFileInfo(temporary).fileName()));
    QCOMPARE(library.list().size(), 1); // the temporary file is not listed
    QVERIFY(library.commit(temporary, QStringLiteral("part.gcode")));
    QVERIFY(!QFile::exists(temporary));
    const QVector<jobLibrary::entry> jobs = library.list();
    QCOMPARE(jobs.size(), 1);
    QCOMPARE(jobs[0].name, QStringLiteral("part.gcode"));
    QCOMPARE(jobs[0].size, 4);
    QVERIFY(library.remove(QStringLiteral("part.gcode")));
    QVERIFY(library.list().isEmpty());
}

// A name from a URL is looked up only as a name of the folder.
void tst_jobLibrary::nothingOutsideTheFolder() {
    QTemporaryDir dir;
    const jobLibrary library(dir.path() + QStringLiteral("/jobs"));
    QString error;
    QVERIFY(library.prepare(error));
    QFile outside(dir.path() + QStringLiteral("/secret.gcode"));
    QVERIFY(outside.open(QIODevice::WriteOnly));
    outside.close();
    jobLibrary::entry found;
    QVERIFY(!library.find(QStringLiteral("../secret.gcode"), found));
    QVERIFY(!library.remove(QStringLiteral("../secret.gcode")));
    QVERIFY(QFile::exists(outside.fileName()));
}

void tst_jobLibrary::freeSpace() {
    QTemporaryDir dir;
    const jobLibrary library(dir.path());
    QVERIFY(library.freeSpace() > 0);
    QVERIFY(library.totalSpace() >= library.freeSpace());
}

QTEST_GUILESS_MAIN(tst_jobLibrary)
#include "tst_jobLibrary.moc"
