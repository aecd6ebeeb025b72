// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/exitCode.h"

#include <QtTest>

#include <functional>

using problem = sendDataThread::problem;

class tst_exitCode : public QObject {
    Q_OBJECT
private slots:
    void forEachOutcome_data();
    void forEachOutcome();
};

using Mapping = std::function<int()>;
Q_DECLARE_METATYPE(Mapping)

void tst_exitCode::forEachOutcome_data() {
    QTest::addColumn<Mapping>("mapping");
    QTest::addColumn<int>("code");
    const auto row = [](const char *name, Mapping mapping, int code) {
        QTest::newRow(name) << mapping << code;
    };
    row(
        "job ready", [] { return exitCode::forJob(jobCheck::ready); }, 0);
    row(
        "job missing", [] { return exitCode::forJob(jobCheck::missing); }, 1);
    row(
        "job empty", [] { return exitCode::forJob(jobCheck::empty); }, 1);
    row(
        "job too large", [] { return exitCode::forJob(jobCheck::tooLarge); }, 1);
    row(
        "job unreadable", [] { return exitCode::forProblem(problem::jobUnreadable); }, 1);
    row(
        "no printer", [] { return exitCode::forProblem(problem::noPrinter); }, 2);
    row(
        "refused", [] { return exitCode::forProblem(problem::printerRefused); }, 2);
    row(
        "in use", [] { return exitCode::forProblem(problem::printerBusy); }, 2);
    row(
        "declined", [] { return exitCode::forProblem(problem::declined); }, 3);
    row(
        "no answer", [] { return exitCode::forProblem(problem::noAnswer); }, 4);
    row(
        "unexpected answer", [] { return exitCode::forProblem(problem::unexpectedAnswer); }, 4);
    row(
        "upload broken", [] { return exitCode::forProblem(problem::uploadBroken); }, 4);
    row(
        "contact lost", [] { return exitCode::forProblem(problem::connectionLost); }, 6);
    row(
        "print finished", [] { return exitCode::forState(QStringLiteral("PrintFinished")); }, 0);
    row(
        "print stopped", [] { return exitCode::forState(QStringLiteral("PrintStop")); }, 5);
    row(
        "printing", [] { return exitCode::forState(QStringLiteral("NotPrintFinished")); }, -1);
    row(
        "paused", [] { return exitCode::forState(QStringLiteral("PrintPause")); }, -1);
    row(
        "no reply", [] { return exitCode::forState(QString()); }, -1);
    row(
        "near miss", [] { return exitCode::forState(QStringLiteral("PrintFinishedX")); }, -1);
}

void tst_exitCode::forEachOutcome() {
    QFETCH(Mapping, mapping);
    QFETCH(int, code);
    QCOMPARE(mapping(), code);
}

QTEST_GUILESS_MAIN(tst_exitCode)
#include "tst_exitCode.moc"
