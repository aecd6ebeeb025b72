// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/commandLine.h"

#include <QtTest>

using mode = commandLine::mode;
// Registering the enum as a metatype lets it serve as a column type in parse_data and be read back
// with QFETCH.
Q_DECLARE_METATYPE(commandLine::mode)

class tst_commandLine : public QObject {
    Q_OBJECT
private slots:
    // Qt pairs this with parse by name, so each row below runs parse once with its values.
    void parse_data();
    void parse();
    void printerBySerial();
    void helpNamesEveryExitCode();
};

void tst_commandLine::parse_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<mode>("what");
    QTest::addColumn<int>("printer");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("follow");
    QTest::addColumn<bool>("quiet");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("error"); // a part of the error line

    // This row pins the defaults left by a bare file argument: printer index 0, no name, following
    // on, quiet off.
    QTest::newRow("file only") << QStringList{"a.gcode"} << mode::send << 0 << "" << true << false
                               << "a.gcode"
                               << "";
    QTest::newRow("every send option")
        << QStringList{"--printer", "2", "--name", "Job 1", "--no-follow", "--quiet", "a.gcode"}
        << mode::send << 2 << "Job 1" << false << true << "a.gcode"
        << "";
    QTest::newRow("values after =") << QStringList{"--printer=1", "--name=x y", "a"} << mode::send
                                    << 1 << "x y" << true << false << "a"
                                    << "";
    QTest::newRow("file first, options after")
        << QStringList{"a", "--quiet"} << mode::send << 0 << "" << true << true << "a"
        << "";
    // After "--", later arguments are taken as the job file even when they look like options, so
    // "--list" becomes the file name.
    QTest::newRow("-- ends the options")
        << QStringList{"--", "--list"} << mode::send << 0 << "" << true << false << "--list"
        << "";
    QTest::newRow("list") << QStringList{"--list"} << mode::list << 0 << "" << true << false << ""
                          << "";
    QTest::newRow("status") << QStringList{"--status"} << mode::status << 0 << "" << true << false
                            << ""
                            << "";
    QTest::newRow("status of printer 3") << QStringList{"--status", "--printer", "3"}
                                         << mode::status << 3 << "" << true << false << ""
                                         << "";
    // --help takes precedence over another mode, so this row yields help and no error, not the
    // status mode.
    QTest::newRow("help wins") << QStringList{"--status", "--help"} << mode::help << 0 << "" << true
                               << false << ""
                               << "";
    QTest::newRow("version") << QStringList{"--version"} << mode::version << 0 << "" << true
                             << false << ""
                             << "";

    // Invalid rows need only the mode and the error text, because parse returns before comparing
    // the other columns, so these carry defaults.
    const auto invalid = [](const char *row, const QStringList &arguments, const char *error) {
        QTest::newRow(row) << arguments << mode::invalid << 0 << "" << true << false << "" << error;
    };
    invalid("nothing", {}, "no job file given");
    invalid("two files", {"a", "b"}, "one job file at a time, not 2");
    invalid("empty file name", {""}, "the job file name is empty");
    invalid("unknown option", {"--follow", "a"}, "unknown option --follow");
    invalid("short option", {"-q", "a"}, "unknown option -q");
    invalid("missing value", {"a", "--printer"}, "--printer needs a value");
    // "-1" is consumed as the value of --printer and then rejected, rather than being read as an
    // unknown option.
    invalid("negative printer", {"--printer", "-1", "a"}, "not \"-1\"");
    invalid("printer empty", {"--printer=", "a"}, "not \"\"");
    invalid("printer with a sign", {"--printer=+1", "a"}, "not \"+1\"");
    // A value this large does not fit in an int, so it must be rejected rather than wrap to
    // another index.
    invalid("printer too large", {"--printer", "99999999999", "a"}, "not \"99999999999\"");
    invalid("flag with a value", {"--quiet=yes", "a"}, "--quiet takes no value");
    invalid("option twice", {"--name", "x", "--name", "y", "a"}, "--name is given twice");
    invalid("list with a file", {"--list", "a"}, "--list takes no job file");
    // Only the start of the message is matched, since the text continues with the option it
    // clashes with.
    invalid("list with a printer", {"--list", "--printer", "1"}, "--list cannot be combined with");
    invalid("status with a file", {"--status", "a"}, "--status takes no job file");
    invalid("status quiet", {"--status", "--quiet"}, "--status cannot be combined with --quiet");
    invalid("list and status", {"--list", "--status"}, "cannot be combined with --status");
}

void tst_commandLine::parse() {
    QFETCH(QStringList, arguments);
    QFETCH(mode, what);
    QFETCH(int, printer);
    QFETCH(QString, name);
    QFETCH(bool, follow);
    QFETCH(bool, quiet);
    QFETCH(QString, file);
    QFETCH(QString, error);

    const commandLine options = commandLine::parse(arguments);
    QCOMPARE(options.what, what);
    // With an empty expected error, contains() always passes, so the next comparison is what
    // requires the error to be empty exactly when none is expected.
    QVERIFY2(options.error.contains(error), qPrintable(options.error));
    QCOMPARE(options.error.isEmpty(), error.isEmpty());
    // An invalid result has no meaningful field values, so the checks stop here.
    if (what == mode::invalid) {
        return;
    }
    QCOMPARE(options.printerIndex, printer);
    QCOMPARE(options.name, name);
    QCOMPARE(options.follow, follow);
    QCOMPARE(options.quiet, quiet);
    QCOMPARE(options.file, file);
}

void tst_commandLine::printerBySerial() {
    // A --printer value that is not a number is taken as a serial, with the mode still send.
    const commandLine options = commandLine::parse({"--printer", "VP0001", "a"});
    QCOMPARE(options.what, commandLine::mode::send);
    QCOMPARE(options.printerSerial, QStringLiteral("VP0001"));
    // A numeric value fills the index and leaves the serial a null string.
    QCOMPARE(commandLine::parse({"--printer", "2", "a"}).printerSerial, QString());
}

void tst_commandLine::helpNamesEveryExitCode() {
    const QString help = commandLine::helpText();
    // The spaces padding the single-digit codes keep "  1 " from matching inside "130" or "129".
    for (const char *code :
         {"  0 ", "  1 ", "  2 ", "  3 ", "  4 ", "  5 ", "  6 ", "130", "143", "129"}) {
        QVERIFY2(help.contains(QLatin1String(code)), code);
    }
    for (const char *option : {"--printer N", "--name NAME", "--no-follow", "--quiet", "--list",
                               "--status", "--help", "--version"}) {
        QVERIFY2(help.contains(QLatin1String(option)), option);
    }
}

// Runs every private slot under a QCoreApplication, with no GUI needed.
QTEST_GUILESS_MAIN(tst_commandLine)
#include "tst_commandLine.moc"
