// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/printerList.h"

#include "cli/exitCode.h"
#include "cli/problemText.h"
#include "cli/terminalReporter.h"
#include "link/usbAccess.h"

#include <QIODevice>

int listPrinters(QIODevice &out, terminalReporter &reporter) {
    // Capped at deviceTableSize, so the indices below stay inside the device table.
    const int count = qMin(scanDevices(1), deviceTableSize);
    if (count == 0) {
        reporter.message(problemText(sendDataThread::problem::noPrinter, QString(), 0, QString()));
        return exitCode::printer;
    }
    for (int index = 0; index < count; ++index) {
        QByteArray line = QByteArray::number(index) + "  bus " + deviceBusName(index) + " device " +
                          deviceFileName(index);
        // The buffer starts zeroed. The serial is shown only when the call returns a positive
        // length.
        char serial[256] = {};
        if (deviceSerialNumber(index, serial, int(sizeof serial)) > 0) {
            line += QByteArray("  serial ") + QByteArray(serial);
        }
        // The bus and device names and the serial are written as raw bytes, without conversion.
        out.write(line + '\n');
    }
    return exitCode::sent;
}
