// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/terminalReporter.h"

#include "job/jobSession.h"

#include <QIODevice>

namespace {

// Redrawing the in-place line more often than this shows nothing more and costs the upload.
constexpr qint64 redrawMs = 100;

// Carriage return to the start of the line, then the ANSI erase-to-end-of-line sequence, so a
// shorter line drawn in place leaves no tail of the longer line before it.
const char eraseLine[] = "\r\x1b[K";

} // namespace

terminalReporter::terminalReporter(QIODevice &out, style how) : out(out), how(how) {}

QString terminalReporter::bytesText(qint64 bytes) {
    // Not QLocale::formattedDataSize: it gives "1023 bytes", and "1024.0 KiB" for 1048575 bytes.
    static const char *const units[] = {"KiB", "MiB", "GiB"};
    // Below 1024 the exact count is shown, with no decimal.
    if (bytes < 1024) {
        return QStringLiteral("%1 B").arg(bytes);
    }
    // The value starts in KiB. For example, 50000 bytes gives 48.828..., shown as "48.8 KiB".
    double value = double(bytes) / 1024;
    int unit = 0;
    // The threshold is 1023.95, not 1024, because any value at or above it would round to "1024.0"
    // at one decimal. So 1048575 bytes (1023.999 KiB) moves on to MiB and shows "1.0 MiB". unit <
    // 2 stops at GiB, so larger sizes show as thousands of GiB.
    while (value >= 1023.95 && unit < 2) {
        value /= 1024;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

QString terminalReporter::durationText(qint64 ms) {
    // Negative spans count as zero, and milliseconds are truncated to whole seconds, so 7999 ms
    // shows as "0:07".
    const qint64 seconds = qMax<qint64>(ms, 0) / 1000;
    // Minutes get two digits only when hours lead the text. For example, 3723000 ms is 3723 s,
    // giving "1:02:03", while 754000 ms gives "12:34".
    const QString minutesAndSeconds =
        QStringLiteral("%1:%2")
            .arg(seconds / 60 % 60, seconds >= 3600 ? 2 : 1, 10, QLatin1Char('0'))
            .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return seconds >= 3600 ? QStringLiteral("%1:%2").arg(seconds / 3600).arg(minutesAndSeconds)
                           : minutesAndSeconds;
}

QString terminalReporter::stateText(const printerState &state) {
    switch (state.what()) {
    case printerState::kind::printing:
        return QStringLiteral("printing");
    case printerState::kind::paused:
        return QStringLiteral("paused");
    case printerState::kind::finished:
        return QStringLiteral("print finished");
    case printerState::kind::stopped:
        return QStringLiteral("print stopped");
    case printerState::kind::other:
        break;
    }
    // Only the other kind reaches here. A printer that said nothing is told apart from one that
    // said something unrecognised.
    if (!state.answered()) {
        return QStringLiteral("no reply");
    }
    // Whatever else the printer says is shown as it came, control bytes blanked out.
    QString shown = state.reply();
    // Replaces C0 controls and DEL, so a reply cannot move the cursor, erase text or break the
    // in-place line.
    for (QChar &c : shown) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            c = QLatin1Char(' ');
        }
    }
    return QStringLiteral("reply \"%1\"").arg(shown);
}

void terminalReporter::jobAnnounced(const QString &name, qint64 size, const QString &printer) {
    if (how != style::quiet) {
        writeLine(QStringLiteral("sending %1 (%2) to the printer on %3")
                      .arg(name, bytesText(size), printer));
    }
}

void terminalReporter::uploadStarted(qint64 atMs) {
    uploadBeganMs = atMs;
}

