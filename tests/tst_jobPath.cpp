// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/jobPath.h"

#include <QApplication>
#include <QtTest>

#include <vector>

// The job path depends only on how many arguments QApplication leaves behind.
class tst_jobPath : public QObject {
    Q_OBJECT
private slots:
    void pathFollowsArgumentCountLeftByQApplication_data();
    void pathFollowsArgumentCountLeftByQApplication();
};

void tst_jobPath::pathFollowsArgumentCountLeftByQApplication_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expected");
    const QString appData = QStringLiteral("/home/a/AppData/Local/cura/temp.gcode");
    const QString dotCura = QStringLiteral("/home/a/.cura/Vantok/temp.gcode");
    QTest::newRow("none") << QStringList{} << dotCura;
    QTest::newRow("one") << QStringList{"a"} << dotCura;
    QTest::newRow("two") << QStringList{"a", "b"} << appData;
    QTest::newRow("two empty") << QStringList{"", ""} << appData;
    QTest::newRow("three") << QStringList{"a", "b", "c"} << dotCura;
    QTest::newRow("two plus a removed option")
        << QStringList{"-style", "fusion", "a", "b"} << appData;
    QTest::newRow("one plus a removed option") << QStringList{"-style", "fusion", "a"} << dotCura;
}

void tst_jobPath::pathFollowsArgumentCountLeftByQApplication() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, expected);

    // Every byte array is stored before any pointer is taken, so no later push_back can leave a
    // pointer into storage that has since moved.
    std::vector<QByteArray> storage{"usbprint"};
    for (const QString &argument : arguments) {
        storage.push_back(argument.toLocal8Bit());
    }
    std::vector<char *> argv;
    for (QByteArray &argument : storage) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    int argc = int(storage.size());

    // QApplication takes argc by reference and removes the options it handles, so chooseJobPath
    // sees only the count left behind; in the two-plus-option row 5 becomes 3.
    QApplication app(argc, argv.data());
    QCOMPARE(chooseJobPath(argc, QStringLiteral("/home/a")), expected);
}

// The appless main is used because each row builds its own QApplication from its own arguments.
QTEST_APPLESS_MAIN(tst_jobPath)
#include "tst_jobPath.moc"
