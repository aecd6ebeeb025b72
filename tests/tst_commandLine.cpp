// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/commandLine.h"

#include <QtTest>

using mode = commandLine::mode;
Q_DECLARE_METATYPE(commandLine::mode)

class tst_commandLine : public QObject {
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void printerBySerialNumber_data();
    void printerBySerialNumber();
    void errorNamesTheOption_data();
    void errorNamesTheOption();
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
    QTest::newRow("help wins") << QStringList{"--status", "--help"} << mode::help << 0 << "" << true
                               << false << ""
                               << "";
    QTest::newRow("version") << QStringList{"--version"} << mode::version << 0 << "" << true
                             << false << ""
                             << "";
    QTest::newRow("version wins over files")
        << QStringList{"a", "b", "--version"} << mode::version << 0 << "" << true << false << ""
        << "";
    QTest::newRow("a lone - is a file")
        << QStringList{"-"} << mode::send << 0 << "" << true << false << "-"
        << "";
    QTest::newRow("options before --, a file like an option after")
        << QStringList{"--quiet", "--", "-x.gcode"} << mode::send << 0 << "" << true << true
        << "-x.gcode"
        << "";
    QTest::newRow("a value is the next argument, whatever it looks like")
        << QStringList{"--name", "--quiet", "-"} << mode::send << 0 << "--quiet" << true << false
        << "-"
        << "";
    QTest::newRow("a value after = keeps its own =")
        << QStringList{"--name=a=b", "f"} << mode::send << 0 << "a=b" << true << false << "f"
        << "";
    QTest::newRow("an empty name")
        << QStringList{"--name=", "f"} << mode::send << 0 << "" << true << false << "f"
        << "";

    const auto invalid = [](const char *row, const QStringList &arguments, const char *error) {
        QTest::newRow(row) << arguments << mode::invalid << 0 << "" << true << false << "" << error;
    };
    invalid("nothing", {}, "no job file given");
    invalid("two files", {"a", "b"}, "one job file at a time, not 2");
    invalid("empty file name", {""}, "the job file name is empty");
    invalid("unknown option", {"--follow", "a"}, "unknown option --follow");
    invalid("short option", {"-q", "a"}, "unknown option -q");
    invalid("missing value", {"a", "--printer"}, "--printer needs a value");
    invalid("negative printer", {"--printer", "-1", "a"}, "not \"-1\"");
    invalid("flag with a value", {"--quiet=yes", "a"}, "--quiet takes no value");
    invalid("option twice", {"--name", "x", "--name", "y", "a"}, "--name is given twice");
    invalid("list with a file", {"--list", "a"}, "--list takes no job file");
    invalid("list with a printer", {"--list", "--printer", "1"}, "--list cannot be combined with");
    invalid("status with a file", {"--status", "a"}, "--status takes no job file");
    invalid("status quiet", {"--status", "--quiet"}, "--status cannot be combined with --quiet");
    invalid("list and status", {"--list", "--status"}, "cannot be combined with --status");
    invalid("list and status, the printer", {"--list", "--printer", "1", "--status"},
            "--list cannot be combined with --status");
    invalid("list names the first other option", {"--list", "--quiet", "--name", "x"},
            "--list cannot be combined with --name");
    invalid("status with its printer and another", {"--status", "--printer", "2", "--no-follow"},
            "--status cannot be combined with --no-follow");
    invalid("options after -- are files", {"--", "a", "--quiet"}, "one job file at a time, not 2");
    invalid("-- after -- is a file", {"--", "--", "a"}, "one job file at a time, not 2");
    invalid("short options together", {"-qn", "a"}, "unknown option -qn");
    invalid("a long option with one dash", {"-printer", "1", "a"}, "unknown option -printer");
    invalid("options are case-sensitive", {"--Quiet", "a"}, "unknown option --Quiet");
    invalid("help does not hide a fault", {"--help", "--bogus"}, "unknown option --bogus");
    invalid("name missing its value", {"--name"}, "--name needs a value");
    invalid("empty printer", {"--printer=", "a"}, "not \"\"");
    invalid("value taken for the printer", {"--printer", "--", "a"}, "not \"--\"");
    invalid("flag with an empty value", {"--quiet=", "a"}, "--quiet takes no value");
    invalid("flag twice", {"--quiet", "--quiet", "a"}, "--quiet is given twice");
    invalid("mode twice", {"--list", "--list"}, "--list is given twice");
    invalid("printer twice, the same", {"--printer=1", "--printer", "1", "a"},
            "--printer is given twice");
    // One fault at a time: the first in the order given.
    invalid("a flag's value, then unknown", {"--quiet=yes", "--bogus"}, "--quiet takes no value");
    invalid("unknown, then a flag's value", {"--bogus", "--quiet=yes"}, "unknown option --bogus");
    invalid("a bad printer, then twice", {"--printer", "-x", "--printer", "1"}, "not \"-x\"");
    invalid("twice, then a bad printer", {"--printer", "1", "--printer", "x"},
            "--printer is given twice");
    invalid("twice, the second missing its value", {"--name", "x", "--name"},
            "--name needs a value");
    invalid("twice, then unknown", {"--name", "x", "--name", "y", "-q"}, "--name is given twice");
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
    QVERIFY2(options.error.contains(error), qPrintable(options.error));
    QCOMPARE(options.error.isEmpty(), error.isEmpty());
    if (what == mode::invalid) {
        return;
    }
    QCOMPARE(options.printerIndex, printer);
    QCOMPARE(options.name, name);
    QCOMPARE(options.follow, follow);
    QCOMPARE(options.quiet, quiet);
    QCOMPARE(options.file, file);
}

