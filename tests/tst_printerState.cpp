// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/printerState.h"

#include <QtTest>

// Registers printerState::kind with the meta-type system, so QTest can use it as a column type.
Q_DECLARE_METATYPE(printerState::kind)

class tst_printerState : public QObject {
    Q_OBJECT
private slots:
    void readsThePrintersWords_data();
    void readsThePrintersWords();
};

void tst_printerState::readsThePrintersWords_data() {
    using kind = printerState::kind;
    QTest::addColumn<QString>("reply");
    QTest::addColumn<kind>("state");
    QTest::addColumn<bool>("endsPrint");
    QTest::addColumn<bool>("answered");
    // Only these four exact words map to a kind, and only "finished" and "stopped" end a print.
    QTest::newRow("printing") << "NotPrintFinished" << kind::printing << false << true;
    QTest::newRow("paused") << "PrintPause" << kind::paused << false << true;
    QTest::newRow("finished") << "PrintFinished" << kind::finished << true << true;
    QTest::newRow("stopped") << "PrintStop" << kind::stopped << true << true;
    // An empty reply counts as no answer and maps to other.
    QTest::newRow("no reply") << "" << kind::other << false << false;
    // Matching is exact: a trailing newline, another case or extra characters give other, yet the
    // reply still counts as answered.
    QTest::newRow("trailing line end") << "PrintFinished\n" << kind::other << false << true;
    QTest::newRow("other case") << "printstop" << kind::other << false << true;
    QTest::newRow("longer") << "PrintFinishedX" << kind::other << false << true;
}

void tst_printerState::readsThePrintersWords() {
    QFETCH(QString, reply);
    QFETCH(printerState::kind, state);
    QFETCH(bool, endsPrint);
    QFETCH(bool, answered);
    // fromReply keeps the raw text, so reply() must give back every row's input unchanged, even
    // the ones it does not recognise.
    const printerState read = printerState::fromReply(reply);
    QCOMPARE(read.what(), state);
    QCOMPARE(read.endsPrint(), endsPrint);
    QCOMPARE(read.answered(), answered);
    // Anything else is carried as it came.
    QCOMPARE(read.reply(), reply);
}

QTEST_GUILESS_MAIN(tst_printerState)
#include "tst_printerState.moc"
