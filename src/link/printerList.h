// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QHash>
#include <QString>
#include <QVector>

// The printers attached, in the order of their device index: what a front end lists and how it
// names the one it uses.
class printerList {
public:
    struct printer {
        int index = 0;
        QString bus;    // the library's bus name, "001" on Linux
        QString device; // the library's device name, "007" on Linux
        QString serial; // empty when the printer names none
    };

    // Serial numbers already read, by the printer's identity (see identity()).
    using serialCache = QHash<QString, QString>;

    // Rescans the busses. With serials, asks each printer for its serial number, through a handle
    // opened for the request where it is not open.
    static QVector<printer> scan(bool serials = true);
    // The printers the last scan found (count as scanDevices returned it), without a rescan.
    // Asks a printer for its serial number only when known holds none for it, and adds what it
    // read. Call with usbBus::mutex() held.
    static QVector<printer> fromLastScan(int count, serialCache &known);
    // "001/007": bus and device, which change when the printer is plugged in again.
    static QString identity(const printer &entry);
    // Whether a choice names a printer by its serial number: anything but a plain decimal index.
    static bool isSerial(const QString &choice);
    // The device index of the printer that choice names: an index as --list shows it, or a
    // serial number. Returns -1 when none matches.
    static int find(const QVector<printer> &printers, const QString &choice);
    // The device index of the printer with exactly that serial number, or -1.
    static int withSerial(const QVector<printer> &printers, const QString &serial);
    // "bus 001 device 007" for the printer the last scan found at index, or empty.
    static QString nameAt(int index);
};