void terminalReporter::progress(qint64 sent, qint64 size, qint64 atMs) {
    // A size of zero or less would divide by zero below, so no progress is shown for it.
    if (how == style::quiet || size <= 0) {
        return;
    }
    // Integer percent, truncated: 999 of 1000 bytes is 99, so 100 appears only once everything is
    // sent.
    const int percent = int(sent * 100 / size);
    if (how == style::plain) {
        // One line for each tenth reached; a jump over several gives one line.
        const int tenth = percent / 10;
        // lastTenth starts at 0, so the first line comes at 10%. A jump from 5% to 37% gives the
        // single line "sent 30%".
        if (tenth > lastTenth) {
            lastTenth = tenth;
            writeLine(QStringLiteral("sent %1% (%2 of %3)")
                          .arg(tenth * 10)
                          .arg(bytesText(sent), bytesText(size)));
        }
        return;
    }
    // Draws at most once per redrawMs. The first draw (lastDrawMs still -1) and the final one
    // (sent == size) always go through, so the line never stops short of 100%.
    if (sent < size && lastDrawMs >= 0 && atMs - lastDrawMs < redrawMs) {
        return;
    }
    lastDrawMs = atMs;
    QString line =
        QStringLiteral("%1%  %2 of %3").arg(percent, 3).arg(bytesText(sent), bytesText(size));
    // The pace is measured from the time uploadStarted recorded. Speed and time left are added
    // only once a rate is known.
    const jobSession::pace pace = jobSession::paceOf(sent, size, atMs - uploadBeganMs);
    if (pace.bytesPerSecond > 0) {
        line += QStringLiteral("  %1/s  %2 left")
                    .arg(bytesText(pace.bytesPerSecond), durationText(pace.secondsLeft * 1000));
    }
    showInPlace(line);
}

void terminalReporter::jobSent(qint64 size, qint64 atMs) {
    if (how == style::quiet) {
        return;
    }
    const QString line = QStringLiteral("job sent: %1 in %2")
                             .arg(bytesText(size), durationText(atMs - uploadBeganMs));
    // On a terminal the summary overwrites the progress line, so the upload ends as one line.
    if (how == style::terminal) {
        showInPlace(line);
    } else {
        writeLine(line);
    }
}

QString terminalReporter::hoursMinutesText(qint64 ms) {
    // To the nearest minute: it is an estimate.
    const qint64 minutes = (qMax<qint64>(ms, 0) + 30000) / 60000;
    return QStringLiteral("%1:%2").arg(minutes / 60).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

void terminalReporter::printState(const printerState &state, qint64 printBeganMs, qint64 atMs,
                                  qint64 estimateSeconds) {
    if (how == style::quiet) {
        return;
    }
    const qint64 elapsedMs = atMs - printBeganMs;
    QString line = QStringLiteral("%1, %2 since the print began")
                       .arg(stateText(state), durationText(elapsedMs));
    const jobSession::timeLeft left = jobSession::leftOf(estimateSeconds, elapsedMs);
    // Time left is shown only while printing. Once the estimate is passed, the estimate itself is
    // shown instead of a negative remainder.
    if (left.known && state.what() == printerState::kind::printing) {
        line += !left.past ? QStringLiteral(", about %1 left (slicer's estimate)")
                                 .arg(hoursMinutesText(left.ms))
                           : QStringLiteral(", past the slicer's estimate of %1")
                                 .arg(hoursMinutesText(estimateSeconds * 1000));
    } else if (estimateSeconds >= 0 && state.what() == printerState::kind::finished) {
        line +=
            QStringLiteral(" (slicer's estimate %1)").arg(hoursMinutesText(estimateSeconds * 1000));
    }
    if (how == style::terminal) {
        showInPlace(line);
    } else if (!stateShown || state.reply() != lastState) {
        writeLine(QStringLiteral("printer: ") + line);
    }
    stateShown = true;
    lastState = state.reply();
}

void terminalReporter::message(const QString &text) {
    writeLine(QStringLiteral("usbprint-send: ") + text);
}

void terminalReporter::end() {
    // Does nothing when the last output already ended its line, so no blank line is added.
    if (lineOpen) {
        write(QStringLiteral("\n"));
        lineOpen = false;
    }
}

void terminalReporter::showInPlace(const QString &text) {
    write(QLatin1String(eraseLine) + text);
    lineOpen = true;
}

void terminalReporter::writeLine(const QString &text) {
    // The in-place line keeps its last words; the new line goes below it.
    write((lineOpen ? QStringLiteral("\n") : QString()) + text + QLatin1Char('\n'));
    lineOpen = false;
}

void terminalReporter::write(const QString &text) {
    // Encoded for the terminal's locale. Each call is a single device write.
    out.write(text.toLocal8Bit());
}