// Anything but an index names a serial number, as --list shows them.
void tst_commandLine::printerBySerialNumber_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("serial");
    QTest::newRow("an index") << QStringList{"--printer", "3", "a"} << 3 << "";
    QTest::newRow("letters") << QStringList{"--printer", "one", "a"} << 0 << "one";
    QTest::newRow("a sign") << QStringList{"--printer=+1", "a"} << 0 << "+1";
    QTest::newRow("digits past an index")
        << QStringList{"--printer", "99999999999", "a"} << 0 << "99999999999";
    QTest::newRow("for --status") << QStringList{"--status", "--printer", "3A1F"} << 0 << "3A1F";
}

void tst_commandLine::printerBySerialNumber() {
    QFETCH(QStringList, arguments);
    QFETCH(int, index);
    QFETCH(QString, serial);
    const commandLine options = commandLine::parse(arguments);
    QVERIFY2(options.error.isEmpty(), qPrintable(options.error));
    QCOMPARE(options.printerIndex, index);
    QCOMPARE(options.printerSerial, serial);
}

// The whole line, where a part of it would not show the fault: an unknown option is named as
// written, without the value given to it.
void tst_commandLine::errorNamesTheOption_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");
    QTest::newRow("long") << QStringList{"--bogus=1", "a"} << "unknown option --bogus";
    QTest::newRow("short") << QStringList{"-q=1", "a"} << "unknown option -q";
    QTest::newRow("no name") << QStringList{"--=x", "a"} << "unknown option --";
}

void tst_commandLine::errorNamesTheOption() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    const commandLine options = commandLine::parse(arguments);
    QCOMPARE(options.what, mode::invalid);
    QCOMPARE(options.error, error);
}

void tst_commandLine::helpNamesEveryExitCode() {
    const QString help = commandLine::helpText();
    for (const char *code :
         {"  0 ", "  1 ", "  2 ", "  3 ", "  4 ", "  5 ", "  6 ", "130", "143", "129"}) {
        QVERIFY2(help.contains(QLatin1String(code)), code);
    }
    for (const char *option : {"--printer N|SERIAL", "--name NAME", "--no-follow", "--quiet",
                               "--list", "--status", "--help", "--version"}) {
        QVERIFY2(help.contains(QLatin1String(option)), option);
    }
}

QTEST_GUILESS_MAIN(tst_commandLine)
#include "tst_commandLine.moc"
