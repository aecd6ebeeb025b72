// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/commandLine.h"

#include <QSet>

namespace {

commandLine invalid(const QString &error) {
    commandLine result;
    result.error = error;
    return result;
}

// A printer index is a plain decimal number: no sign, no spaces.
bool readIndex(const QString &text, int &index) {
    bool ok = !text.isEmpty();
    for (const QChar c : text) {
        ok = ok && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    }
    index = ok ? text.toInt(&ok) : 0;
    return ok;
}

} // namespace

commandLine commandLine::parse(const QStringList &arguments) {
    commandLine result;
    QSet<QString> seen;
    QStringList files;
    bool optionsEnded = false;
    for (int i = 0; i < arguments.size(); ++i) {
        QString argument = arguments[i];
        // Only "--" marks a file that starts with "-", so a mistyped option is never taken for one.
        if (optionsEnded || !argument.startsWith(QLatin1Char('-')) ||
            argument == QLatin1String("-")) {
            files << argument;
            continue;
        }
        if (argument == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        // "--option=value" is "--option value".
        QString value;
        bool hasValue = false;
        const int equals = argument.indexOf(QLatin1Char('='));
        if (equals > 0) {
            value = argument.mid(equals + 1);
            argument.truncate(equals);
            hasValue = true;
        }
        const bool takesValue =
            argument == QLatin1String("--printer") || argument == QLatin1String("--name");
        const bool flag =
            argument == QLatin1String("--no-follow") || argument == QLatin1String("--quiet") ||
            argument == QLatin1String("--list") || argument == QLatin1String("--status") ||
            argument == QLatin1String("--help") || argument == QLatin1String("--version");
        if (!takesValue && !flag) {
            return invalid(QStringLiteral("unknown option %1").arg(argument));
        }
        if (flag && hasValue) {
            return invalid(QStringLiteral("%1 takes no value").arg(argument));
        }
        if (takesValue && !hasValue) {
            if (i + 1 == arguments.size()) {
                return invalid(QStringLiteral("%1 needs a value").arg(argument));
            }
            value = arguments[++i];
        }
        if (seen.contains(argument)) {
            return invalid(QStringLiteral("%1 is given twice").arg(argument));
        }
        seen << argument;
        // A value with a digit first is an index; a serial number starts otherwise, never with
        // a sign.
        if (argument == QLatin1String("--printer")) {
            const bool index = !value.isEmpty() && value[0].isDigit();
            if (index ? !readIndex(value, result.printerIndex)
                      : value.isEmpty() || value[0] == QLatin1Char('+') ||
                            value[0] == QLatin1Char('-')) {
                return invalid(QStringLiteral("--printer wants a number from 0 or a serial "
                                              "number, not \"%1\"")
                                   .arg(value));
            }
            if (!index) {
                result.printerSerial = value;
            }
        }
        if (argument == QLatin1String("--name")) {
            result.name = value;
        }
    }

    // Help and version answer whatever else was asked.
    if (seen.contains(QStringLiteral("--help"))) {
        result.what = mode::help;
        return result;
    }
    if (seen.contains(QStringLiteral("--version"))) {
        result.what = mode::version;
        return result;
    }
    result.follow = !seen.contains(QStringLiteral("--no-follow"));
    result.quiet = seen.contains(QStringLiteral("--quiet"));
    const bool list = seen.contains(QStringLiteral("--list"));
    const bool status = seen.contains(QStringLiteral("--status"));
    if (list || status) {
        const QString mode = list ? QStringLiteral("--list") : QStringLiteral("--status");
        QStringList others = seen.values();
        others.removeAll(mode);
        if (status) {
            others.removeAll(QStringLiteral("--printer"));
        }
        if (!others.isEmpty()) {
            others.sort();
            return invalid(QStringLiteral("%1 cannot be combined with %2").arg(mode, others[0]));
        }
        if (!files.isEmpty()) {
            return invalid(QStringLiteral("%1 takes no job file").arg(mode));
        }
        result.what = list ? mode::list : mode::status;
        return result;
    }
    if (files.size() != 1) {
        return invalid(files.isEmpty()
                           ? QStringLiteral("no job file given")
                           : QStringLiteral("one job file at a time, not %1").arg(files.size()));
    }
    if (files[0].isEmpty()) {
        return invalid(QStringLiteral("the job file name is empty"));
    }
    result.file = files[0];
    result.what = mode::send;
    return result;
}

QString commandLine::helpText() {
    return QStringLiteral(
        "Usage:\n"
        "  usbprint-send [--printer N|SERIAL] [--name NAME] [--no-follow] [--quiet] FILE\n"
        "  usbprint-send --list\n"
        "  usbprint-send --status [--printer N|SERIAL]\n"
        "  usbprint-send --help | --version\n"
        "\n"
        "Sends the sliced print job FILE to a USB printer (0483:5710), then follows the print\n"
        "until the printer reports it finished or stopped.\n"
        "\n"
        "  --printer N   the N-th printer found, counting from 0 (default 0); see --list\n"
        "  --printer SERIAL  the printer with that serial number, as --list shows it\n"
        "  --name NAME   the job name the printer is told; by default the base name of\n"
        "                $SLIC3R_PP_OUTPUT_NAME when set (slicers set it for post-processing\n"
        "                scripts), else of FILE. Spaces, control characters and characters\n"
        "                the printer's encoding (GBK) lacks become \"_\"\n"
        "  --no-follow   end once the job is sent\n"
        "  --quiet       print errors only\n"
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
        "  2    no printer, it could not be opened or claimed, or another program uses it\n"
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
