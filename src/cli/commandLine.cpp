// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/commandLine.h"

#include "link/printerList.h"

#include <QCommandLineParser>

namespace {

// Only error is set; what keeps its default, mode::invalid, which main reports with exit code 1.
commandLine invalid(const QString &error) {
    commandLine result;
    result.error = error;
    return result;
}

// A printer is its index, a plain decimal number, or else its serial number. An empty value, or
// one that starts like an option, is a mistake.
bool readPrinter(const QString &text, commandLine &result) {
    // "-1" or "--list" given as the value is refused here, so a mistyped option is not read as a
    // printer.
    if (text.isEmpty() || text.startsWith(QLatin1Char('-'))) {
        return false;
    }
    const bool serial = printerList::isSerial(text);
    // Index and serial exclude each other: a serial sets the index to 0, and an index clears the
    // serial.
    result.printerIndex = serial ? 0 : text.toInt();
    result.printerSerial = serial ? text : QString();
    return true;
}

} // namespace

commandLine commandLine::parse(const QStringList &arguments) {
    // No descriptions are given, since helpText writes the interface out by hand.
    const QCommandLineOption printer(QStringLiteral("printer"), QString(), QStringLiteral("N"));
    const QCommandLineOption name(QStringLiteral("name"), QString(), QStringLiteral("NAME"));
    const QCommandLineOption notify(QStringLiteral("notify"), QString(), QStringLiteral("CONFIG"));
    QCommandLineParser parser;
    // No option has a one-letter name, so "-printer" stays unknown instead of meaning --printer.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    parser.addOptions({printer, name, notify});
    // These six are flags: giving any of them a value ("--quiet=1") is a parse failure handled in
    // the loop below.
    for (const char *flag : {"no-follow", "quiet", "list", "status", "help", "version"}) {
        parser.addOption(QCommandLineOption(QLatin1String(flag)));
    }
    // Flags have no local option object, so they are looked up by name.
    const auto given = [&parser](const char *option) {
        return parser.isSet(QLatin1String(option));
    };

    // The parser reads on past a fault, accepts an option twice and names an unknown option
    // without its dashes: parsing ever longer starts of the arguments finds the first fault, and
    // the argument at fault.
    commandLine result;
    // Each pass parses the first end arguments. Example: ["--quiet", "--quiet", "f"] parses
    // cleanly at end 1, and at end 2 found is [quiet, quiet], so the result is "--quiet is given
    // twice" and "f" is never reached.
    for (int end = 0; end <= arguments.size(); ++end) {
        // QCommandLineParser treats the first element as the program name, so an empty string
        // takes that place.
        const bool parsed = parser.parse(QStringList{QString()} + arguments.mid(0, end));
        if (!parser.unknownOptionNames().isEmpty()) {
            // An unknown option first shows up on the pass that added it, so it is argument end -
            // 1. The text after '=' is cut off, so "--colour=red" is reported as "--colour".
            return invalid(QStringLiteral("unknown option %1")
                               .arg(arguments[end - 1].section(QLatin1Char('='), 0, 0)));
        }
        const QStringList found = parser.optionNames();
        // The option read most recently, with its dashes, for use in the messages below.
        const QString last = found.isEmpty() ? QString() : QStringLiteral("--") + found.last();
        // With no unknown option, a failed parse means a flag got a value or a value-taking option
        // came last and had none.
        if (!parsed) {
            // The option just read has a value it takes none of, or is missing one.
            const bool takesValue = found.last() == printer.names().constFirst() ||
                                    found.last() == name.names().constFirst() ||
                                    found.last() == notify.names().constFirst();
            if (!takesValue) {
                return invalid(QStringLiteral("%1 takes no value").arg(last));
            }
            // The option is the last argument, so no later pass can supply its value.
            if (end == arguments.size()) {
                return invalid(QStringLiteral("%1 needs a value").arg(last));
            }
            // Example: ["--printer", "2", "f"] fails at end 1 and parses with value 2 at end 2.
            continue; // the next argument is its value
        }
        // Each pass adds one argument, so only the newest name can be the new duplicate: "--name a
        // --name b" is caught at end 4.
        if (!found.isEmpty() && found.count(found.last()) > 1) {
            return invalid(QStringLiteral("%1 is given twice").arg(last));
        }
        // Checked on every pass once the option is set. "--printer=" and "--printer=-3" are both
        // refused, with the value quoted in the message.
        if (parser.isSet(printer) && !readPrinter(parser.value(printer), result)) {
            return invalid(
                QStringLiteral("--printer wants a number from 0 or a serial number, not \"%1\"")
                    .arg(parser.value(printer)));
        }
    }
    // After the loop the parser holds the parse of every argument.
    result.name = parser.value(name);
    result.notify = parser.value(notify);
    // "--notify=" with nothing after it is refused. Leaving the option out keeps notify empty,
    // which means the default configuration.
    if (parser.isSet(notify) && result.notify.isEmpty()) {
        return invalid(QStringLiteral("--notify wants an Apprise configuration file"));
    }

    // Help and version answer whatever else was asked.
    if (given("help")) {
        result.what = mode::help;
        return result;
    }
    if (given("version")) {
        result.what = mode::version;
        return result;
    }
    result.follow = !given("no-follow");
    result.quiet = given("quiet");
    const QStringList files = parser.positionalArguments();
    const bool list = given("list");
    const bool status = given("status");
    if (list || status) {
        const QString asked = list ? QStringLiteral("list") : QStringLiteral("status");
        // Every other option named, in the parser's own names. --status alone may be joined by
        // --printer.
        QStringList others = parser.optionNames();
        others.removeAll(asked);
        if (status) {
            others.removeAll(printer.names().constFirst());
        }
        if (!others.isEmpty()) {
            // Sorted so the message names the same option whatever the order given: "--status
            // --quiet --name x" reports --name.
            others.sort();
            return invalid(
                QStringLiteral("--%1 cannot be combined with --%2").arg(asked, others[0]));
        }
        if (!files.isEmpty()) {
            return invalid(QStringLiteral("--%1 takes no job file").arg(asked));
        }
        // When both are given, --list wins and the error names --status.
        result.what = list ? mode::list : mode::status;
        return result;
    }
    // Exactly one file: none or two or more are usage errors.
    if (files.size() != 1) {
        return invalid(files.isEmpty()
                           ? QStringLiteral("no job file given")
                           : QStringLiteral("one job file at a time, not %1").arg(files.size()));
    }
    // An explicit empty argument "" counts as a file, so it is refused here.
    if (files[0].isEmpty()) {
        return invalid(QStringLiteral("the job file name is empty"));
    }
    result.file = files[0];
    result.what = mode::send;
    return result;
}

