// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "link/printerState.h"

#include <QString>

class QIODevice;

// Everything usbprint-send says on standard error. On a terminal the upload's progress and then
// the printer's state share one line that is rewritten in place; elsewhere (a pipe, a file, a
// slicer's log) each tenth of the upload and each change of state gets a line of its own. Quiet
// leaves the errors only. Every call writes whole lines at once, from the main thread.
class terminalReporter {
public:
    enum class style { terminal, plain, quiet };

    terminalReporter(QIODevice &out, style how);

    // Times are milliseconds on one clock, as the caller measures them.
    void jobAnnounced(const QString &name, qint64 size, const QString &printer);
    void uploadStarted(qint64 atMs);
    void progress(qint64 sent, qint64 size, qint64 atMs);
    void jobSent(qint64 size, qint64 atMs);
    // A state the printer reported; printBegan is when the whole job had arrived. With the
    // slicer's estimate (seconds, -1: none) a print tells how long it has left.
    void printState(const printerState &state, qint64 printBeganMs, qint64 atMs,
                    qint64 estimateSeconds = -1);
    // A line for the user that stays even when quiet: an error, or the answer to a signal.
    void message(const QString &text);
    // Ends the in-place line, so what follows the program starts on a line of its own.
    void end();

    // "3.0 MiB", "48.8 KiB", "512 B".
    static QString bytesText(qint64 bytes);
    // "0:07", "12:34", "1:02:03".
    static QString durationText(qint64 ms);
    // "1:02", "0:05", hours and minutes.
    static QString hoursMinutesText(qint64 ms);
    // The words for a state: "printing", "paused", ...
    static QString stateText(const printerState &state);

private:
    void showInPlace(const QString &text);
    void writeLine(const QString &text);
    void write(const QString &text);

    QIODevice &out;
    style how;
    bool lineOpen = false; // the in-place line holds text and no newline yet
    qint64 uploadBeganMs = 0;
    qint64 lastDrawMs = -1;
    int lastTenth = 0;
    QString lastState;
    bool stateShown = false;
};
