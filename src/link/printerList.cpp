// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/printerList.h"

#include "link/usbAccess.h"
#include "link/usbBus.h"

#include <QMutexLocker>

namespace {

// An empty serial never matches, not even an empty choice, so a printer naming none can only be
// picked by index.
bool hasSerial(const printerList::printer &entry, const QString &serial) {
    return !entry.serial.isEmpty() && entry.serial == serial;
}

// One entry per index below count, capped at deviceTableSize. With known null no serial is asked
// for; otherwise the cache is read first and filled on a miss.
QVector<printerList::printer> listed(int count, printerList::serialCache *known) {
    QVector<printerList::printer> found;
    for (int index = 0; index < qMin(count, deviceTableSize); ++index) {
        printerList::printer entry;
        entry.index = index;
        entry.bus = QString::fromLocal8Bit(deviceBusName(index));
        entry.device = QString::fromLocal8Bit(deviceFileName(index));
        const QString key = printerList::identity(entry);
        if (known && known->contains(key)) {
            entry.serial = known->value(key);
        } else if (known) {
            // What it names, or that it names none, holds until the printer is plugged in again;
            // a request that failed is made again at the next scan.
            char serial[256] = {};
            // A positive length is kept as the serial. Any length of -1 or more is cached, with an
            // empty serial standing for none; anything below -1 leaves no entry, so the next
            // listing asks again.
            const int length = deviceSerialNumber(index, serial, int(sizeof serial));
            if (length > 0) {
                entry.serial = QString::fromLatin1(serial);
            }
            if (length >= -1) {
                known->insert(key, entry.serial);
            }
        }
        found.append(entry);
    }
    return found;
}

} // namespace

QVector<printerList::printer> printerList::scan(bool serials) {
    // The bus mutex is held for the rescan and every serial request. fresh starts empty, so each
    // scan asks every printer anew.
    const QMutexLocker locker(&usbBus::mutex());
    serialCache fresh;
    return listed(scanDevices(1), serials ? &fresh : nullptr);
}

QVector<printerList::printer> printerList::fromLastScan(int count, serialCache &known) {
    return listed(count, &known);
}

QString printerList::identity(const printer &entry) {
    return entry.bus + QLatin1Char('/') + entry.device;
}

// A choice is an index only when it is non-empty, all ASCII digits and fits an int: "42" and
// "0042" are indexes, while "-1" or "99999999999" count as serials.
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
    // With choice "3", an entry matches when its index is 3 or its serial is "3"; entries are
    // checked in order and the first match wins.
    const int index = isNumber ? choice.toInt() : -1;
    for (const printer &entry : printers) {
        if ((isNumber && entry.index == index) || hasSerial(entry, choice)) {
            return entry.index;
        }
    }
    return -1;
}

int printerList::withSerial(const QVector<printer> &printers, const QString &serial) {
    for (const printer &entry : printers) {
        if (hasSerial(entry, serial)) {
            return entry.index;
        }
    }
    return -1;
}

// Names come straight from the library for the last scan; when either is null the result is empty.
QString printerList::nameAt(int index) {
    const char *bus = deviceBusName(index);
    const char *device = deviceFileName(index);
    if (!bus || !device) {
        return QString();
    }
    return QStringLiteral("bus %1 device %2")
        .arg(QString::fromLocal8Bit(bus), QString::fromLocal8Bit(device));
}