// The exit codes are written out by hand and must stay equal to the constants in exitCode and to
// forOutcome's mapping.
QString commandLine::helpText() {
    return QStringLiteral(
        "Usage:\n"
        "  usbprint-send [--printer N|SERIAL] [--name NAME] [--no-follow] [--quiet]\n"
        "                [--notify CONFIG] FILE\n"
        "  usbprint-send --list\n"
        "  usbprint-send --status [--printer N|SERIAL]\n"
        "  usbprint-send --help | --version\n"
        "\n"
        "Sends the sliced print job FILE to a USB printer (0483:5710), then follows the print\n"
        "until the printer reports it finished or stopped.\n"
        "\n"
        "  --printer N|SERIAL\n"
        "                the N-th printer found, counting from 0 (default 0), or the printer\n"
        "                with that serial number; see --list\n"
        "  --name NAME   the job name the printer is told; by default the base name of\n"
        "                $SLIC3R_PP_OUTPUT_NAME when set (slicers set it for post-processing\n"
        "                scripts), else of FILE. Spaces, control characters and characters\n"
        "                the printer's encoding (GBK) lacks become \"_\"\n"
        "  --no-follow   end once the job is sent\n"
        "  --quiet       print errors only\n"
        "  --notify CONFIG\n"
        "                tell the print's end (finished, stopped, failed, disconnected)\n"
        "                through `apprise --config CONFIG --tag EVENT`; default\n"
        "                $XDG_CONFIG_HOME/usbprint/notify.yml when it exists. CONFIG holds\n"
        "                secrets: it must be mode 600\n"
        "  --list        list the printers found: index, bus and device, serial number\n"
        "  --status      ask the printer for its state once and print its reply\n"
        "  --help        show this text\n"
        "  --version     show the version\n"
        "\n"
        "Progress and the printer's states go to standard error: one line updated in place on\n"
        "a terminal, else a line per 10 % sent and per change of state. The results of --list\n"
        "and --status go to standard output. Errors are one line each, saying what to do.\n"
        "SIGINT, SIGTERM and SIGHUP stop the job: a USB transfer under way ends first (at most\n"
        "10 s), then the printer is closed.\n"
        "\n"
        "Exit codes:\n"
        "  0    the job was sent and, when following, the printer reported the print finished\n"
        "       (--status: the printer replied; --list: printers were found)\n"
        "  1    usage error, or FILE is missing, unreadable, empty or 4 GiB or larger (the\n"
        "       printer is not contacted)\n"
        "  2    no printer, it could not be opened or claimed, or another program uses it;\n"
        "       or the Apprise configuration can be read by others (nothing is sent)\n"
        "  3    the printer declined the job (\"no\"): it is busy with a print of its own\n"
        "  4    no answer or an unexpected answer to the job's announcement, or the upload\n"
        "       broke off\n"
        "  5    the print was stopped at the printer\n"
        "  6    contact with the printer was lost while following the print (--status: no\n"
        "       reply)\n"
        "  130, 143, 129  stopped by SIGINT, SIGTERM or SIGHUP, the printer closed cleanly\n"
        "\n"
        "A printer that is attached but refused needs the udev rule 70-usbprint.rules (the\n"
        "package installs it): put it in /lib/udev/rules.d or /etc/udev/rules.d, run\n"
        "`sudo udevadm control --reload-rules` and replug the printer. The rule opens the\n"
        "printer to the user at the computer's screen; over ssh, give the group plugdev\n"
        "access instead (README, Troubleshooting). Do not run usbprint-send with sudo.\n");
}
