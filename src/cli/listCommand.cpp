// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/listCommand.h"

#include "cli/exitCode.h"
#include "cli/terminalReporter.h"
#include "job/problemText.h"
#include "link/printerList.h"
#include "link/printerWatcher.h"

#include <QIODevice>

int listPrinters(QIODevice &out, terminalReporter &reporter) {
    // The list every front end reads, as the print host's watcher keeps it.
    printerWatcher watcher;
    // Started and read at once, so the list is what the watcher's first scan found.
    watcher.start();
    const QVector<printerList::printer> printers = watcher.printers();
    if (printers.isEmpty()) {
        // There is no printer to name, so the text gets index 0 and an empty name.
        reporter.message(problemText({sendDataThread::problem::noPrinter}, 0, QString()));
        return exitCode::printer;
    }
    for (const printerList::printer &printer : printers) {
        // Bus and device share one arg call and fill %2 and %3 in that order.
        QString line = QStringLiteral("%1  bus %2 device %3")
                           .arg(printer.index)
                           .arg(printer.bus, printer.device);
        if (!printer.serial.isEmpty()) {
            line += QStringLiteral("  serial ") + printer.serial;
        }
        // toLatin1 turns any character outside Latin-1, in a serial for example, into '?'.
        out.write(line.toLatin1() + '\n');
    }
    return exitCode::sent;
}
