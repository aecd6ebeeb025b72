// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/printerList.h"

#include "link/usbAccess.h"

QVector<printerList::printer> printerList::scan(bool serials) {
    const int count = qMin(scanDevices(1), deviceTableSize);
    QVector<printer> found;
    for (int index = 0; index < count; ++index) {
        printer entry;
        entry.index = index;
        entry.bus = QString::fromLocal8Bit(deviceBusName(index));
        entry.device = QString::fromLocal8Bit(deviceFileName(index));
        char serial[256] = {};
        if (serials && deviceSerialNumber(index, serial, int(sizeof serial)) > 0) {
            entry.serial = QString::fromLatin1(serial);
        }
        found.append(entry);
    }
    return found;
}

bool printerList::isSerial(const QString &choice) {
    bool digits = !choice.isEmpty();
    for (const QChar c : choice) {
        digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    }
    bool fits = false;
    choice.toInt(&fits);
    return !(digits && fits);
}

int printerList::find(const QVector<printer> &printers, const QString &choice) {
    const bool isNumber = !isSerial(choice);
    const int index = isNumber ? choice.toInt() : -1;
    for (const printer &entry : printers) {
        if ((isNumber && entry.index == index) ||
            (!entry.serial.isEmpty() && entry.serial == choice)) {
            return entry.index;
        }
    }
    return -1;
}

QString printerList::nameAt(int index) {
    const char *bus = deviceBusName(index);
    const char *device = deviceFileName(index);
    if (!bus || !device) {
        return QString();
    }
    return QStringLiteral("bus %1 device %2")
        .arg(QString::fromLocal8Bit(bus), QString::fromLocal8Bit(device));
}
