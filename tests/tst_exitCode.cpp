// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/exitCode.h"

#include <QtTest>

#include <csignal>

class tst_exitCode : public QObject {
    Q_OBJECT
private slots:
    void forEachOutcome_data();
    void forEachOutcome();
};

// Each outcome maps to one code; the three successful outcomes share 0, and the printer-side
// failures share 2.
void tst_exitCode::forEachOutcome_data() {
    QTest::addColumn<jobOutcome>("outcome");
    // The signal matters only for stoppedByUser, so it is 0 in every other row.
    QTest::addColumn<int>("stopSignal");
    QTest::addColumn<int>("code");
    QTest::newRow("print finished") << jobOutcome::finished << 0 << 0;
    QTest::newRow("sent, not followed") << jobOutcome::sent << 0 << 0;
    QTest::newRow("state answered") << jobOutcome::answered << 0 << 0;
    QTest::newRow("job not sendable") << jobOutcome::notSendable << 0 << 1;
    QTest::newRow("no printer") << jobOutcome::noPrinter << 0 << 2;
    QTest::newRow("refused") << jobOutcome::printerRefused << 0 << 2;
    QTest::newRow("in use") << jobOutcome::printerBusy << 0 << 2;
    QTest::newRow("declined") << jobOutcome::declined << 0 << 3;
    QTest::newRow("no or an unexpected answer") << jobOutcome::badAnswer << 0 << 4;
    QTest::newRow("upload broken") << jobOutcome::uploadBroken << 0 << 4;
    QTest::newRow("print stopped") << jobOutcome::stoppedAtPrinter << 0 << 5;
    QTest::newRow("contact lost") << jobOutcome::contactLost << 0 << 6;
    // Signal exits follow the shell convention of 128 plus the signal number: SIGINT 2 gives 130,
    // SIGTERM 15 gives 143, SIGHUP 1 gives 129.
    QTest::newRow("SIGINT") << jobOutcome::stoppedByUser << int(SIGINT) << 130;
    QTest::newRow("SIGTERM") << jobOutcome::stoppedByUser << int(SIGTERM) << 143;
    QTest::newRow("SIGHUP") << jobOutcome::stoppedByUser << int(SIGHUP) << 129;
}

void tst_exitCode::forEachOutcome() {
    QFETCH(jobOutcome, outcome);
    QFETCH(int, stopSignal);
    QFETCH(int, code);
    // Both arguments go to forOutcome, so the signal can change the code only where the outcome
    // uses it.
    QCOMPARE(exitCode::forOutcome(outcome, stopSignal), code);
}

QTEST_GUILESS_MAIN(tst_exitCode)
#include "tst_exitCode.moc"
