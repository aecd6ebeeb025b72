// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/jobName.h"
#include "link/announceableName.h"

#include <QTextCodec>
#include <QtTest>

// Each row gives the three name sources and the name expected. The first rows show the order: the
// --name option wins as given, folder and all, then the base name of the slicer's output path,
// then the base name of the file. pp is only the fallback file in rows where a higher source is
// set, so it never wins there.
class tst_jobName : public QObject {
    Q_OBJECT
private slots:
    void choose_data();
    void choose();
};

void tst_jobName::choose_data() {
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("slicerOutput"); // $SLIC3R_PP_OUTPUT_NAME
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("expected");

    const QString pp = QStringLiteral("/tmp/slicer-7/tmp4a1.gcode.pp");
    QTest::newRow("--name first") << "mine.gcode"
                                  << "/home/u/prints/benchy.gcode" << pp << "mine.gcode";
    QTest::newRow("--name as given, folder and all") << "jobs/a.gcode"
                                                     << "" << pp << "jobs/a.gcode";
    QTest::newRow("slicer's output name next")
        << ""
        << "/home/u/prints/benchy.gcode" << pp << "benchy.gcode";
    QTest::newRow("file's name last") << ""
                                      << ""
                                      << "/tmp/dir/part.gcode"
                                      << "part.gcode";
    // A slicer output that ends in a slash has no base name, so the file's own name is used.
    QTest::newRow("output name without a base name") << ""
                                                     << "/home/u/prints/"
                                                     << "/tmp/part.gcode"
                                                     << "part.gcode";
    // Two spaces give two underscores: each character is replaced on its own, and runs are not
    // merged.
    QTest::newRow("spaces") << ""
                            << "/home/u/my prints/big  box.gcode" << pp << "big__box.gcode";
    QTest::newRow("tab and ideographic space")
        << QStringLiteral("a\tb\u3000c") << "" << pp << "a_b_c";
    // The literal is split so each hex escape ends where meant; written whole, "\x01b" would take
    // b as another hex digit of the escape, and "\x7fc" would take c.
    QTest::newRow("control characters") << QStringLiteral("a\x01"
                                                          "b\x7f"
                                                          "c\nd\u0085e")
                                        << "" << pp << "a_b_c_d_e";
    QTest::newRow("Japanese") << ""
                              << "" << QStringLiteral("/tmp/部品 テスト.gcode")
                              << QStringLiteral("部品_テスト.gcode");
    QTest::newRow("Japanese GBK lacks") << QStringLiteral("ベンチ・ボート〜2.gcode") << "" << pp
                                        << QStringLiteral("ベンチ_ボート_2.gcode");
    // Four underscores for four code points: the emoji's surrogate pair counts as one character,
    // and the lone surrogate counts as another.
    QTest::newRow("Hangul, emoji, a lone surrogate")
        << QStringLiteral("한😀") + QChar(0xd800) + QStringLiteral("ő.gcode") << "" << pp
        << "____.gcode";
}

void tst_jobName::choose() {
    QFETCH(QString, option);
    QFETCH(QString, slicerOutput);
    QFETCH(QString, file);
    QFETCH(QString, expected);

    // What is announced: the name chosen, made announceable.
    const QString name = announceableName(chooseJobName(option, slicerOutput, file));
    QCOMPARE(name, expected);
    // What is left survives GBK both ways, so the printer reads what was meant.
    QTextCodec *gbk = QTextCodec::codecForName("GBK");
    // The round trip gives the name back only if every character left in it has a GBK encoding.
    QCOMPARE(gbk->toUnicode(gbk->fromUnicode(name)), name);
}

QTEST_GUILESS_MAIN(tst_jobName)
#include "tst_jobName.moc"
